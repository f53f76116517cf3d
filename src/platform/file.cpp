#include "platform/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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

// Why a write failed, said of the file being written rather than of the device.
std::string WriteReason(int err) {
  switch (err) {
    case ENOSPC:
      return "no room for it on the disk";
    case EDQUOT:
      return "no room for it in the disk quota";
    case EFBIG:
      return "larger than the file-size limit allows";
    default:
      return Reason(err);
  }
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
  WriteAll(-1, data, size);
}

void File::WriteAt(uint64_t offset, const void* data, size_t size) {
  WriteAll(static_cast<int64_t>(offset), data, size);
}

void File::WriteAll(int64_t offset, const void* data, size_t size) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    size_t chunk = std::min<size_t>(size - done, size_t{1} << 30);
    ssize_t n = offset < 0 ? ::write(fd_, in + done, chunk)
                           : ::pwrite(fd_, in + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path_, WriteReason(errno));
    }
    if (n == 0) throw FileError(path_, WriteReason(ENOSPC));
    done += static_cast<size_t>(n);
  }
  if (writeBehind_) KickWriteback(offset, size);
}

void File::KickWriteback(int64_t offset, size_t size) {
  // Large writes start their own range; small ones add up until the whole file's dirty pages
  // are started. Only advice: the data reaches the disk for certain through fdatasync.
  constexpr size_t kKickBytes = size_t{1} << 20;
  if (offset >= 0 && size >= kKickBytes) {
    ::sync_file_range(fd_, offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    return;
  }
  if (unkicked_.fetch_add(size, std::memory_order_relaxed) + size < kKickBytes) return;
  unkicked_.store(0, std::memory_order_relaxed);
  ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int64_t ReadFullyAt(int fd, uint64_t offset, void* data, size_t size) {
  auto* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t chunk = std::min<size_t>(size - done, size_t{1} << 30);
    const ssize_t n = ::pread(fd, out + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

size_t File::ReadAt(uint64_t offset, void* data, size_t size) {
  const int64_t done = ReadFullyAt(fd_, offset, data, size);
  if (done < 0) throw FileError(path_, Reason(errno));
  return static_cast<size_t>(done);
}

void File::Reserve(uint64_t size) {
  if (size == 0) return;
  int rc = 0;
  do {
    rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return;
  throw FileError(path_, WriteReason(errno));
}

void File::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is gone even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) throw FileError(path_, WriteReason(errno));
}

namespace {

// The rule Linux's protected_symlinks applies to opens: in a sticky folder that anyone may write
// to (/tmp), a link is followed only when it belongs to us or to the folder's owner, so another
// user cannot plant one there that points at our files.
bool MayFollowLink(const std::string& link, const struct stat& linkStat) {
  std::string folder = PathFolder(link);
  if (folder.empty()) folder = ".";
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || linkStat.st_uid == ::geteuid() || linkStat.st_uid == dir.st_uid;
}

// Every link that opening path would follow, in any of its components and in the targets of those
// links, meets MayFollowLink: a folder link that another user planted in /tmp must not lead a
// write elsewhere any more than a file link may. Resolved as the kernel does, component by
// component; a path that cannot be resolved (a missing folder) is left to the open to refuse.
bool FollowsOnlyAllowedLinks(const std::string& path) {
  std::vector<std::string> pending;  // components still to walk, the next one last
  auto push = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= text.size()) {
      size_t end = text.find('/', begin);
      if (end == std::string::npos) end = text.size();
      if (end > begin) parts.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  std::string done = path.empty() || path[0] != '/' ? "." : "";
  push(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    const std::string next = (done.empty() ? "" : done) + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      done = next;  // ".." and plain names: the kernel's own walk decides
      continue;
    }
    if (!MayFollowLink(next, st)) return false;
    if (++links > 40) return true;  // ELOOP: the open refuses it
    std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(next.c_str(), buffer.data(), buffer.size());
    if (n <= 0) return true;
    const std::string to(buffer.data(), static_cast<size_t>(n));
    if (to[0] == '/') done.clear();
    push(to);
  }
  return true;
}

// The temporaries being written, for the signal handler: fixed storage, slots claimed and
// released with atomics, so the handler needs no lock and no allocation.
constexpr int kTempSlots = 64;
constexpr size_t kTempPathBytes = 4096;
struct TempSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a path
  char path[kTempPathBytes];
};
TempSlot g_temps[kTempSlots];

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The private temporary folder: plain storage, so nothing is destroyed before the exit handler
// or a signal handler runs.
char g_tempFolder[4096];
pid_t g_tempFolderOwner = 0;

void RemoveTempsAndExit(int sig) {
  for (TempSlot& slot : g_temps) {
    if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.path);
  }
  // The private folder goes too once it is empty (a forked child does not own it).
  if (g_tempFolder[0] != '\0' && ::getpid() == g_tempFolderOwner) ::rmdir(g_tempFolder);
  // Then what the signal would have done: the default action, now.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Installed once, only for signals still at their default action: a front end's own handler,
// or an ignored SIGHUP under nohup, stays as it is.
void InstallCleanupHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kCleanupSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = RemoveTempsAndExit;
      sigemptyset(&action.sa_mask);
      for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
      ::sigaction(sig, &action, nullptr);
    }
  });
}

