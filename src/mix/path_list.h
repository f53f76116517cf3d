// The full paths of one drop, in the order the platform reported them.
#pragma once

#include <vector>

#include "platform/window.h"
#include "toolkit/core/path.h"

class CKVR_PathList {
 public:
  CKVR_PathList();
  virtual ~CKVR_PathList();
  CKVR_PathList(const CKVR_PathList&) = delete;
  CKVR_PathList& operator=(const CKVR_PathList&) = delete;

  int AddDroppedFiles(const platform::DropHandle& drop);
  int GetCount() const { return static_cast<int>(m_paths.size()); }
  const CKVR_Path& GetAt(int index) const { return m_paths[static_cast<size_t>(index)]; }

  std::vector<CKVR_Path> m_paths;
};
