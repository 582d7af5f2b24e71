// tovi-esrgan-cpu: enlarges one raw RGB or RGBA image by 2 or 4 with one of
// the five Real-ESRGAN networks on the CPU, and exits. The core's upscale
// tool probes it and runs it with the model pair it has verified.
//
//   tovi-esrgan-cpu --runtime-info
//   tovi-esrgan-cpu --model /abs/stem.param /abs/stem.bin width height scale
//                   [--channels 3|4] [--tile 32..256]
//
// Standard input holds exactly width × height × channels bytes (rows top to
// bottom), standard output receives the enlarged image in the same layout,
// written band by band. Any failure is one line "Real-ESRGAN CPU: <message>"
// on standard error and exit code 1.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "helpers/tovi-esrgan-cpu/ncnn_net.h"
#include "helpers/tovi-esrgan-cpu/resize_bicubic.h"
#include "shared/error.h"

namespace tovi::esrgan {
namespace {

// Settles every argument and model check before reading pixels, then enlarges the image tile by
// tile. Parsed arguments become one job, which passes through the limit checks, the input read,
// the network load and the alpha preparation; each tile then writes its share into a band that
// goes out once its row of tiles is complete. The network sees only the three colour channels,
// while alpha is enlarged separately and merged per pixel. Failures travel back as values or
// exceptions to main, which prints them as one line. Bands already written stay written, so only
// exit code 0 marks the output as whole.
constexpr const char* kUsage =
    "usage: --model absolute.param absolute.bin width height scale [--channels 3|4] [--tile 32..256]";
// The padding, pixel and side limits here are plain text copies of the constants below, so a
// change to one needs the same change to the other.
constexpr const char* kRuntimeInfo =
    "{\"protocolVersion\":1,\"available\":true,\"backend\":\"ncnn-cpu\",\"ncnnVersion\":\"20250503\","
    "\"gpuRequired\":false,\"pixelFormats\":[\"rgb24\",\"rgba\"],\"alpha\":\"ncnn-bicubic\",\"tilePadding\":10,"
    "\"maxOutputPixels\":80000000,\"maxOutputDimension\":32768}";
// Caps every integer argument. Because it is tested after each digit, the running value never goes
// above 32768 × 10 + 9, far inside an int.
constexpr int kIntegerLimit = 32768;
constexpr int kMaxOutputSide = 32768;
// Counts output pixels, so the input may hold at most 20,000,000 pixels at scale 2 and 5,000,000
// at scale 4.
constexpr int64_t kMaxOutputPixels = 80'000'000;
constexpr uintmax_t kMaxParamBytes = 8'388'608;
constexpr uintmax_t kMaxBinBytes = 536'870'912;
// Source pixels of context on each side of a tile. A 128-pixel tile enters the network as 148 ×
// 148; at scale 4 it returns as 592 × 592, of which the middle 512 × 512 is kept.
constexpr int kTilePadding = 10;
constexpr int kAlphaBorder = 2;
constexpr int kMaxThreads = 4;

struct SupportedModel {
  std::string_view stem;
  int scale;
};
// Stem and scale must match in the same row: the x2 video model asked for scale 4 is refused.
constexpr SupportedModel kSupportedModels[] = {
    {"realesr-animevideov3-x2", 2}, {"realesr-animevideov3-x4", 4}, {"realesrgan-x4plus", 4},
    {"realesrgan-x4plus-anime", 4}, {"realesrnet-x4plus", 4},
};

struct Job {
  std::string param;
  std::string bin;
  int width = 0;
  int height = 0;
  int scale = 0;
  int channels = 3;
  int tile = 128;
};

// Digits only, so signs, spaces and an empty argument are errors. Zero passes here and is turned
// down later by the range checks.
Result<int> parse_helper_integer(const char* text) {
  if (text == nullptr || *text == '\0') return UserError("missing integer argument");
  int value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return UserError("integer arguments must contain only decimal digits");
    value = value * 10 + (*p - '0');
    if (value > kIntegerLimit) return UserError("integer exceeds helper limit");
  }
  return value;
}

// Closes a model file on every way out of the scope that opened it.
struct FileCloser {
  std::FILE* file = nullptr;
  explicit FileCloser(std::FILE* f) : file(f) {}
  // A copy would close the same file twice.
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() {
    if (file) std::fclose(file);
  }
};

Result<std::FILE*> open_model_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return UserError("model file could not be opened");
  return file;
}

// A regular file's size; "model pair is incomplete" when the path names no
// regular file, the system's text for any other failure of the query.
Result<uintmax_t> model_file_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return UserError("model pair is incomplete");
    return UserError(std::generic_category().message(errno));
  }
  if (!S_ISREG(info.st_mode)) return UserError("model pair is incomplete");
  return uintmax_t(info.st_size);
}