// A slot for path, or -1 when every slot is taken or the path is too long (the file is then
// only removed by the writer itself).
int RegisterTemp(const std::string& path) {
  if (path.size() >= kTempPathBytes) return -1;
  InstallCleanupHandlers();
  for (int i = 0; i < kTempSlots; ++i) {
    int expected = 0;
    if (!g_temps[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    std::memcpy(g_temps[i].path, path.c_str(), path.size() + 1);
    g_temps[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void UnregisterTemp(int slot) {
  if (slot >= 0) g_temps[slot].state.store(0, std::memory_order_release);
}

// A failure of the new file, told with the name the user gave and in words about that file.
FileError UserFileError(const std::string& path, const FileError& error) {
  return FileError(path, error.Reason() == Reason(ENOMEM) ? "out of memory" : error.Reason());
}

}  // namespace

namespace {

// What replacing path would replace: the file itself, or what a link there points at (create-or-
// truncate writes through links, so replacing does too). False with LastError set when it may
// not or cannot be replaced; *existing is set when the target exists, with its status in *st.
bool ResolveTarget(const std::string& path, std::string* target, struct stat* st, bool* existing) {
  if (path.empty()) {
    SetLastError("cannot write a file without a name");
    return false;
  }
  *target = path;
  *existing = false;
  if (!FollowsOnlyAllowedLinks(path)) {
    SetLastError(path + ": refusing to write through a symlink owned by another user");
    return false;
  }
  if (::lstat(target->c_str(), st) == 0 && S_ISLNK(st->st_mode)) {
    if (char* real = ::realpath(target->c_str(), nullptr)) {
      *target = real;
      std::free(real);
    }
  }
  if (::stat(target->c_str(), st) != 0) return true;
  if (S_ISDIR(st->st_mode)) {
    SetLastError(path + ": " + Reason(EISDIR));
    return false;
  }
  // A device or FIFO must not be replaced by a regular file (think /dev/null as root).
  if (!S_ISREG(st->st_mode)) {
    SetLastError(path + ": not a regular file");
    return false;
  }
  if (::access(target->c_str(), W_OK) != 0) {
    SetLastError(path + ": " + Reason(errno));
    return false;
  }
  *existing = true;
  return true;
}

}  // namespace

bool RemoveEmptyFolder(const std::string& path) {
  return ::rmdir(path.c_str()) == 0;
}

bool CanReplaceFile(const std::string& path) {
  std::string target;
  struct stat st {};
  bool existing = false;
  if (!ResolveTarget(path, &target, &st, &existing)) return false;
  // The new file is made beside the target, so its folder must take new files.
  std::string folder = PathFolder(target);
  if (folder.empty()) folder = ".";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    SetLastError(path + ": " + Reason(errno));
    return false;
  }
  return true;
}

namespace {

// A short hidden name of fixed length beside the target, so any target name that fits the file
// system has a temporary name that fits too. Made exclusively (never through a link); -1 with
// errno set when no name could be had.
int CreateNamedTemp(const std::string& folder, std::string* temp) {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ ::getpid());
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%08x%04x.tmp", static_cast<unsigned>(rng()),
                  counter.fetch_add(1) & 0xFFFF);
    *temp = folder + ".quillmere-" + suffix;
    const int fd =
        OpenRetrying(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Gives the unnamed file fd a name: a fresh temporary one beside the target, through
// /proc/self/fd. False with errno set.
bool LinkUnnamed(int fd, const std::string& folder, std::string* temp) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%08x%04x.tmp", static_cast<unsigned>(seed()),
                  counter.fetch_add(1) & 0xFFFF);
    *temp = folder + ".quillmere-" + suffix;
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// A file with no name in folder (O_TMPFILE), or -1 where the file system (or a missing /proc,
// through which it is named later) refuses one.
int CreateUnnamed(const std::string& folder, mode_t perms) {
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return OpenRetrying(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, perms);
}

// A write that fails because the file would pass the file-size limit ends with EFBIG instead of
// killing the process with SIGXFSZ (which leaves no reason and, before, a temporary file).
void IgnoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGXFSZ, SIG_IGN);
    }
  });
}

}  // namespace

