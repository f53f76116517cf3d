#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <vector>

#include "platform/types.h"

namespace platform {

namespace {

std::string Reason(int err) {
  return std::error_code(err, std::generic_category()).message();
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads up to size bytes, fewer only at the end of the file; throws FileError naming path.
size_t ReadFully(int fd, const std::string& path, void* data, size_t size) {
  auto* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    // Linux moves at most about 2 GiB per call; larger blocks loop.
    size_t chunk = std::min<size_t>(size - done, size_t{1} << 30);
    ssize_t n = ::read(fd, out + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path, Reason(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileError::FileError(const std::string& path, const std::string& reason)
    : std::runtime_error(path + ": " + reason), path_(path), reason_(reason) {}

std::unique_ptr<File> File::Open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  mode_t perms = 0;
  switch (mode) {
    case Mode::Read:
      // O_NONBLOCK only so that opening a FIFO with no writer cannot hang; cleared below.
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case Mode::CreateReadWrite:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      perms = 0666;
      break;
    case Mode::CreateExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      perms = 0600;
      break;
  }
  if (path.empty()) {
    SetLastError("cannot open a file without a name");
    return nullptr;
  }
  int fd = OpenRetrying(path.c_str(), flags, perms);
  if (fd < 0) {
    SetLastError("cannot open " + path + ": " + Reason(errno));
    return nullptr;
  }
  if (mode == Mode::Read) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(fd);
      SetLastError("cannot open " + path + ": " + Reason(EISDIR));
      return nullptr;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  try {
    return std::unique_ptr<File>(new File(fd, path));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    SetLastError("out of memory");
    return nullptr;
  }
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t File::Length() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw FileError(path_, Reason(fd_ < 0 ? EBADF : errno));
  return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t File::Position() const {
  off_t at = fd_ < 0 ? -1 : ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) throw FileError(path_, Reason(fd_ < 0 ? EBADF : errno));
  return static_cast<uint64_t>(at);
}

size_t File::Read(void* data, size_t size) {
  return ReadFully(fd_, path_, data, size);
}

void File::Write(const void* data, size_t size) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    size_t chunk = std::min<size_t>(size - done, size_t{1} << 30);
    ssize_t n = ::write(fd_, in + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path_, Reason(errno));
    }
    if (n == 0) throw FileError(path_, Reason(ENOSPC));
    done += static_cast<size_t>(n);
  }
}

void File::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is gone even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) throw FileError(path_, Reason(errno));
}

std::unique_ptr<AtomicFileWriter> AtomicFileWriter::Open(const std::string& path) {
  if (path.empty()) {
    SetLastError("cannot write a file without a name");
    return nullptr;
  }
  std::string target = path;
  mode_t perms = 0666;  // the umask applies, as for a newly created file
  bool keepMode = false;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Create-or-truncate writes through a link, so replace what it points at.
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      SetLastError("cannot write " + path + ": " + Reason(EISDIR));
      return nullptr;
    }
    // A device or FIFO must not be replaced by a regular file (think /dev/null as root).
    if (!S_ISREG(st.st_mode)) {
      SetLastError("cannot write " + path + ": not a regular file");
      return nullptr;
    }
    if (::access(target.c_str(), W_OK) != 0) {
      SetLastError("cannot write " + path + ": " + Reason(errno));
      return nullptr;
    }
    perms = st.st_mode & 07777;
    keepMode = true;
  }

  // A short hidden name of fixed length, so any target name that fits the file system has a
  // temporary name that fits too.
  const std::string stem = PathFolder(target) + ".quillmere-";
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ ::getpid());
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%08x%04x.tmp", static_cast<unsigned>(rng()),
                  counter.fetch_add(1) & 0xFFFF);
    temp = stem + suffix;
    fd = OpenRetrying(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    SetLastError("cannot write " + path + ": " + Reason(errno));
    return nullptr;
  }
  if (keepMode) {
    // Truncating keeps the owner and mode; so does the replacement, as far as we may set them.
    // Failing is fine: the new file is then ours, as a file we created would be.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      [[maybe_unused]] int owned = ::fchown(fd, st.st_uid, st.st_gid);
    }
    ::fchmod(fd, perms);
  }

  std::unique_ptr<AtomicFileWriter> writer;
  try {
    writer.reset(new AtomicFileWriter());
    writer->temp_ = temp;
    writer->target_ = target;
    writer->file_.reset(new File(fd, temp));
  } catch (const std::bad_alloc&) {
    if (!writer || !writer->file_) ::close(fd);
    ::unlink(temp.c_str());
    if (writer) writer->temp_.clear();
    SetLastError("out of memory");
    return nullptr;
  }
  return writer;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (committed_ || temp_.empty()) return;
  file_.reset();
  ::unlink(temp_.c_str());
}

