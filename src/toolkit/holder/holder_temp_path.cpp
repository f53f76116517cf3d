/*
 * Probes the disk for a free temporary file name, and cuts a path at its last forward slash into
 * folder and title.
 */
#include "toolkit/holder/holder_temp_path.h"

#include <string>

#include "platform/file.h"

std::string HolderTempPath(const std::string& stem, const std::string& extension) {
  const std::string folder = platform::TempFolder();
  std::string path = folder + stem + "." + extension;
  for (long long n = 2; platform::FileExists(path); ++n) {
    path = folder + stem + std::to_string(n) + "." + extension;
  }
  return path;
}

// Keeps the slash, so folder and file name join again directly: "a/b.c" gives "a/".
std::string HolderPathFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Cutting the folder first keeps its dots out of the search: "x.y/a.b.c" gives "a.b".
std::string HolderPathTitle(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}
