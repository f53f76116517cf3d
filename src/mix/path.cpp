/*
 * Answers path queries with constants and touches no state: text queries return an empty string,
 * and setters discard their argument, so no later getter reflects it.
 */
#include "mix/path.h"

std::string CKVR_Path::GetFolder() const {
  return {};
}
std::string CKVR_Path::GetFileName() const {
  return {};
}
std::string CKVR_Path::GetTitle() const {
  return {};
}
std::string CKVR_Path::GetExtension() const {
  return {};
}
void CKVR_Path::SetFolder(std::string) {}
void CKVR_Path::SetTitle(std::string) {}
void CKVR_Path::SetExtension(std::string) {}
// Returns 0 without consulting the disk or the object's own path.
int CKVR_Path::FileExists() const {
  return 0;
}
std::string CKVR_Path::GetTempFolder() {
  return {};
}
std::string CKVR_Path::MakeUniqueTempPath(std::string, std::string) {
  return {};
}
