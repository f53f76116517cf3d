#include "toolkit/core/path.h"

#include <string>

#include "platform/file.h"

// Paths are UTF-8 byte strings. A "/" or "." byte never occurs inside a multi-byte UTF-8
// character, so plain byte searches for the last separator and the last dot are exact. There
// are no drive letters here: "C:" is an ordinary file name.

std::string CKVR_Path::GetFolder() const {
  return platform::PathFolder(m_strPath);
}

std::string CKVR_Path::GetFileName() const {
  return platform::PathFileName(m_strPath);
}

std::string CKVR_Path::GetTitle() const {
  std::string name = GetFileName();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string CKVR_Path::GetExtension() const {
  const std::string name = GetFileName();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1);
}

void CKVR_Path::SetFolder(std::string folder) {
  m_strPath = std::move(folder) + GetFileName();
}

void CKVR_Path::SetTitle(std::string title) {
  const std::string extension = GetExtension();
  std::string path = GetFolder() + title;
  if (!extension.empty()) path += "." + extension;
  m_strPath = std::move(path);
}

void CKVR_Path::SetExtension(std::string extension) {
  std::string path = GetFolder() + GetTitle();
  if (!extension.empty()) path += "." + extension;
  m_strPath = std::move(path);
}

int CKVR_Path::FileExists() const {
  return platform::FileExists(m_strPath) ? 1 : 0;
}

std::string CKVR_Path::GetTempFolder() {
  return platform::TempFolder();
}

std::string CKVR_Path::MakeUniqueTempPath(std::string stem, std::string extension) {
  CKVR_Path path;
  path.SetFolder(GetTempFolder());
  path.SetTitle(stem);
  path.SetExtension(extension);
  for (long long n = 2; path.FileExists() != 0; ++n) {
    path.SetTitle(stem + std::to_string(n));
  }
  return path.m_strPath;
}