std::unique_ptr<AtomicFileWriter> AtomicFileWriter::Open(const std::string& path) {
  std::string target;
  struct stat st {};
  bool keepMode = false;  // an existing file keeps its owner and mode
  if (!ResolveTarget(path, &target, &st, &keepMode)) return nullptr;
  const mode_t perms = keepMode ? (st.st_mode & 07777) : 0666;  // else the umask applies
  IgnoreFileSizeSignal();

  // Unnamed until Commit, so nothing is left of it however the process ends (SIGKILL too);
  // a named temporary, removed on failure and on SIGINT, SIGTERM or SIGHUP, where refused.
  const std::string folder = PathFolder(target);
  std::string temp;
  int fd = CreateUnnamed(folder, 0666);
  const bool unnamed = fd >= 0;
  if (!unnamed) fd = CreateNamedTemp(folder, &temp);
  if (fd < 0) {
    SetLastError(path + ": " + Reason(errno));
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
    writer->shown_ = path;
    writer->unnamed_ = unnamed;
    // Errors from the file itself name the path the user gave.
    writer->file_.reset(new File(fd, path));
    writer->file_->WriteBehind();
  } catch (const std::bad_alloc&) {
    if (!writer || !writer->file_) ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
    if (writer) writer->temp_.clear();
    SetLastError("out of memory");
    return nullptr;
  }
  if (!unnamed) writer->slot_ = RegisterTemp(temp);
  return writer;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (committed_) return;
  file_.reset();
  if (temp_.empty()) return;
  ::unlink(temp_.c_str());
  UnregisterTemp(slot_);
}

void AtomicFileWriter::Write(const void* data, size_t size) {
  if (!file_ || committed_) throw FileError(shown_, "the output is already finished");
  try {
    file_->Write(data, size);
  } catch (const FileError& e) {
    failed_ = true;
    throw UserFileError(shown_, e);
  }
}

void AtomicFileWriter::Commit() {
  if (committed_) return;
  // A write that failed earlier left a partial file; it must never replace the target.
  if (failed_ || !file_) throw FileError(shown_, "an earlier write failed");
  try {
    // On the disk before the rename, so that a crash cannot leave an empty or partial file
    // where the old one stood (20 to 40 ms for a 72 MB output, measured).
    if (::fdatasync(file_->fd_) != 0 && errno != EINVAL) {
      throw FileError(shown_, WriteReason(errno));
    }
    if (unnamed_) {
      // Named only now, and the name is removed by the signal handler until the rename.
      if (!LinkUnnamed(file_->fd_, PathFolder(target_), &temp_)) {
        temp_.clear();
        throw FileError(shown_, WriteReason(errno));
      }
      slot_ = RegisterTemp(temp_);
    }
    file_->Close();
  } catch (const FileError& e) {
    failed_ = true;
    throw UserFileError(shown_, e);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    failed_ = true;
    throw FileError(shown_, Reason(errno));
  }
  committed_ = true;
  UnregisterTemp(slot_);
}

FdCloser::~FdCloser() {
  if (fd >= 0) ::close(fd);
}

