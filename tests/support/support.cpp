/*
 * Supplies tests with file fixtures, scratch folders, lowered resource limits and child processes.
 * The picture writers push pixels through the platform encoders and force full alpha first; the
 * noise writer only makes samples and hands them to the deep writer. The two process helpers both
 * fork, but one runs a callback and reports through a pipe, while the other replaces the child
 * with a program and collects its streams from files or a pseudo-terminal. The folder and limit
 * classes change outside state in their constructors and undo it in their destructors, so scope
 * decides how long the change lasts.
 */
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/types.h"

namespace test_support {

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy raw bytes without skipping whitespace. A signed char of -1
  // converts to 255, so bit patterns survive.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ShortFileStatingMore() {
  for (const char* path :
       {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
        "/sys/kernel/profiling"}) {
    struct stat st {};
    const std::string text = ReadText(path);
    // Text that is empty, whether unreadable or truly blank, does not qualify, and neither does a
    // file whose stated size equals its content.
    if (::stat(path, &st) == 0 && !text.empty() && static_cast<size_t>(st.st_size) > text.size()) {
      return path;
    }
  }
  return "";
}

// On a failed open, width and height are left untouched. A failed row read is recorded too, but
// the full-sized vector is still returned.
std::vector<uint64_t> ReadDeepPicture(const std::filesystem::path& path, int* width, int* height) {
  std::unique_ptr<platform::RowDecoder> rows = platform::OpenRowDecoder(path.string(), 16);
  if (!rows) {
    ADD_FAILURE() << path << ": " << platform::LastError();
    return {};
  }
  *width = rows->Width();
  *height = rows->Height();
  std::vector<uint64_t> pixels(static_cast<size_t>(*width) * *height);
  EXPECT_TRUE(rows->ReadRows(pixels.data(), static_cast<size_t>(*width), *height));
  return pixels;
}

void WriteDeepPicture(const std::filesystem::path& path, const char* mime, int width, int height,
                      std::vector<uint64_t> pixels) {
  platform::EncodeOptions options;
  options.sampleBits = 16;
  const platform::ImageEncoder* encoder = platform::FindImageEncoder(mime);
  ASSERT_NE(encoder, nullptr) << mime;
  std::unique_ptr<platform::RowEncoder> rows =
      platform::OpenRowEncoder(path.string(), *encoder, width, height, options);
  ASSERT_NE(rows, nullptr) << platform::LastError();
  // The top 16 bits are alpha. pixels is this function's own copy, so the caller's values stay as
  // they were.
  for (uint64_t& p : pixels) p |= 0xFFFF000000000000ull;
  ASSERT_TRUE(rows->WriteRows(pixels.data(), static_cast<size_t>(width), height));
  ASSERT_TRUE(rows->Finish()) << platform::LastError();
}

void WriteDeepNoise(const std::filesystem::path& path, const char* mime, int width, int height,
                    uint32_t seed) {
  std::vector<uint64_t> pixels(static_cast<size_t>(width) * height);
  // Two generator steps make one pixel: the first fills the low 32 bits (green and blue), the
  // upper half of the second becomes red. Alpha stays 0 here because WriteDeepPicture fills it.
  // The same seed gives the same picture.
  for (uint64_t& p : pixels) {
    seed = seed * 1664525u + 1013904223u;
    const uint64_t low = seed;
    seed = seed * 1664525u + 1013904223u;
    p = (uint64_t{seed >> 16} << 32) | (low & 0xFFFFFFFFu);
  }
  WriteDeepPicture(path, mime, width, height, std::move(pixels));
}

void WritePng(const std::filesystem::path& path, int width, int height,
              const std::function<uint32_t(int x, int y)>& colour) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::unique_ptr<platform::ArgbImage> image = platform::ArgbImage::Create(width, height);
  ASSERT_TRUE(image);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image->Row(y)[x] = 0xFF000000u | colour(x, y);
  }
  const platform::ImageEncoder* png = platform::FindImageEncoder("image/png");
  ASSERT_NE(png, nullptr);
  ASSERT_TRUE(platform::EncodeImageFile(*image, path.string(), *png)) << platform::LastError();
}

