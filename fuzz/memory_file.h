// The fuzz input as an open file, for targets whose code under test reads files by name.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A memory-backed file holding data (close it when done), or -1. Its name is FdPath(fd).
inline int MemoryFile(const char* name, const uint8_t* data, size_t size) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return fd;
}

inline std::string FdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}
