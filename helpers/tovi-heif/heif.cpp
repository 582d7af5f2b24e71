// tovi-heif: reads and writes HEIC images through libheif, one job per
// process. The core's toolbox starts it to learn an image's size, to decode
// a HEIC file to raw RGBA (which ffmpeg turns into PNG) and to encode raw
// RGBA that ffmpeg produced into a HEIC file.
//
//   tovi-heif --runtime-info
//   tovi-heif encode <width> <height> <quality> <output.heic>   (RGBA on stdin)
//   tovi-heif decode <input.heic>   (int32 LE width, height, then RGBA rows)
//   tovi-heif info <input.heic>     ({"width":..,"height":..,"alpha":..,"bits":..})
//
// Raw pixels are rows top to bottom, 4 bytes R G B A each, no padding.
// Exit 0 on success; 1 with one line on standard error on any failure.
// Memory is bounded before any decoding: 128 MiB of source, 20,000,000
// pixels and 32768 pixels per side.

#include <fcntl.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"
#include "shared/files.h"
#include "shared/helper_main.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "Usage: tovi-heif encode width height quality output.heic | decode/info input.heic";
constexpr int64_t kMaxPixels = 20'000'000;
constexpr int kMaxSide = 32768;
constexpr int64_t kMaxSourceBytes = 134'217'728;

// Owns one libheif object and frees it exactly once with its own function.
template <class T, auto Free>
struct HeifHandle {
  T* ptr = nullptr;
  HeifHandle() = default;
  HeifHandle(const HeifHandle&) = delete;
  HeifHandle& operator=(const HeifHandle&) = delete;
  ~HeifHandle() {
    if (ptr) Free(ptr);
  }
};

using ContextOwner = HeifHandle<heif_context, heif_context_free>;
using HandleOwner = HeifHandle<heif_image_handle, heif_image_handle_release>;
using ImageOwner = HeifHandle<heif_image, heif_image_release>;
using EncoderOwner = HeifHandle<heif_encoder, heif_encoder_release>;

Status check(const heif_error& error) {
  if (error.code == heif_error_Ok) return {};
  if (error.message && *error.message) return UserError(error.message);
  return UserError("HEIC codec failed");
}

// The standard string-to-integer reading: leading white space and a sign,
// digits, anything after them ignored; with the conversion's own two
// failure texts.
Result<int> read_int(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text) return UserError("invalid stoi argument");
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return UserError("stoi argument out of range");
  return static_cast<int>(value);
}

Status check_size(int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
    return UserError("HEIC size exceeds 20 megapixels");
  return {};
}

// A context that refuses oversized images while it parses: this libheif has
// no security-limit records, only the per-side limit, so the pixel count is
// checked by the program itself before any pixel is decoded or allocated.
Result<heif_context*> context_with_limits(ContextOwner& owner) {
  owner.ptr = heif_context_alloc();
  if (!owner.ptr) return UserError("HEIC context allocation failed");
  heif_context_set_maximum_image_size_limit(owner.ptr, kMaxSide);
  heif_context_set_max_decoding_threads(owner.ptr, 2);
  return owner.ptr;
}

bool write_out(const void* data, size_t size) { return size == 0 || std::fwrite(data, 1, size, stdout) == size; }

Result<std::string> read_source(const char* path) {
  std::FILE* file = std::fopen(path, "rbe");
  if (!file) return UserError("Cannot read HEIC source");
  const bool sized = std::fseek(file, 0, SEEK_END) == 0;
  const long size = sized ? std::ftell(file) : -1;
  if (size <= 0 || size > kMaxSourceBytes || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return UserError("HEIC source exceeds 128 MiB");
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  if (got < bytes.size()) return UserError("Incomplete HEIC source");
  return bytes;
}

Status decode_or_info(const char* path, bool describe_only) {
  auto source = read_source(path);
  TOVI_TRY(source);
  ContextOwner ctx;
  TOVI_TRY(context_with_limits(ctx));
  TOVI_TRY(check(heif_context_read_from_memory_without_copy(ctx.ptr, source->data(), source->size(), nullptr)));
  HandleOwner handle;
  TOVI_TRY(check(heif_context_get_primary_image_handle(ctx.ptr, &handle.ptr)));
  const int width = heif_image_handle_get_width(handle.ptr);
  const int height = heif_image_handle_get_height(handle.ptr);
  TOVI_TRY(check_size(width, height));
  if (describe_only) {
    const std::string text = "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                             ",\"alpha\":" + (heif_image_handle_has_alpha_channel(handle.ptr) ? "true" : "false") +
                             ",\"bits\":" + std::to_string(heif_image_handle_get_luma_bits_per_pixel(handle.ptr)) + "}";
    write_out(text.data(), text.size());
    return {};
  }
  ImageOwner image;
  TOVI_TRY(
      check(heif_decode_image(handle.ptr, &image.ptr, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)));
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.ptr, heif_channel_interleaved, &stride);
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  if (!plane || stride < 0 || static_cast<size_t>(stride) < row_bytes) return UserError("HEIC decoded layout invalid");
  // Two little-endian 32-bit integers, whatever the machine's byte order.
  uint8_t header[8];
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<uint8_t>(static_cast<uint32_t>(width) >> (8 * i));
    header[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(height) >> (8 * i));
  }
  // A failed write shows in the stream's state, checked once at the end.
  write_out(header, sizeof header);
  for (int row = 0; row < height; ++row) write_out(plane + static_cast<size_t>(row) * stride, row_bytes);
  return {};
}

