// One fuzz input run through the readers that take bytes from files: the PNG
// text-chunk reader (over an in-memory file) and the walk over what it
// keeps, the XMP reader and the ComfyUI graph walker. Shared by the libFuzzer
// target and by the test that replays kept crash inputs.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/library/prompt_metadata.h"
#include "core/media/aigc_labels.h"
#include "shared/json.h"

namespace tovi::fuzz {

inline void run_prompt_metadata_input(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const int fd = ::memfd_create("prompt-metadata-input", MFD_CLOEXEC);
  if (fd >= 0) {
    size_t written = 0;
    while (written < size) {
      const ssize_t n = ::write(fd, bytes.data() + written, size - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    if (written == size && ::lseek(fd, 0, SEEK_SET) == 0) {
      auto map = read_png_text_chunks(fd);
      if (map) (void)walk_metadata_value(*map);
    }
    ::close(fd);
  }

  const std::string text = to_valid_utf8(bytes);
  (void)read_xmp_fields(text);
  if (auto doc = parse_bounded_json(bytes)) (void)comfy_graph_prompt(*doc);
  for (const char* key : {"prompt", "parameters", "description", "xml:com.adobe.xmp"}) {
    (void)walk_metadata_value(MetadataMap{{key, text}});
  }
  (void)clean_metadata_text(bytes);
  (void)is_aigc_label(bytes);
  (void)detect_generator(bytes);
}

}  // namespace tovi::fuzz
