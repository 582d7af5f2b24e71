// libFuzzer entry over the EPUB reader; built by fuzz/run_epub.sh. A book
// comes from anywhere, so no input may crash the reader, exhaust its stack
// or make it read past what the file holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/toolbox/tool_state.h"
#include "core/toolbox/toolbox_epub.h"

// The reader's saved positions live in the library, which reading a book
// never touches; this stands in for the store so that the fuzzer links
// without the whole core.
tovi::Status tovi::set_tool_state(AppState&, const std::string&, const Json&) { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("book", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written == size) {
    auto book = tovi::read_epub("/proc/self/fd/" + std::to_string(fd));
    (void)book;
  }
  close(fd);
  return 0;
}