// Compares only the file names: both stems must be equal, but the two directories may differ. The
// name and size tests come first, so a wrong path is refused before anything is opened.
Status check_model_pair(const std::string& param, const std::string& bin, int scale) {
  if (!param.starts_with('/') || !bin.starts_with('/')) return UserError("model paths must be absolute");
  const std::filesystem::path param_path(param), bin_path(bin);
  if (param_path.extension() != ".param" || bin_path.extension() != ".bin" || param_path.stem() != bin_path.stem()) {
    return UserError("model must be a matching param/bin pair");
  }
  const std::string stem = param_path.stem().string();
  const bool supported = std::any_of(std::begin(kSupportedModels), std::end(kSupportedModels),
                                     [&](const SupportedModel& m) { return m.stem == stem && m.scale == scale; });
  if (!supported) return UserError("model name and scale are not one of the five supported original choices");
  auto param_size = model_file_size(param);
  if (!param_size) return std::move(param_size).error();
  auto bin_size = model_file_size(bin);
  if (!bin_size) return std::move(bin_size).error();
  if (*param_size > kMaxParamBytes || *bin_size > kMaxBinBytes) return UserError("model files exceed limits");

  auto opened = open_model_file(param);
  if (!opened) return std::move(opened).error();
  const FileCloser closer(*opened);
  long magic = 0;
  // Looks only at the first number, so a wrong file is refused before the image is read;
  // load_network opens the file again and parses all of it.
  if (std::fscanf(closer.file, "%ld", &magic) != 1 || magic != 7767517) {
    return UserError("invalid NCNN parameter file");
  }
  return {};
}

// The scale test has to stay first, because the side limit divides by it: 16384 per side at scale
// 2, 8192 at scale 4. Later code relies on these ranges for its buffer sizes and on there being at
// least one pixel.
Status check_limits(const Job& job) {
  if (job.scale != 2 && job.scale != 4) return UserError("scale must be 2 or 4");
  const int side = kMaxOutputSide / job.scale;
  if (job.width < 1 || job.height < 1 || job.width > side || job.height > side) {
    return UserError("image dimensions exceed limits");
  }
  // The limit itself is allowed: 2500 × 2000 at scale 4 gives exactly 80,000,000.
  if (int64_t(job.width) * job.height * job.scale * job.scale > kMaxOutputPixels) {
    return UserError("output exceeds 80 million pixels");
  }
  if (job.channels != 3 && job.channels != 4) return UserError("channels must be 3 or 4");
  if (job.tile < 32 || job.tile > 256) return UserError("tile must be 32..256");
  return check_model_pair(job.param, job.bin, job.scale);
}

Result<uint8_t> to_output_byte(float value) {
  // All exponent bits set means infinity or NaN. This must come before the clamp, which would let
  // a NaN through to the integer conversion.
  if ((std::bit_cast<uint32_t>(value) & 0x7f800000u) == 0x7f800000u) {
    return UserError("model produced a non-finite value");
  }
  // Halves go up, and overshoot is cut off: 127.5 becomes 128, 300 becomes 255 and -3 becomes 0.
  const float rounded = std::floor(value + 0.5f);
  return uint8_t(std::clamp(rounded, 0.f, 255.f));
}

// Reflects k into 0 .. n-1 without repeating the edge pixel, as often as
// a border wider than the image needs.
int mirror(int k, int n) {
  // One pixel would make the period 0 and the remainder below a division by zero.
  if (n == 1) return 0;
  // With n = 4 the period is 6: k = -1 gives r = 5 and so pixel 1, and k = 4 gives pixel 2.
  const int period = 2 * n - 2;
  int r = k % period;
  if (r < 0) r += period;
  return r < n ? r : period - r;
}

Result<std::vector<uint8_t>> read_input(const Job& job) {
  const size_t bytes = size_t(job.width) * size_t(job.height) * size_t(job.channels);
  std::vector<uint8_t> pixels(bytes);
  if (std::fread(pixels.data(), 1, bytes, stdin) != bytes) return UserError("RGB/RGBA input is truncated");
  // Waits for end of input, so the writer must close its end of the pipe before any work starts.
  if (std::fgetc(stdin) != EOF || std::ferror(stdin)) {
    return UserError("RGB/RGBA input has extra bytes or read errors");
  }
  return pixels;
}

