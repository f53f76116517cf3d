/*
 * Turns image bytes into a decoded picture by trying one format's signature check after another
 * and giving the bytes to the decoder of the first that fits. Decoding from a path takes two steps
 * before that: one opens the file and refuses it by kind or length before reading a byte, the
 * other reads the open descriptor into memory. A closing guard holds the descriptor so that early
 * returns do not leak it. A separate atomic count tracks live imaging sessions, and decoding does
 * not consult it.
 */
#include "platform/codecs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/bmp_reader.h"
#include "platform/decoders.h"
#include "platform/types.h"

namespace platform {

namespace {

std::atomic<int> openSessions{0};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::unique_ptr<ArgbImage> DecodeImageMemory(const uint8_t* data, size_t size) {
  using namespace decoders;
  if (!data || size == 0) {
    SetLastError("not an image file");
    return nullptr;
  }
  try {
    if (LooksLikeJpeg(data, size)) return DecodeJpeg(data, size);
    if (LooksLikePng(data, size)) return DecodePng(data, size);
    if (LooksLikeGif(data, size)) return DecodeGif(data, size);
    if (LooksLikeTiff(data, size)) return DecodeTiff(data, size);
    if (LooksLikeBmp(data, size)) return DecodeBmp(data, size);
    if (LooksLikeWebp(data, size)) return DecodeWebp(data, size);
    if (LooksLikeHeif(data, size)) return DecodeHeif(data, size);
    if (LooksLikeIco(data, size)) return DecodeIco(data, size);
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
  SetLastError("not an image file");
  return nullptr;
}

namespace decoders {

// On success the caller owns the returned descriptor and must close it. *size is written only
// then, so after -1 it keeps its old value.
int OpenImageFile(const std::string& path, size_t* size) {
  // O_NONBLOCK so that opening a FIFO with no writer cannot hang; it is refused below anyway.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    SetLastError("cannot open file: " + std::string(std::strerror(errno)));
    return -1;
  }
  FdCloser file{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    SetLastError("cannot open file: " + std::string(std::strerror(errno)));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError("cannot open file: not a regular file");
    return -1;
  }
  // A file far beyond what the largest accepted picture could need is not read at all.
  const uint64_t limit = static_cast<uint64_t>(kMaxImagePixels) * 8;
  if (static_cast<uint64_t>(st.st_size) > limit) {
    SetLastError("image too large");
    return -1;
  }
  if (st.st_size == 0) {
    SetLastError("not an image file");
    return -1;
  }
  // Reads block from here on, as for any regular file.
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *size = static_cast<size_t>(st.st_size);
  // Disarms the guard, which would otherwise close the descriptor being returned.
  file.fd = -1;
  return fd;
}

std::unique_ptr<ArgbImage> DecodeOpenImageFile(int fd, size_t size) {
  // Left uninitialised: every byte used is read from the file first.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
  if (!bytes) {
    SetLastError("out of memory");
    return nullptr;
  }
  size_t done = 0;
  // read() may deliver less than asked: with size 100 and a first read of 60, the next one asks
  // for 40 bytes at offset 60.
  while (done < size) {
    const ssize_t n = read(fd, bytes.get() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError("cannot read file: " + std::string(std::strerror(errno)));
      return nullptr;
    }
    if (n == 0) break;  // the file shrank while being read
    done += static_cast<size_t>(n);
  }
  // Passes done rather than size, because after an early end of file the rest of the buffer is
  // uninitialised.
  return DecodeImageMemory(bytes.get(), done);
}

}  // namespace decoders

std::unique_ptr<ArgbImage> DecodeImageFile(const std::string& path) {
  size_t size = 0;
  // A failed open puts -1 in the guard, which then closes nothing.
  FdCloser file{decoders::OpenImageFile(path, &size)};
  if (file.fd < 0) return nullptr;
  return decoders::DecodeOpenImageFile(file.fd, size);
}

ImagingSession::ImagingSession() {
  openSessions.fetch_add(1, std::memory_order_relaxed);
}
ImagingSession::~ImagingSession() {
  openSessions.fetch_sub(1, std::memory_order_relaxed);
}
bool ImagingSession::IsOpen() {
  return openSessions.load(std::memory_order_relaxed) > 0;
}

}  // namespace platform