void AtomicFileWriter::Write(const void* data, size_t size) {
  if (!file_ || committed_) throw FileError(target_, "the output is already finished");
  try {
    file_->Write(data, size);
  } catch (...) {
    failed_ = true;
    throw;
  }
}

void AtomicFileWriter::Commit() {
  if (committed_) return;
  // A write that failed earlier left a partial file; it must never replace the target.
  if (failed_ || !file_) throw FileError(target_, "an earlier write failed");
  try {
    file_->Close();
  } catch (...) {
    failed_ = true;
    throw;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    failed_ = true;
    throw FileError(target_, Reason(errno));
  }
  committed_ = true;
}

std::optional<size_t> ReadWholeFile(const std::string& path, uint64_t maxBytes,
                                    const std::function<uint8_t*(size_t)>& allocate) {
  // O_NONBLOCK so that opening a FIFO with no writer cannot hang; it is refused below anyway.
  const FdCloser file{OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0)};
  if (file.fd < 0) {
    SetLastError("cannot open file: " + Reason(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    SetLastError("cannot open file: " + Reason(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError("cannot open file: not a regular file");
    return std::nullopt;
  }
  const uint64_t length = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (length > maxBytes || length > SIZE_MAX) {
    SetLastError("file too large");
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(length);
  uint8_t* store = allocate(size);
  if (!store && size > 0) {
    SetLastError("out of memory");
    return std::nullopt;
  }
  return ReadFully(file.fd, path, store, size);
}

std::optional<FileBytes> ReadWholeFile(const std::string& path, uint64_t maxBytes) {
  FileBytes bytes;
  // Left uninitialised: every byte used is read from the file first.
  const std::optional<size_t> got = ReadWholeFile(path, maxBytes, [&](size_t size) -> uint8_t* {
    if (size > 0) bytes.data.reset(new (std::nothrow) uint8_t[size]);
    return bytes.data.get();
  });
  if (!got) return std::nullopt;
  bytes.size = *got;
  return bytes;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
  auto writer = AtomicFileWriter::Open(path);
  if (!writer) return false;
  writer->Write(data, size);
  writer->Commit();
  return true;
}

namespace {

// Plain storage, so nothing is destroyed before the exit handler runs.
char g_tempFolder[4096];
pid_t g_tempFolderOwner = 0;

void RemoveTempFolder() {
  // A forked child shares the folder but does not own it.
  if (g_tempFolder[0] != '\0' && ::getpid() == g_tempFolderOwner) ::rmdir(g_tempFolder);
}

void MakeTempFolder() {
  std::string base = "/tmp";
  if (const char* env = std::getenv("TMPDIR"); env && env[0] == '/') {
    struct stat st {};
    if (::stat(env, &st) == 0 && S_ISDIR(st.st_mode)) base = env;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string templ = (base == "/" ? "" : base) + "/quillmere-XXXXXX";
  if (templ.size() + 2 > sizeof g_tempFolder) return;
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return;  // mkdtemp makes it 0700
  std::memcpy(g_tempFolder, buf.data(), buf.size());
  g_tempFolderOwner = ::getpid();
  std::atexit(RemoveTempFolder);
}

}  // namespace

std::string TempFolder() {
  static std::once_flag once;
  std::call_once(once, MakeTempFolder);
  if (g_tempFolder[0] == '\0') return {};
  return std::string(g_tempFolder) + "/";
}

std::string PathFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string PathFileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool FileExists(const std::string& path) {
  return File::Open(path, File::Mode::Read) != nullptr;
}

bool DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  SetLastError("cannot delete " + path + ": " + Reason(errno));
  return false;
}

}  // namespace platform
