/*
 * Translates tool options into ffmpeg arguments and filter graphs, after ffprobe has measured
 * every input. The image writers build their command from ffmpeg_head and append_input, add
 * filters and output options, and run it under a deadline. Argument order matters throughout,
 * because ffmpeg applies file options to the next input or output named. The palette takes another
 * path: ffmpeg only returns a small raw sample, and the colour counting and both palette files are
 * done here in memory. Nothing is kept between calls.
 */
#include "core/toolbox/toolbox_images.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <system_error>

#include "core/media/media_input.h"
#include "core/toolbox/tool_option_readers.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/files.h"
#include "shared/platform_texts.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Limits a single input, a resized output and the sum of all collage sources.
constexpr int64_t kMaxPixels = 80000000;
constexpr int64_t kMaxSide = 32768;
// At 4 bytes a pixel a full canvas is 256,000,000 bytes, just under the single allocation that
// ffmpeg_head permits.
constexpr int64_t kMaxCollagePixels = 64000000;
constexpr size_t kCommandOutputCap = 65536;
constexpr int kPaletteSide = 80;
// 80 × 80 × 4 = 25,600 bytes. The filter text in extract_palette spells out 80:80 itself, so the
// two must change together.
constexpr size_t kPaletteSampleBytes = size_t{kPaletteSide} * kPaletteSide * 4;

// Every ffmpeg run begins so: no terminal input, only errors on standard
// error, and one allocation at most 256 MiB.
std::vector<std::string> ffmpeg_head() { return {"-nostdin", "-v", "error", "-max_alloc", "268435456"}; }

