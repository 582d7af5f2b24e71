// libFuzzer entry over the board package reader; built by
// fuzz/run_board_package.sh. A package comes from anywhere, so no input
// may crash the reader or make it read past what the file holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/boards/zurar_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written == size && lseek(fd, 0, SEEK_SET) == 0) {
    auto header = tovi::read_zurar_package_header(fd, size);
    (void)header;
  }
  close(fd);
  return 0;
}
