// libFuzzer entry over metadata stripping; built by fuzz/run_privacy.sh.
// Stripping rewrites the user's pictures, so no input may crash it or make
// it read past the picture: the input is stripped as the format its first
// bytes name (else by its length) in both scopes, and its bytes go through
// the EXIF rewrite directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/toolbox/toolbox_privacy.h"
#include "fuzz/memory_file.h"

namespace {

namespace fs = std::filesystem;

const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string name = (fs::temp_directory_path() / "tovi-privacy-fuzz-XXXXXX").string();
    if (!mkdtemp(name.data())) std::abort();
    return fs::path(name);
  }();
  return folder;
}

const char* extension_for(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8")) return ".jpg";
  if (bytes.starts_with("\x89PNG")) return ".png";
  if (bytes.starts_with("RIFF")) return ".webp";
  static constexpr const char* kExtensions[] = {".jpg", ".png", ".webp"};
  return kExtensions[bytes.size() % 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tovi::fuzz::MemoryFile file(data, size);
  if (file.path.empty()) return 0;
  // The extension decides the format, so the input is reached through a
  // link named like a picture.
  const fs::path input = work_folder() / (std::string("in") + extension_for(bytes));
  const fs::path output = work_folder() / "out";
  std::error_code ec;
  fs::remove(input, ec);
  fs::create_symlink(file.path, input, ec);
  if (ec) return 0;
  for (const char* scope : {"all", "gps"}) {
    (void)tovi::strip_metadata(input, output, scope);
    fs::remove(output, ec);
  }
  (void)tovi::rewrite_exif(bytes, true);
  (void)tovi::rewrite_exif(bytes, false);
  return 0;
}
