#include "mix/path_list.h"

CKVR_PathList::CKVR_PathList() = default;
CKVR_PathList::~CKVR_PathList() = default;
int CKVR_PathList::AddDroppedFiles(const platform::DropHandle&) {
  return 0;
}
