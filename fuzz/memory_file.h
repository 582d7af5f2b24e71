// An input held in an anonymous memory file, for fuzzers of readers that
// take a path: the path names the file through /proc, and nothing is left
// on disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovi::fuzz {

struct MemoryFile {
  int fd = -1;
  std::string path;

  MemoryFile(const uint8_t* data, size_t size) {
    fd = memfd_create("input", MFD_CLOEXEC);
    if (fd < 0) return;
    size_t written = 0;
    while (written < size) {
      const ssize_t n = write(fd, data + written, size - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    if (written == size) path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemoryFile() {
    if (fd >= 0) close(fd);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
};

}  // namespace tovi::fuzz