// Builds the network from the parameter text first, since load_weights fills in the net that
// parse_param returned.
Result<Net> load_network(const Job& job) {
  std::string text;
  {
    auto opened = open_model_file(job.param);
    if (!opened) return std::move(opened).error();
    const FileCloser closer(*opened);
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, closer.file)) > 0) text.append(buffer, got);
    if (std::ferror(closer.file)) return UserError("NCNN rejected the parameter file");
  }
  auto net = parse_param(text);
  if (!net) return net;
  auto opened = open_model_file(job.bin);
  if (!opened) return std::move(opened).error();
  const FileCloser closer(*opened);
  TOVI_TRY(load_weights(*net, closer.file));
  return net;
}

// The alpha of the output: one byte for all when the input's alpha is
// constant, else the bicubic enlargement of a plane with a 2-pixel border
// that repeats the edge pixels.
struct AlphaSource {
  // When true, only the value is used and the plane stays empty; when false, only the plane is
  // read.
  bool constant = true;
  uint8_t value = 255;
  Plane plane;
};

Result<AlphaSource> prepare_alpha(const Job& job, const std::vector<uint8_t>& pixels) {
  AlphaSource alpha;
  if (job.channels != 4) return alpha;
  alpha.value = pixels[3];
  const size_t count = size_t(job.width) * size_t(job.height);
  // Stops at the first pixel whose alpha differs from the first one.
  for (size_t i = 0; i < count && alpha.constant; ++i) alpha.constant = pixels[i * 4 + 3] == alpha.value;
  if (alpha.constant) return alpha;

  // The border is enlarged along with the image: a width of 100 at scale 4 gives a plane 416 wide,
  // with the image starting at column 8.
  const int pw = job.width + 2 * kAlphaBorder, ph = job.height + 2 * kAlphaBorder;
  Plane source{pw, ph, {}};
  try {
    source.data.resize(size_t(pw) * size_t(ph));
  } catch (const std::bad_alloc&) {
    return UserError("not enough memory for alpha input");
  }
  for (int y = 0; y < ph; ++y) {
    const int sy = std::clamp(y - kAlphaBorder, 0, job.height - 1);
    for (int x = 0; x < pw; ++x) {
      const int sx = std::clamp(x - kAlphaBorder, 0, job.width - 1);
      source.data[size_t(y) * pw + x] = float(pixels[(size_t(sy) * job.width + sx) * 4 + 3]);
    }
  }
  alpha.plane = resize_bicubic(source, pw * job.scale, ph * job.scale);
  // upscale_tile indexes this plane without further checks, so its size must be exact.
  if (alpha.plane.data.empty() || alpha.plane.w != pw * job.scale || alpha.plane.h != ph * job.scale) {
    return UserError("alpha bicubic resize failed");
  }
  return alpha;
}

// Fills one tile's rectangle in the band. x0, y0, tw and th are in source pixels, and the band
// must already have the full output width.
Status upscale_tile(const Job& job, const Net& net, int threads, const std::vector<uint8_t>& pixels,
                    const AlphaSource& alpha, int x0, int y0, int tw, int th, std::vector<uint8_t>& band) {
  const int iw = tw + 2 * kTilePadding, ih = th + 2 * kTilePadding;
  Mat image;
  try {
    image = Mat(iw, ih, 3);
  } catch (const std::bad_alloc&) {
    return UserError("not enough memory for inference tile");
  }
  constexpr float kByteToUnit = 1.0f / 255.0f;
  for (int j = 0; j < ih; ++j) {
    // Inside the image the padding holds real neighbouring pixels; only beyond its edges is it
    // mirrored. Row -10 reads row 10 in an image taller than that.
    const int sy = mirror(y0 + j - kTilePadding, job.height);
    for (int i = 0; i < iw; ++i) {
      const int sx = mirror(x0 + i - kTilePadding, job.width);
      const uint8_t* px = &pixels[(size_t(sy) * job.width + sx) * size_t(job.channels)];
      for (int c = 0; c < 3; ++c) image.channel(c)[size_t(j) * iw + i] = float(px[c]) * kByteToUnit;
    }
  }
  auto out = run_net(net, "data", std::move(image), "output", threads);
  if (!out) return std::move(out).error();
  const int s = job.scale;
  // The copy below trusts this shape for its indexes.
  if (out->c != 3 || out->w != s * iw || out->h != s * ih) return UserError("model output shape or scale is invalid");

  const size_t row_bytes = size_t(job.width) * s * job.channels;
  for (int r = 0; r < s * th; ++r) {
    // The band starts at this row of tiles, so r needs no y0 offset, while x0 still shifts the
    // columns.
    uint8_t* row = band.data() + size_t(r) * row_bytes + size_t(s) * x0 * job.channels;
    // Skips the enlarged padding: at scale 4 the kept part starts at row 40, column 40.
    const size_t out_row = size_t(kTilePadding * s + r) * out->w + size_t(kTilePadding * s);
    for (int q = 0; q < s * tw; ++q) {
      uint8_t* px = row + size_t(q) * job.channels;
      for (int c = 0; c < 3; ++c) {
        auto byte = to_output_byte(255.0f * out->channel(c)[out_row + q]);
        if (!byte) return std::move(byte).error();
        px[c] = *byte;
      }
      if (job.channels != 4) continue;
      if (alpha.constant) {
        px[3] = alpha.value;
        continue;
      }
      // The alpha plane covers the whole image, so y0 counts here: at scale 4, y0 = 128 and r = 0
      // give row 520.
      const size_t at = size_t(s * y0 + r + kAlphaBorder * s) * alpha.plane.w + size_t(s * x0 + q + kAlphaBorder * s);
      // Alpha was never scaled to 0..1, so it is not multiplied by 255; bicubic overshoot is
      // clamped.
      auto byte = to_output_byte(alpha.plane.data[at]);
      if (!byte) return std::move(byte).error();
      px[3] = *byte;
    }
  }
  return {};
}

