// libFuzzer entry over live photo pairing's readers of untrusted bytes;
// built by fuzz/run_live_photo.sh. The input is read as the photo (its JPEG
// segments, EXIF and maker note), as the clip (its top-level boxes and the
// `moov` tree down to the still-image-time keys), as a TIFF directory and
// as an ffprobe packet dump; none may crash or read past what it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/toolbox/toolbox_live.h"
#include "fuzz/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tovi::fuzz::MemoryFile file(data, size);
  if (!file.path.empty()) {
    (void)tovi::live_photo_identifier(file.path);
    (void)tovi::live_clip_still_tracks(file.path);
  }
  (void)tovi::find_ifd_entry(bytes, size % 64, size % 2 == 0, 0x8769);
  (void)tovi::read_mov_metadata_samples(bytes);
  return 0;
}