// One decoded input at most 80 megapixels, decoded on one thread.
void append_input(std::vector<std::string>& args, const fs::path& input) {
  // Both options stand before the input and hold for that input alone, which is why a collage
  // repeats them for each picture.
  args.insert(args.end(), {"-threads", "1", "-max_pixels", "80000000"});
  const auto reads = media_input_args(input);
  args.insert(args.end(), reads.begin(), reads.end());
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::string num(int64_t value) { return std::to_string(value); }

// w × h above `limit`, without wrapping (both are positive here).
bool product_above(int64_t w, int64_t h, int64_t limit) { return w > limit / h || w * h > limit; }

// For runs whose result is a file: whatever ffmpeg prints is captured up to the cap and dropped,
// and only success or the error is passed on.
Status run_ffmpeg_status(AppState& state, const std::vector<std::string>& args, int deadline_seconds) {
  auto ran = run_ffmpeg(state, args, deadline_seconds, kCommandOutputCap);
  if (!ran) return std::move(ran).error();
  return {};
}

// The resize filter: a long edge, a percentage or fixed dimensions.
Result<std::string> resize_filter(const ImageSize& size, const Json& options) {
  // "size" has three meanings by mode: the long edge in pixels, the width in pixels, or a
  // percentage. The unrounded value is kept for the ratios below, so rounding happens once per
  // side.
  auto edge = read_number_option(options, "size", 1024, 1, 32768);
  if (!edge) return std::move(edge).error();
  auto mode = read_text_option(options, "mode", "edge", {"edge", "dimensions", "percent"});
  if (!mode) return std::move(mode).error();
  const double w = static_cast<double>(size.width);
  const double h = static_cast<double>(size.height);
  const int64_t s = round_length(*edge);
  int64_t width = s;
  int64_t height = s;
  if (*mode == "edge") {
    // Only the shorter side is computed; a square keeps `s` for both. 4000 × 3000 at 1024 gives
    // 1024 × 768. A very thin 10000 × 3 would round to height 0, which ffmpeg's scale reads as
    // "keep the input height", hence the minimum of 1.
    if (size.width < size.height) width = std::max<int64_t>(1, round_length(*edge * w / h));
    if (size.width > size.height) height = std::max<int64_t>(1, round_length(*edge * h / w));
  } else if (*mode == "dimensions") {
    auto given = read_number_option(options, "height", 768, 1, 32768);
    if (!given) return std::move(given).error();
    // The two dimensions are independent, so this mode may change the picture's proportions.
    height = round_length(*given);
  } else {
    // 50 turns 4000 × 3000 into 2000 × 1500. The option's range also admits 32768 percent, so the
    // check below is what limits the result in this mode.
    width = std::max<int64_t>(1, round_length(*edge * w / 100));
    height = std::max<int64_t>(1, round_length(*edge * h / 100));
  }
  // Both sides are at least 1 here, as product_above needs for its division.
  if (height > kMaxSide || width > kMaxSide || product_above(width, height, kMaxPixels))
    return UserError("输出尺寸超过安全上限");
  return "scale=" + num(width) + ":" + num(height) + ":flags=lanczos";
}

// The crop tool's chain: crop, then rotation, then mirror.
Result<std::vector<std::string>> crop_chain(const ImageSize& size, const Json& options) {
  // Only the centre road is geometry; a subject crop never reaches here.
  const Json& focus = json_member(options, "focus");
  // A missing or non-string focus counts as the centre.
  if (focus.is_string() && focus != "centre") return UserError(kSubjectCropUnsupported);
  auto crop = read_text_option(options, "crop", "none", {"none", "wide", "square", "portrait", "custom"});
  if (!crop) return std::move(crop).error();
  auto rotate = read_text_option(options, "rotate", "0", {"0", "90", "180", "270"});
  if (!rotate) return std::move(rotate).error();
  auto flip = read_text_option(options, "flip", "none", {"none", "horizontal", "vertical"});
  if (!flip) return std::move(flip).error();

  const int64_t w = size.width;
  const int64_t h = size.height;
  std::vector<std::string> chain;
  // exact=1 stops ffmpeg from moving the crop to suit subsampled chroma, so the rectangle is cut
  // precisely where it was computed.
  auto push_crop = [&](int64_t cw, int64_t ch, int64_t x, int64_t y) {
    chain.push_back("crop=" + num(cw) + ":" + num(ch) + ":" + num(x) + ":" + num(y) + ":exact=1");
  };
  if (*crop == "custom") {
    // The origin may be at most the last column or row, so at least one pixel remains. The ranges
    // for width and height are then taken from the rounded origin, which keeps the rectangle
    // inside the picture: with w = 1000 and x = 200, width defaults to 800 and may not exceed it.
    auto x = read_number_option(options, "x", 0, 0, static_cast<double>(w - 1));
    if (!x) return std::move(x).error();
    auto y = read_number_option(options, "y", 0, 0, static_cast<double>(h - 1));
    if (!y) return std::move(y).error();
    const int64_t left = round_length(*x);
    const int64_t top = round_length(*y);
    auto cw = read_number_option(options, "width", static_cast<double>(w - left), 1, static_cast<double>(w - left));
    if (!cw) return std::move(cw).error();
    auto ch = read_number_option(options, "height", static_cast<double>(h - top), 1, static_cast<double>(h - top));
    if (!ch) return std::move(ch).error();
    push_crop(round_length(*cw), round_length(*ch), left, top);
  } else if (*crop != "none") {
    const double ratio = *crop == "wide" ? 16.0 / 9.0 : *crop == "square" ? 1.0 : 0.75;
    // Finds the largest centred box of the wanted ratio by letting one side stay full. For 4000 ×
    // 3000 and "wide", the width is min(4000, 5333) = 4000 and the height min(3000, 2250) = 2250,
    // placed at y = 375. "square" gives 3000 × 3000 at x = 500.
    const int64_t cw = std::max<int64_t>(1, std::min(w, round_length(static_cast<double>(h) * ratio)));
    const int64_t ch = std::max<int64_t>(1, std::min(h, round_length(static_cast<double>(w) / ratio)));
    push_crop(cw, ch, (w - cw) / 2, (h - ch) / 2);
  }
  // The crop is already in the chain, so its coordinates refer to the picture before turning,
  // while the mirror below acts on the turned one. Reordering these steps changes the result.
  if (*rotate == "90") chain.push_back("transpose=clock");
  if (*rotate == "270") chain.push_back("transpose=cclock");
  // A half turn equals mirroring both ways.
  if (*rotate == "180") chain.insert(chain.end(), {"hflip", "vflip"});
  if (*flip == "horizontal") chain.push_back("hflip");
  if (*flip == "vertical") chain.push_back("vflip");
  // With every option at its default the chain is empty, and transform_image then leaves out the
  // filter argument.
  return chain;
}

// ---------------------------------------------------------------------------
// Palette

struct Bucket {
  // Sums of the full 8-bit channels, so that a colour comes out as the real average and not as the
  // corner of its bucket.
  uint64_t red = 0;
  uint64_t green = 0;
  uint64_t blue = 0;
  uint64_t count = 0;
};

struct Colour {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

// Up to 8 colours: the averages of the fullest 12-bit buckets of the
// opaque pixels, equal counts in key order.
std::vector<Colour> dominant_colours(std::string_view rgba) {
  // The map's sorted keys supply the order that the stable sort later keeps for equal counts,
  // making the result repeatable.
  std::map<uint32_t, Bucket> buckets;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const auto r = static_cast<uint8_t>(rgba[i]);
    const auto g = static_cast<uint8_t>(rgba[i + 1]);
    const auto b = static_cast<uint8_t>(rgba[i + 2]);
    // Pixels less than half opaque do not count; a wholly transparent sample therefore yields no
    // colours.
    if (static_cast<uint8_t>(rgba[i + 3]) < 128) continue;
    // The top four bits of each channel form the key: (255, 128, 16) becomes 0xF81. Shades that
    // differ only in the low bits share a bucket.
    Bucket& bucket = buckets[static_cast<uint32_t>((r >> 4) << 8 | (g >> 4) << 4 | (b >> 4))];
    bucket.red += r;
    bucket.green += g;
    bucket.blue += b;
    ++bucket.count;
  }
  std::vector<Bucket> ordered;
  for (const auto& [key, bucket] : buckets) ordered.push_back(bucket);
  std::stable_sort(ordered.begin(), ordered.end(), [](const Bucket& a, const Bucket& b) { return a.count > b.count; });
  std::vector<Colour> colours;
  for (size_t i = 0; i < ordered.size() && i < 8; ++i) {
    const Bucket& bucket = ordered[i];
    // The count is at least 1, since a bucket is created only when a pixel is added to it. The
    // division rounds down.
    colours.push_back({static_cast<uint8_t>(bucket.red / bucket.count),
                       static_cast<uint8_t>(bucket.green / bucket.count),
                       static_cast<uint8_t>(bucket.blue / bucket.count)});
  }
  return colours;
}

// High byte first, because the swatch file is big-endian whatever the machine's own order.
void put_u16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

void put_u32(std::string& out, uint32_t value) {
  put_u16(out, static_cast<uint16_t>(value >> 16));
  put_u16(out, static_cast<uint16_t>(value & 0xFFFF));
}

// Writes the float's bit pattern unchanged, through the same byte order as the integers.
void put_f32(std::string& out, float value) { put_u32(out, std::bit_cast<uint32_t>(value)); }

// An Adobe swatch exchange file: one colour entry a colour, named
// "Color 1" …, with RGB channels as single-precision fractions.
std::string ase_bytes(const std::vector<Colour>& colours) {
  std::string out = "ASEF";
  put_u16(out, 1);
  put_u16(out, 0);
  put_u32(out, static_cast<uint32_t>(colours.size()));
  for (size_t k = 0; k < colours.size(); ++k) {
    const std::string name = "Color " + std::to_string(k + 1);  // ASCII, one UTF-16 unit a byte
    // The length counts the closing zero as well: "Color 1" has 7 characters and 8 units.
    const auto units = static_cast<uint16_t>(name.size() + 1);
    put_u16(out, 0x0001);
    // The block length covers what follows it: the name length, the name, the 4-byte colour model,
    // three 4-byte floats and the 2-byte type. For "Color 1" that is 2 + 16 + 4 + 12 + 2 = 36. A
    // wrong sum would make readers lose the start of the next entry.
    put_u32(out, 2u + 2u * units + 4u + 12u + 2u);
    put_u16(out, units);
    for (const char c : name) put_u16(out, static_cast<uint16_t>(static_cast<unsigned char>(c)));
    put_u16(out, 0);
    out += "RGB ";
    for (const uint8_t channel : {colours[k].r, colours[k].g, colours[k].b})
      put_f32(out, static_cast<float>(channel) / 255.0f);
    put_u16(out, 2);
  }
  return out;
}

std::string hex_value(const Colour& c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "#";
  // The high half of each channel comes first, so (255, 128, 16) gives "#FF8010".
  for (const uint8_t channel : {c.r, c.g, c.b}) {
    text += kDigits[channel >> 4];
    text += kDigits[channel & 0xF];
  }
  return text;
}

std::string gpl_text(const std::vector<Colour>& colours) {
  std::string text = "GIMP Palette\nName: ToviDesign\nColumns: 8\n# Local image colors\n";
  // num prints the channels as numbers; appended directly, a uint8_t would go in as a raw
  // character.
  for (const Colour& c : colours) text += num(c.r) + " " + num(c.g) + " " + num(c.b) + "\t" + hex_value(c) + "\n";
  return text;
}

}  // namespace