// The writer callback: one block, one write loop to the open output.
heif_error write_to_file(heif_context*, const void* data, size_t size, void* userdata) {
  const int fd = *static_cast<int*>(userdata);
  if (write_all(fd, std::string_view(static_cast<const char*>(data), size)) == 0)
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
  return {heif_error_Encoding_error, heif_suberror_Unspecified, "HEIC output write failed"};
}

// Writes the encoded context under a new name beside `output` and puts it
// in place with one rename only once the file is whole and on disk, so a
// failed write never leaves half a HEIC at the caller's path.
Status write_output(heif_context* ctx, const fs::path& output) {
  fs::path temporary = output;
  temporary += ".part-" + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return UserError("Cannot create HEIC output");
  int out_fd = fd;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = write_to_file;
  Status written = check(heif_context_write(ctx, &writer, &out_fd));
  if (written && fsync(fd) != 0) written = UserError("HEIC output flush failed");
  if (close(fd) != 0 && written) written = UserError("HEIC output flush failed");
  if (written && std::rename(temporary.c_str(), output.c_str()) != 0) written = UserError("Cannot create HEIC output");
  if (!written) {
    unlink(temporary.c_str());
    return written;
  }
  // The rename is durable once the folder is flushed; a failure here
  // leaves a whole file in place, so it is not reported.
  (void)sync_folder(output.has_parent_path() ? output.parent_path() : fs::path("."));
  return {};
}

Status encode_rgba(int width, int height, int quality, const char* output) {
  TOVI_TRY(check_size(width, height));
  if (quality < 1 || quality > 100) return UserError("HEIC quality must be 1..100");
  ContextOwner ctx;
  TOVI_TRY(context_with_limits(ctx));
  ImageOwner image;
  TOVI_TRY(check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &image.ptr)));
  // The size rule above bounds this plane (at most 80,000,000 bytes).
  TOVI_TRY(check(heif_image_add_plane(image.ptr, heif_channel_interleaved, width, height, 8)));
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.ptr, heif_channel_interleaved, &stride);
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  if (!plane || stride < 0 || static_cast<size_t>(stride) < row_bytes) return UserError("HEIC codec failed");
  for (int row = 0; row < height; ++row) {
    if (std::fread(plane + static_cast<size_t>(row) * stride, 1, row_bytes, stdin) != row_bytes)
      return UserError("Incomplete RGBA input");
  }
  if (std::fgetc(stdin) != EOF) return UserError("Unexpected RGBA input bytes");

  EncoderOwner encoder;
  TOVI_TRY(check(heif_context_get_encoder_for_format(ctx.ptr, heif_compression_HEVC, &encoder.ptr)));
  TOVI_TRY(check(heif_encoder_set_lossy_quality(encoder.ptr, quality)));
  // One thread for the encoder: the core may run several tools at once.
  TOVI_TRY(check(heif_encoder_set_parameter_string(encoder.ptr, "preset", "fast")));
  TOVI_TRY(check(heif_encoder_set_parameter_string(encoder.ptr, "x265:pools", "none")));
  TOVI_TRY(check(heif_encoder_set_parameter_string(encoder.ptr, "x265:frame-threads", "1")));
  heif_encoding_options* options = heif_encoding_options_alloc();
  if (!options) return UserError("HEIC encode options allocation failed");
  options->save_alpha_channel = 1;
  const Status encoded = check(heif_context_encode_image(ctx.ptr, image.ptr, encoder.ptr, options, nullptr));
  heif_encoding_options_free(options);
  TOVI_TRY(encoded);
  return write_output(ctx.ptr, output);
}

void print_runtime_info() {
  const bool encoder = heif_have_encoder_for_format(heif_compression_HEVC) != 0;
  const bool decoder = heif_have_decoder_for_format(heif_compression_HEVC) != 0;
  const std::string text = std::string("{\"protocolVersion\":1,\"kind\":\"tovi-heif\",\"version\":\"") +
                           heif_get_version() + "\",\"hevcEncoder\":" + (encoder ? "true" : "false") +
                           ",\"hevcDecoder\":" + (decoder ? "true" : "false") + ",\"cpu\":true,\"alpha\":true}";
  write_out(text.data(), text.size());
}

Status dispatch(const std::vector<std::string_view>& args, char** argv) {
  if (args.size() == 1 && args[0] == "--runtime-info") {
    print_runtime_info();
    return {};
  }
  if (args.size() == 5 && args[0] == "encode") {
    // Read in this order, so that a bad quality is the one reported.
    auto quality = read_int(argv[4]);
    TOVI_TRY(quality);
    auto height = read_int(argv[3]);
    TOVI_TRY(height);
    auto width = read_int(argv[2]);
    TOVI_TRY(width);
    return encode_rgba(*width, *height, *quality, argv[5]);
  }
  if (args.size() == 2 && (args[0] == "decode" || args[0] == "info")) return decode_or_info(argv[2], args[0] == "info");
  return UserError(kUsage);
}

Status heif_main(int argc, char** argv) {
  // Standard input and output are byte streams already on this system, so
  // there is no text mode to switch off.
  TOVI_TRY(check(heif_init(nullptr)));
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  TOVI_TRY(dispatch(args, argv));
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return UserError("HEIC output failed");
  heif_deinit();
  return {};
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) { return tovi::run_helper_main(argc, argv, tovi::heif_main); }