Status run_upscale(const Job& job) {
  TOVI_TRY(check_limits(job));
  auto pixels = read_input(job);
  if (!pixels) return std::move(pixels).error();
  auto net = load_network(job);
  if (!net) return std::move(net).error();
  // hardware_concurrency may return 0 when the count is unknown, which becomes one thread.
  const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxThreads);
  auto alpha = prepare_alpha(job, *pixels);
  if (!alpha) return std::move(alpha).error();

  for (int y0 = 0; y0 < job.height; y0 += job.tile) {
    // The last band may be shorter: height 300 with tile 128 gives 128, 128 and 44 rows.
    const int th = std::min(job.tile, job.height - y0);
    std::vector<uint8_t> band(size_t(th) * job.scale * size_t(job.width) * job.scale * job.channels, 0);
    for (int x0 = 0; x0 < job.width; x0 += job.tile) {
      const int tw = std::min(job.tile, job.width - x0);
      TOVI_TRY(upscale_tile(job, *net, threads, *pixels, *alpha, x0, y0, tw, th, band));
    }
    if (std::fwrite(band.data(), 1, band.size(), stdout) != band.size()) return UserError("output pipe write failed");
  }
  if (std::fflush(stdout) != 0) return UserError("output pipe flush failed");
  return {};
}

Status esrgan_cpu_main(int argc, char** argv) {
  // No error-mode switch is needed: this system shows no fault dialogs, and
  // standard input and output are already byte streams.
  if (argc == 2 && std::string_view(argv[1]) == "--runtime-info") {
    std::fputs(kRuntimeInfo, stdout);
    std::fputs("\r\n", stdout);  // the line break the probe has always ended with
    if (std::fflush(stdout) != 0) return UserError("output pipe flush failed");
    return {};
  }
  // Seven entries are fixed, counting the program name, and options come in pairs, so an even
  // count means an option lacks its value.
  if (argc < 7 || argc % 2 == 0 || std::string_view(argv[1]) != "--model") return UserError(kUsage);
  Job job;
  job.param = argv[2];
  job.bin = argv[3];
  // A repeated option overrides the earlier one.
  for (int i = 7; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option != "--channels" && option != "--tile") return UserError("unknown helper option");
    auto value = parse_helper_integer(argv[i + 1]);
    if (!value) return std::move(value).error();
    (option == "--channels" ? job.channels : job.tile) = *value;
  }
  // With several bad numbers, the order of parsing decides which error is reported: options, then
  // scale, height and width.
  auto scale = parse_helper_integer(argv[6]);
  if (!scale) return std::move(scale).error();
  auto height = parse_helper_integer(argv[5]);
  if (!height) return std::move(height).error();
  auto width = parse_helper_integer(argv[4]);
  if (!width) return std::move(width).error();
  job.scale = *scale;
  job.height = *height;
  job.width = *width;
  return run_upscale(job);
}

}  // namespace
}  // namespace tovi::esrgan

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a reader that goes away is a failed write, not a silent death
  std::string message;
  try {
    const tovi::Status done = tovi::esrgan::esrgan_cpu_main(argc, argv);
    if (done) return 0;
    // Only the message is printed; exceptions, such as a failed allocation for the pixels or a
    // band, end in the same line below.
    message = done.error().message;
  } catch (const std::exception& e) {
    message = e.what();
  }
  std::fprintf(stderr, "Real-ESRGAN CPU: %s\n", message.c_str());
  return 1;
}