Result<ImageSize> probe_stream_size(AppState& state, const fs::path& image, const char* no_width,
                                    const char* no_height) {
  // ffprobe presents a still picture as a video stream, so v:0 selects the image.
  std::vector<std::string> args = {"-v",  "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                   "-of", "json"};
  const auto reads = media_input_args(image);
  args.insert(args.end(), reads.begin(), reads.end());
  auto out = run_tool_process(resolve_tool(state, "ffprobe"), args, 15, kCommandOutputCap);
  if (!out) return std::move(out).error();
  auto doc = parse_json(*out);
  if (!doc) return std::move(doc).error();
  const Json& streams = json_member(*doc, "streams");
  // An absent or empty stream list becomes a null value, which avoids indexing into an empty
  // array.
  const Json first = streams.is_array() && !streams.empty() ? streams[0] : Json();
  const auto width = json_int(json_member(first, "width"));
  if (!width) return UserError(no_width);
  const auto height = json_int(json_member(first, "height"));
  if (!height) return UserError(no_height);
  return ImageSize{*width, *height};
}

Result<ImageSize> probe_image_size(AppState& state, const fs::path& image) {
  auto size = probe_stream_size(state, image, "无法读取图片宽度", "无法读取图片高度");
  if (!size) return size;
  // The sides are tested first because product_above divides by the height.
  if (size->width < 1 || size->height < 1 || product_above(size->width, size->height, kMaxPixels))
    return UserError("图片尺寸超过 8000 万像素上限");
  return size;
}

Status transform_image(AppState& state, const std::string& operation, const fs::path& input, const fs::path& output,
                       const Json& options) {
  // The measured size is the base for both the scale and the crop geometry, so it has to come
  // before the options are read.
  auto size = probe_image_size(state, input);
  if (!size) return std::move(size).error();
  std::vector<std::string> chain;
  if (operation == "resize") {
    auto scale = resize_filter(*size, options);
    if (!scale) return std::move(scale).error();
    chain.push_back(std::move(scale).value());
  } else {
    auto edits = crop_chain(*size, options);
    if (!edits) return std::move(edits).error();
    chain = std::move(edits).value();
  }
  std::vector<std::string> args = ffmpeg_head();
  append_input(args, input);
  args.insert(args.end(), {"-frames:v", "1"});
  // Filters run in list order, separated by commas.
  if (!chain.empty()) args.insert(args.end(), {"-vf", join(chain, ",")});
  args.insert(args.end(), {"-c:v", "png", "-threads:v", "1", media_file_url(output)});
  return run_ffmpeg_status(state, args, 60);
}

Status encode_avif(AppState& state, const fs::path& input, const fs::path& output, const Json& options) {
  // Only the limits matter here; the size itself is not used.
  TOVI_TRY(probe_image_size(state, input));
  auto quality = read_number_option(options, "quality", 80, 1, 100);
  if (!quality) return std::move(quality).error();
  // Maps quality onto AV1's 0 to 63 scale, where lower is better: 100 gives 0, 80 gives 20 × 0.63
  // = 12.6, rounded to 13, and 1 gives 62.
  const std::string crf = num(round_length((100 - *quality) * 0.63));
  std::vector<std::string> args = ffmpeg_head();
  args.insert(args.end(), {"-filter_complex_threads", "1"});
  append_input(args, input);
  // Converting to rgba first guarantees an alpha plane, opaque when the input has none. One copy
  // becomes the yuv444p picture, converted with the bt709 matrix and tagged to match; the other is
  // reduced to its alpha. The picture must be mapped before the alpha, because the AVIF writer
  // takes the second stream as transparency, and the per-stream frame limits follow the same
  // order.
  args.insert(args.end(), {"-filter_complex",
                           "[0:v]format=rgba,split[main][alpha];[main]scale=out_color_matrix=bt709,format=yuv444p,"
                           "setparams=colorspace=bt709[m];[alpha]alphaextract,setparams=colorspace=bt709[a]",
                           "-map",
                           "[m]",
                           "-map",
                           "[a]",
                           "-c:v",
                           "libaom-av1",
                           "-cpu-used",
                           "6",
                           "-crf",
                           crf,
                           "-still-picture",
                           "1",
                           "-frames:v:0",
                           "1",
                           "-frames:v:1",
                           "1",
                           "-threads:v",
                           "2",
                           "-f",
                           "avif",
                           media_file_url(output)});
  return run_ffmpeg_status(state, args, 120);
}

Status render_collage(AppState& state, const std::vector<fs::path>& inputs, const fs::path& output,
                      const Json& options) {
  const auto n = static_cast<int64_t>(inputs.size());
  if (n < 2 || n > 64) return UserError("拼图需要2–64张图片");
  auto cell = read_number_option(options, "cell", 512, 32, 2048);
  if (!cell) return std::move(cell).error();
  auto layout = read_text_option(options, "layout", "grid", {"row", "column", "grid"});
  if (!layout) return std::move(layout).error();
  const int64_t c = round_length(*cell);
  // A grid is as near to square as the count allows: 5 images give 3 columns and, with the
  // division rounded up, 2 rows with one empty cell; 10 give 4 columns and 3 rows.
  const int64_t cols = *layout == "row"      ? n
                       : *layout == "column" ? 1
                                             : static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int64_t rows = (n + cols - 1) / cols;
  // 64 images in a row at the default cell of 512 are exactly 32768 wide and still fit. 16 images
  // in a grid at 2048 need 8192 × 8192, over 67 million pixels, and are refused.
  if (c * cols > kMaxSide || c * rows > kMaxSide || product_above(c * cols, c * rows, kMaxCollagePixels))
    return UserError("拼图超过6400万像素，请减小单格尺寸");

  std::vector<std::string> args = ffmpeg_head();
  args.insert(args.end(), {"-filter_complex_threads", "1"});
  std::vector<std::string> graph;
  std::string labels;
  std::vector<std::string> positions;
  int64_t total = 0;
  for (int64_t i = 0; i < n; ++i) {
    auto size = probe_image_size(state, inputs[static_cast<size_t>(i)]);
    if (!size) return std::move(size).error();
    total += size->width * size->height;  // each at most 80 megapixels: no overflow
    // ffmpeg reads all the sources in a single run, so their sum is limited as well as each one.
    if (total > kMaxPixels) return UserError("拼图源图合计超过8000万像素，请先缩小图片");
    // The order of the inputs gives each its ffmpeg index, which the label [i:v] in the graph
    // below depends on. Skipping an input here would shift all later ones.
    append_input(args, inputs[static_cast<size_t>(i)]);
    const std::string cs = num(c);
    // Each picture is fitted inside its cell and padded with transparency. A 1000 × 500 picture in
    // a 512 cell becomes 512 × 256 with 128 clear rows above and below. Equal cell sizes are what
    // make the fixed positions valid.
    graph.push_back("[" + num(i) + ":v]format=rgba,scale=" + cs + ":" + cs +
                    ":force_original_aspect_ratio=decrease:flags=lanczos,pad=" + cs + ":" + cs +
                    ":(ow-iw)/2:(oh-ih)/2:color=0x00000000,setsar=1[t" + num(i) + "]");
    labels += "[t" + num(i) + "]";
    // The top-left corner of the cell as x_y, filled row by row: with 3 columns of 512, image 4
    // lands at 512_512.
    positions.push_back(num((i % cols) * c) + "_" + num((i / cols) * c));
  }
  // Labels and positions are matched by order, so both lists must grow together. The fill keeps
  // unused grid cells transparent.
  graph.push_back(labels + "xstack=inputs=" + num(n) + ":layout=" + join(positions, "|") + ":fill=0x00000000[out]");
  args.insert(args.end(), {"-filter_complex", join(graph, ";"), "-map", "[out]", "-frames:v", "1", "-threads:v", "1",
                           "-c:v", "png", "-update", "1", media_file_url(output)});
  return run_ffmpeg_status(state, args, 120);
}

Result<PaletteFiles> extract_palette(AppState& state, const fs::path& input) {
  TOVI_TRY(probe_image_size(state, input));
  std::vector<std::string> args = ffmpeg_head();
  args.insert(args.end(), {"-filter_complex_threads", "1"});
  append_input(args, input);
  // The picture is squeezed to 80 × 80 regardless of its proportions, since only the share of each
  // colour matters. Area scaling averages the source pixels and so lets all of them count.
  args.insert(args.end(), {"-frames:v", "1", "-vf", "scale=80:80:flags=area,format=rgba", "-f", "rawvideo", "-pix_fmt",
                           "rgba", "pipe:1"});
  auto sample = run_ffmpeg(state, args, 45, kPaletteSampleBytes);
  if (!sample) return std::move(sample).error();
  // A short sample means that the frame is incomplete, and its colours would be misleading.
  if (sample->size() != kPaletteSampleBytes) return UserError("无法提取图片颜色");
  const std::vector<Colour> colours = dominant_colours(*sample);
  if (colours.empty()) return UserError("没有可提取的不透明像素");

  // The folder is created only after colours were found, so an unreadable or fully transparent
  // input leaves nothing behind.
  const fs::path folder = state.data_dir / "调色板";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建调色板文件夹");
  // One token names both files, so that a pair can be recognised.
  const std::string token = unique_token();
  PaletteFiles files{folder / (token + ".ase"), folder / (token + ".gpl"), "已保存 ASE 和 GPL 色板\n"};
  TOVI_TRY(write_file_atomic(files.ase, ase_bytes(colours)));
  if (auto written = write_file_atomic(files.gpl, gpl_text(colours)); !written) {
    // Without its GPL partner the ASE file is removed again, so a failed call leaves no half pair.
    // An error in the removal is ignored in favour of the write error.
    fs::remove(files.ase, ec);
    return std::move(written).error();
  }
  for (size_t i = 0; i < colours.size(); ++i) files.message += (i > 0 ? " " : "") + hex_value(colours[i]);
  return files;
}

}  // namespace tovi