TempDir::TempDir(const std::string& stem) {
  std::string templ = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  // mkdtemp replaces the X characters inside templ itself, so path_ is taken from it only
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // Folders a test made read-only are opened up first, or their files could not go.
  std::error_code ec;
  namespace fs = std::filesystem;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator enters a folder on increment, after the body has opened it up. Symlinks are left
  // alone, since changing permissions through one would alter its target outside this folder.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

}  // namespace test_support

namespace test_support {

ChildRun RunInChild(const std::function<long()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    // Memory the test process freed goes back to the system first (work would reuse it unseen),
    // and the peak starts again from what is resident now.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const long value = work();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const long report[2] = {value, after.ru_maxrss - before.ru_maxrss};
    [[maybe_unused]] ssize_t n = ::write(fds[1], report, sizeof report);
    // _Exit skips the exit handlers and static destructors copied from the test process.
    std::_Exit(0);
  }
  ::close(fds[1]);
  long report[2] = {-1, -1};
  // The parent's write end is closed by now, so a child that dies before reporting gives end of
  // file here instead of a hang, and both values become -1.
  if (::read(fds[0], report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
    report[0] = report[1] = -1;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {report[0], report[1]};
}

void WriteSparse(const std::string& path, const std::vector<uint8_t>& head, uint64_t holeBytes,
                 const std::vector<uint8_t>& tail) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.seekp(static_cast<std::streamoff>(head.size() + holeBytes));
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  // Seeking past the end does not lengthen a file; only a later write does. With a 10-byte head, a
  // hole of 100 and no tail, the file is closed to flush the head, then resized to 110.
  if (tail.empty()) {
    out.close();
    std::filesystem::resize_file(path, head.size() + holeBytes);
  }
}

std::string WithExifOrientation(std::string jpeg, int orientation) {
  // "Exif", two zeros, then a little-endian TIFF header and one entry: 0x0112, SHORT, 1 value.
  std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  // Offset 18 is the entry's value: 8 header bytes, 2 for the entry count, then 2 for the tag, 2
  // for the type and 4 for the value count.
  tiff[18] = static_cast<char>(orientation);
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xFF\xE1";
  // The big-endian segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34,
  // stored as 0x00 0x22.
  segment += static_cast<char>((exif.size() + 2) >> 8);
  segment += static_cast<char>((exif.size() + 2) & 0xFF);
  return jpeg.insert(2, segment + exif);
}

}  // namespace test_support

namespace test_support {

struct FileSizeLimit::Saved {
  struct sigaction action {};
  rlimit limit{};
};

FileSizeLimit::FileSizeLimit(uint64_t bytes) : saved_(std::make_unique<Saved>()) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The signal is ignored before the limit drops, and the destructor restores them in the opposite
  // order, so no write meets the limit under the default action, which ends the process.
  sigaction(SIGXFSZ, &ignore, &saved_->action);
  getrlimit(RLIMIT_FSIZE, &saved_->limit);
  rlimit small = saved_->limit;
  // Only the soft limit is lowered. The hard one stays, which lets the destructor raise it again
  // without privileges.
  small.rlim_cur = bytes;
  ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved_->limit);
  sigaction(SIGXFSZ, &saved_->action, nullptr);
}

// The child changes folder before opening anything, so relative capture paths would resolve
// differently there than in the parent; pass absolute ones. Exit code 127 can also mean the folder
// or the exec failed, and 126 that the limit was refused.
ProgramRun RunProgram(std::vector<std::string> args, const ProgramSetup& setup) {
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::filesystem::path out = setup.captures / "out", err = setup.captures / "err",
                              in = setup.captures / "in";
  if (setup.in) std::ofstream(in, std::ios::binary) << *setup.in;
  int master = -1, slave = -1;
  if (setup.tty && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(setup.dir.c_str()) != 0) _exit(127);
    if (setup.in) dup2(open(in.c_str(), O_RDONLY), 0);
    dup2(setup.outDevice.empty() ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                 : open(setup.outDevice.c_str(), O_WRONLY),
         1);
    dup2(setup.tty ? slave : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    if (setup.fileLimit) {
      const rlimit limit{*setup.fileLimit, *setup.fileLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  ProgramRun result;
  if (setup.tty) {
    close(slave);
    char buffer[4096];
    // The terminal is drained before waiting, because a child blocked on a full terminal buffer
    // would never exit. Reading ends once the last slave descriptor closes.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
    close(master);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadText(out.string());
  if (!setup.tty) result.err = ReadText(err.string());
  return result;
}

}  // namespace test_support
