/*
 * Checks how CKVR_Path splits a path into parts, how replacing one part changes the whole, and how
 * temporary names are chosen. The splitting and replacing tests work on strings alone. The last
 * two tests write small files into the temporary folder under fixed names, so those names must be
 * free at the start, and they delete the files at the end.
 */
#include "toolkit/core/path.h"
#include "toolkit/holder/holder_temp_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/file.h"

namespace {

// The folder keeps its trailing slash, so folder and fileName joined give the path again.
struct PartsCase {
  const char* path;
  const char* folder;
  const char* fileName;
  const char* title;
  const char* extension;
};

TEST(Path, Parts) {
  // The last dot of the file name separates title and extension, so "archive.tar.gz" gives
  // "archive.tar" and "gz", and ".hidden" has an empty title. A dot in a folder name does not
  // count.
  const PartsCase cases[] = {
      {"/pics/photo.jpg", "/pics/", "photo.jpg", "photo", "jpg"},
      {"/pics/archive.tar.gz", "/pics/", "archive.tar.gz", "archive.tar", "gz"},
      {"/pics/README", "/pics/", "README", "README", ""},
      {"/pics/.hidden", "/pics/", ".hidden", "", "hidden"},
      {"/pics/", "/pics/", "", "", ""},
      {"/", "/", "", "", ""},
      {"photo.jpg", "", "photo.jpg", "photo", "jpg"},
      {"C:", "", "C:", "C:", ""},  // no drive letters here
      {"/a.b/file", "/a.b/", "file", "file", ""},
      {"/pics/caf\xC3\xA9.png", "/pics/", "caf\xC3\xA9.png", "caf\xC3\xA9", "png"},
      {"", "", "", "", ""},
  };
  for (const PartsCase& c : cases) {
    const CKVR_Path p(c.path);
    EXPECT_EQ(p.GetFolder(), c.folder) << c.path;
    EXPECT_EQ(p.GetFileName(), c.fileName) << c.path;
    EXPECT_EQ(p.GetTitle(), c.title) << c.path;
    EXPECT_EQ(p.GetExtension(), c.extension) << c.path;
  }
}

TEST(Path, Setters) {
  struct Case {
    const char* path;
    // A member pointer lets one table drive all three setters.
    void (CKVR_Path::*set)(std::string);
    const char* value;
    const char* result;
  } cases[] = {
      {"/pics/photo.jpg", &CKVR_Path::SetExtension, "bmp", "/pics/photo.bmp"},
      {"/pics/photo.jpg", &CKVR_Path::SetExtension, "", "/pics/photo"},
      {"/pics/photo.bmp", &CKVR_Path::SetTitle, "a-b-Mix", "/pics/a-b-Mix.bmp"},
      {"/pics/README", &CKVR_Path::SetTitle, "x", "/pics/x"},
      {"/pics/photo.jpg", &CKVR_Path::SetFolder, "/out/", "/out/photo.jpg"},
      {"photo.jpg", &CKVR_Path::SetFolder, "/tmp/q/", "/tmp/q/photo.jpg"},
      {"/pics/photo.jpg", &CKVR_Path::SetFolder, "out", "outphoto.jpg"},  // no separator added
  };
  for (const auto& c : cases) {
    CKVR_Path p(c.path);
    (p.*c.set)(c.value);
    EXPECT_EQ(p.m_strPath, c.result) << c.path << " with " << c.value;
  }
  // A title with a dot: the extension then replaces what follows that dot.
  CKVR_Path p("/pics/README");
  // The path becomes "/pics/a.b", so the "b" given as part of the title is taken for the extension
  // by the next call.
  p.SetTitle("a.b");
  p.SetExtension("x");
  EXPECT_EQ(p.m_strPath, "/pics/a.x");
}

TEST(Path, FileExistsAndTempFolder) {
  const std::string folder = CKVR_Path::GetTempFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(CKVR_Path(folder).FileExists(), 0) << "a folder is not a file";
  const std::string file = folder + "path_test_exists.txt";
  EXPECT_EQ(CKVR_Path(file).FileExists(), 0);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next check.
  std::ofstream(file) << "x";
  EXPECT_EQ(CKVR_Path(file).FileExists(), 1);
  // Without this the check for a missing file would fail on the next run.
  platform::DeleteFile(file);
}

// The stepping rule, for the path object and for the holder's temporary names built on it.
TEST(Path, TempNamesStepPastExistingFiles) {
  const std::string folder = CKVR_Path::GetTempFolder();
  ASSERT_FALSE(folder.empty());
  const struct {
    const char* what;
    std::string (*name)(const std::string&, const std::string&);
  } makers[] = {
      {"CKVR_Path", [](const std::string& s,
                       const std::string& e) { return CKVR_Path::MakeUniqueTempPath(s, e); }},
      {"holder", &HolderTempPath},
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.what);
    // The maker's name is part of the stem, so the two makers never meet each other's files.
    const std::string stem = std::string("PATHTESTSTEM") + m.what;
    EXPECT_EQ(m.name(stem, "TEMP"), folder + stem + ".TEMP");
    std::ofstream(folder + stem + ".TEMP") << "1";
    // Numbering starts at 2 and goes directly after the stem, with no separator.
    EXPECT_EQ(m.name(stem, "TEMP"), folder + stem + "2.TEMP");
    std::ofstream(folder + stem + "2.TEMP") << "2";
    EXPECT_EQ(m.name(stem, "TEMP"), folder + stem + "3.TEMP");
    // A maker only returns a name. Until the caller creates the file, the same name can be given
    // out again.
    EXPECT_FALSE(platform::FileExists(folder + stem + "3.TEMP")) << "nothing is created";
    platform::DeleteFile(folder + stem + ".TEMP");
    platform::DeleteFile(folder + stem + "2.TEMP");
  }
}

}  // namespace