int OpenFileForReading(const std::string& path, uint64_t maxBytes, size_t* size) {
  // O_NONBLOCK so that opening a FIFO with no writer cannot hang; it is refused below anyway.
  FdCloser file{OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0)};
  if (file.fd < 0) {
    SetLastError("cannot open file: " + Reason(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    SetLastError("cannot open file: " + Reason(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError("cannot open file: not a regular file");
    return -1;
  }
  const uint64_t length = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (length > maxBytes || length > SIZE_MAX) {
    SetLastError("file too large");
    return -1;
  }
  *size = static_cast<size_t>(length);
  const int fd = file.fd;
  file.fd = -1;
  return fd;
}

std::optional<size_t> ReadWholeFile(const std::string& path, uint64_t maxBytes,
                                    const std::function<uint8_t*(size_t)>& allocate) {
  size_t size = 0;
  const FdCloser file{OpenFileForReading(path, maxBytes, &size)};
  if (file.fd < 0) return std::nullopt;
  uint8_t* store = allocate(size);
  if (!store && size > 0) {
    SetLastError("out of memory");
    return std::nullopt;
  }
  return ReadFully(file.fd, path, store, size);
}

std::optional<FileHead> ReadFileHead(const std::string& path, size_t headBytes, uint64_t maxBytes) {
  FileHead head;
  size_t length = 0;
  const FdCloser file{OpenFileForReading(path, maxBytes, &length)};
  if (file.fd < 0) return std::nullopt;
  head.fileSize = length;
  const size_t size = std::min(length, headBytes);
  if (size > 0) {
    head.bytes.data.reset(new (std::nothrow) uint8_t[size]);
    if (!head.bytes.data) {
      SetLastError("out of memory");
      return std::nullopt;
    }
  }
  head.bytes.size = ReadFully(file.fd, path, head.bytes.data.get(), size);
  return head;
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

uint64_t OpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return OpenFileLimit();
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
  auto writer = AtomicFileWriter::Open(path);
  if (!writer) return false;
  writer->Write(data, size);
  writer->Commit();
  return true;
}

namespace {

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
  // The handlers first and the name made in place, so that a signal at any moment finds the
  // folder's name once the folder exists.
  InstallCleanupHandlers();
  g_tempFolderOwner = ::getpid();
  std::memcpy(g_tempFolder, templ.c_str(), templ.size() + 1);
  if (!::mkdtemp(g_tempFolder)) {  // mkdtemp makes it 0700
    g_tempFolder[0] = '\0';
    return;
  }
  std::atexit(RemoveTempFolder);
}

}  // namespace

std::string TempFolder() {
  static std::once_flag once;
  std::call_once(once, MakeTempFolder);
  if (g_tempFolder[0] == '\0') return {};
  return std::string(g_tempFolder) + "/";
}

std::unique_ptr<ScratchFile> ScratchFile::Name(const std::string& name) {
  const std::string folder = TempFolder();
  if (folder.empty()) {
    SetLastError("no temporary folder");
    return nullptr;
  }
  std::unique_ptr<ScratchFile> scratch(new ScratchFile());
  scratch->path_ = folder + name;
  scratch->named_ = true;
  scratch->slot_ = RegisterTemp(scratch->path_);
  return scratch;
}

std::unique_ptr<ScratchFile> ScratchFile::Create(const std::string& name) {
  const std::string folder = TempFolder();
  if (folder.empty()) {
    SetLastError("no temporary folder");
    return nullptr;
  }
  IgnoreFileSizeSignal();
  const int fd = CreateUnnamed(folder, 0600);
  if (fd < 0) {
    std::unique_ptr<ScratchFile> scratch = Name(name);
    if (!scratch) return nullptr;
    scratch->file_ = File::Open(scratch->path_, File::Mode::CreateExclusive);
    if (!scratch->file_) return nullptr;
    scratch->file_->path_ = "the temporary copy";
    return scratch;
  }
  std::unique_ptr<ScratchFile> scratch(new ScratchFile());
  scratch->path_ = "/proc/self/fd/" + std::to_string(fd);
  // Messages about it never show the descriptor's name.
  scratch->file_.reset(new File(fd, "the temporary copy"));
  return scratch;
}

ScratchFile::~ScratchFile() {
  file_.reset();
  if (named_) ::unlink(path_.c_str());
  UnregisterTemp(slot_);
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
