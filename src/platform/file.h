// Files: whole-block reads and writes with exceptions for failures in the middle, atomic
// replacement of output files, the private temporary folder and small file-system queries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {

// A read or write that failed after the file was opened (disk full, device error, a short
// write). Carries the path and the system's reason.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& path, const std::string& reason);
  const std::string& Path() const { return path_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

class File {
 public:
  enum class Mode {
    Read,             // an existing file, read only
    CreateReadWrite,  // created, or truncated when it exists; read and write
    CreateExclusive,  // a new file that must not exist yet (O_EXCL, no symlink followed)
  };

  // Null when the file cannot be opened (LastError says why); never throws.
  static std::unique_ptr<File> Open(const std::string& path, Mode mode);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  uint64_t Length() const;  // throws FileError when the size cannot be read
  // Reads up to size bytes; returns the count read (less only at the end of the file).
  // Throws FileError when the read fails.
  size_t Read(void* data, size_t size);
  // Writes all size bytes or throws FileError.
  void Write(const void* data, size_t size);
  // Writes all size bytes at offset without moving the file position; writes of ranges that
  // do not overlap may run on several threads at once. Throws FileError.
  void WriteAt(uint64_t offset, const void* data, size_t size);
  // Reads up to size bytes at offset without moving the file position; returns the count read.
  size_t ReadAt(uint64_t offset, void* data, size_t size);
  // Claims the disk space for the first size bytes now, so a full disk shows before anything
  // is written; throws FileError when there is no room. Where the file system cannot claim
  // space ahead, nothing happens.
  void Reserve(uint64_t size);
  void Close();  // throws FileError when closing reports a failed write
  const std::string& Path() const { return path_; }
  // The current read/write offset; throws FileError when it cannot be told (a pipe).
  uint64_t Position() const;
  // From now on, every few MiB written start their writeback to the disk at once (without
  // waiting for it), so that a closing fdatasync finds little left to do.
  void WriteBehind() { writeBehind_ = true; }

 private:
  friend class AtomicFileWriter;
  friend class ScratchFile;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // At offset, or at the file position when offset is negative.
  void WriteAll(int64_t offset, const void* data, size_t size);
  void KickWriteback(int64_t offset, size_t size);
  int fd_ = -1;
  std::string path_;
  bool writeBehind_ = false;
  std::atomic<uint64_t> unkicked_{0};  // bytes written since writeback was last started
};

// Replaces a file atomically: the bytes go to a new file in the same folder, unnamed (O_TMPFILE)
// until Commit flushes it to the disk, names it and renames it over the target. Without Commit
// (a failed write, an exception, any signal, SIGKILL too) nothing is left and an existing target
// stays as it was. Where the file system refuses unnamed files, a named temporary is used
// instead, removed on failure and, when SIGINT, SIGTERM and SIGHUP are still at their default
// action, by them before the process ends. SIGXFSZ (at its default) is ignored from the first
// Open on, so a file-size limit fails the write (EFBIG) instead of killing the process. Symlinks
// on the path are followed, except one owned by another user in a sticky world-writable folder,
// in any component. Errors name the path as given, never a temporary file.
class AtomicFileWriter {
 public:
  // Null when the target could not have been created or truncated: its folder is missing or
  // not writable, it is a folder, or it exists and could not be opened for writing.
  static std::unique_ptr<AtomicFileWriter> Open(const std::string& path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void Write(const void* data, size_t size);  // throws FileError
  void Commit();                              // throws FileError; the target now holds the bytes
  // The new file itself, for writers that place their bytes at offsets (File::WriteAt,
  // File::Reserve). A failure there must be reported with Fail() so Commit refuses.
  File& Output() { return *file_; }
  void Fail() { failed_ = true; }

 private:
  AtomicFileWriter() = default;
  std::unique_ptr<File> file_;
  std::string target_;
  std::string temp_;
  std::string shown_;  // the path as the caller gave it, for messages
  int slot_ = -1;      // where the signal handler finds temp_
  bool committed_ = false;
  bool failed_ = false;   // a write or close failed: Commit refuses
  bool unnamed_ = false;  // an O_TMPFILE file, given temp_ only at Commit
};

// True when AtomicFileWriter::Open(path) would be allowed: the checks it makes, and a folder
// that takes new files. For refusing early, before the work that makes the output; false with
// LastError() set.
bool CanReplaceFile(const std::string& path);

// Removes path when it is an empty folder: never a file, a link or a folder with anything in it.
// False when nothing was removed.
bool RemoveEmptyFolder(const std::string& path);

// Closes a descriptor (when not negative) as it goes out of scope; set fd to -1 to keep it open.
struct FdCloser {
  int fd = -1;
  explicit FdCloser(int d) : fd(d) {}
  FdCloser(FdCloser&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser();
};

// Opens path for reading: a regular file (a FIFO's writer is never waited for) of at most
// maxBytes. Returns the descriptor, which the caller closes, and the file's length in *size; -1
// with the reason in LastError() otherwise, as ReadWholeFile gives it.
int OpenFileForReading(const std::string& path, uint64_t maxBytes, size_t* size);
// Reads up to size bytes of fd from offset on, retrying interrupted and short reads until the
// file ends. The count read (less than size only at the end of the file), or -1 with errno set.
int64_t ReadFullyAt(int fd, uint64_t offset, void* data, size_t size);

// Reads a whole regular file through one descriptor. The open never waits (a FIFO with no
// writer cannot hang it), anything but a regular file is refused, and the size is taken from the
// opened descriptor and checked against maxBytes (one of the limits in limits.h) before anything
// is allocated. allocate(size) gives the store for the bytes; null means out of memory, except
// for size 0, where it may be null. Returns the count read (less than size only when the file
// shrank meanwhile), or nullopt with LastError() set: "cannot open file: <reason>" (also "not a
// regular file"), "file too large", "out of memory". Throws FileError when a read fails.
std::optional<size_t> ReadWholeFile(const std::string& path, uint64_t maxBytes,
                                    const std::function<uint8_t*(size_t)>& allocate);

// The same into a new store of the file's size.
struct FileBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};
std::optional<FileBytes> ReadWholeFile(const std::string& path, uint64_t maxBytes);

// The first (at most) headBytes of a regular file and its whole length, with the same open rules
// and the same size check as ReadWholeFile: for looking at a header before reading everything.
struct FileHead {
  FileBytes bytes;
  uint64_t fileSize = 0;
};
std::optional<FileHead> ReadFileHead(const std::string& path, size_t headBytes, uint64_t maxBytes);

// Writes size bytes to path through an AtomicFileWriter. False when it cannot be opened;
// throws FileError when a write fails (the target is then unchanged).
bool WriteWholeFile(const std::string& path, const void* data, size_t size);

// A file in the private temporary folder that nothing outlives. Create makes it open for
// writing, unnamed (O_TMPFILE) where the file system allows: Path() (/proc/self/fd/N) opens it
// again while this lives. Name only names one that the caller makes (an output written through
// AtomicFileWriter). A named one is removed with this object and by SIGINT, SIGTERM and SIGHUP
// (at their default action), which also remove the private folder once it is empty. Null with
// LastError() set when there is no temporary folder or the file cannot be made.
class ScratchFile {
 public:
  static std::unique_ptr<ScratchFile> Create(const std::string& name);
  static std::unique_ptr<ScratchFile> Name(const std::string& name);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& Path() const { return path_; }
  File* Output() { return file_.get(); }  // null for Name(); its errors never name the file

 private:
  ScratchFile() = default;
  std::string path_;
  bool named_ = false;
  int slot_ = -1;
  std::unique_ptr<File> file_;
};

// The private temporary folder of this process: made once (mode 0700) under $TMPDIR or /tmp,
// ending with "/", removed at exit when empty. Empty string when it cannot be made.
std::string TempFolder();

// How many files this process may have open at once (the soft limit).
uint64_t OpenFileLimit();
// Raises the soft open-file limit to the hard one, for runs that keep many inputs open; returns
// the limit now in force.
uint64_t RaiseOpenFileLimit();
// The two parts of a path around its last "/": the folder, up to and including that "/" (empty
// without one), and the file name after it. Paths are UTF-8, in which a "/" byte is always the
// separator itself.
std::string PathFolder(const std::string& path);
std::string PathFileName(const std::string& path);

// True when path names a file that can be opened for reading (a folder is not a file).
bool FileExists(const std::string& path);
// Removes the file; false when it could not be removed.
bool DeleteFile(const std::string& path);

}  // namespace platform
