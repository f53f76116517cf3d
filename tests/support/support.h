// Helpers that several test suites share: whole-file reads, a scratch folder, PNG inputs and
// programs run as a user runs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/codecs.h"

namespace test_support {

// The whole file, or nothing when it cannot be read.
std::vector<uint8_t> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
// Writes bytes as the whole of path.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A readable file whose stated size is larger than what it holds (sysfs states 4096 bytes for
// each of its files), or "" when this machine has none.
std::string ShortFileStatingMore();

// Writes an opaque, lossless PNG of colour(x, y) = 0xRRGGBB (decoded by content, so any name
// works), making its folder first. Fails the current test when it cannot.
void WritePng(const std::filesystem::path& path, int width, int height,
              const std::function<uint32_t(int x, int y)>& colour);

// Writes an opaque 16-bit PNG or TIFF (mime) of pixels, 0xAAAARRRRGGGGBBBB row by row from the
// top (alpha is made full). Fails the current test when it cannot.
void WriteDeepPicture(const std::filesystem::path& path, const char* mime, int width, int height,
                      std::vector<uint64_t> pixels);
// The same, of noise from seed (every sample any value).
void WriteDeepNoise(const std::filesystem::path& path, const char* mime, int width, int height,
                    uint32_t seed);

// A picture at 16 bits a sample, top-down, as the 16-bit row decoder reads it; empty (and the
// current test failed) when it cannot be read.
std::vector<uint64_t> ReadDeepPicture(const std::filesystem::path& path, int* width, int* height);

// How many KiB the peak memory of a child process grew while it ran work, which returns a
// value passed back with it; for checking that reading a file mostly of holes costs no memory.
struct ChildRun {
  long value = -1;
  long peakGrowthKiB = -1;
};
ChildRun RunInChild(const std::function<long()>& work);

// Writes head, then a hole of holeBytes (no disk space, no memory), then tail.
void WriteSparse(const std::string& path, const std::vector<uint8_t>& head, uint64_t holeBytes,
                 const std::vector<uint8_t>& tail);

// A fresh private folder under the system's temporary folder, removed with everything in it
// (read-only folders included) when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "quillmere-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // relative inside the folder, as a string.
  std::string At(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
};

// A file size limit (RLIMIT_FSIZE) standing in for a full disk while the object lives: writes
// past it fail with EFBIG (SIGXFSZ is ignored meanwhile). Ok() is false when it could not be set.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Ok() const { return ok_; }

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  bool ok_ = false;
};

// A program run in a child process, as a user runs it: its exit code (-1 when it did not exit)
// and what it wrote to standard output and standard error.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};
struct ProgramSetup {
  std::filesystem::path dir;          // the working folder
  std::filesystem::path captures;     // where the streams are kept while it runs
  std::optional<std::string> in;      // standard input's bytes; else the test's own input
  std::string outDevice;              // standard output into this file instead (/dev/full)
  bool tty = false;                   // standard error to a pseudo-terminal, read back as err
  std::optional<uint64_t> fileLimit;  // a file size limit (RLIMIT_FSIZE) for the child
};
// Runs argv (argv[0] the program's path) and waits for it.
ProgramRun RunProgram(std::vector<std::string> argv, const ProgramSetup& setup);

// A JPEG's bytes with an Exif block (APP1, right after SOI) whose one entry is the orientation.
std::string WithExifOrientation(std::string jpeg, int orientation);

}  // namespace test_support
