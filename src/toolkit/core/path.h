// One file path taken apart and put together again: folder, file name, title, extension.
#pragma once

#include <string>

// Only the whole path is stored: getters cut it afresh and setters rebuild it. With the file name
// "b.tar.gz" the title is "b.tar" and the extension "gz".
class CKVR_Path {
 public:
  CKVR_Path() = default;
  explicit CKVR_Path(std::string path) : m_strPath(std::move(path)) {}
  virtual ~CKVR_Path() = default;
  CKVR_Path(const CKVR_Path&) = default;
  CKVR_Path& operator=(const CKVR_Path&) = default;
  CKVR_Path(CKVR_Path&&) noexcept = default;
  CKVR_Path& operator=(CKVR_Path&&) noexcept = default;

  std::string GetFolder() const;
  std::string GetFileName() const;
  std::string GetTitle() const;
  std::string GetExtension() const;
  // Joins folder and file name without adding a separator, so the folder must bring its own.
  void SetFolder(std::string folder);
  void SetTitle(std::string title);
  void SetExtension(std::string extension);
  int FileExists() const;

  static std::string GetTempFolder();
  // Tries stem, then stem2, stem3 and so on until no such file exists.
  static std::string MakeUniqueTempPath(std::string stem, std::string extension);

  std::string m_strPath;
};
