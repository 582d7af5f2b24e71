// Built with -ffp-contract=off: the dequantisation's multiply and add must
// stay two rounded operations, or the output would differ from machine to
// machine and miss its pinned digest.
#include "helpers/tovi-prepare-asr/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/json.h"

namespace tovi {
namespace {

// Limits how much is allocated and parsed on the word of the length field alone, before anything
// else in the file has been checked.
constexpr uint64_t kMaxHeaderBytes = 4000000;
// A convolution is held in memory whole because its elements are read out of file order. Plain and
// quantised tensors are streamed in blocks and need no such limit.
constexpr uint64_t kConvolutionCap = 64ull << 20;
constexpr uint64_t kQuantParameterCap = 32ull << 20;
// Must stay a multiple of 4 so that no 32-bit word is split between two blocks. A full quantised
// block grows fourfold to 524,288 bytes, which is exactly the threshold at which Writer flushes.
constexpr size_t kQuantBlockBytes = 131072;
constexpr size_t kOutBufferBytes = 512 * 1024;

// begin and end count from the start of the data region, so a read adds 8 + header_length to reach
// the place in the file. Once parse_entry has returned an entry, begin <= end holds and the range
// length equals shape times element size.
struct TensorEntry {
  std::string dtype;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;
  uint64_t end = 0;
};

// By name in ascending byte order, which std::string's ordering is.
using SafetensorsHeader = std::map<std::string, TensorEntry>;

// True means overflow, and `out` then holds the wrapped value. The factors are passed by value, so
// callers may name the same variable as input and `out`.
bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

// Reads exactly `length` bytes at `offset`; a file that ends first is the
// conversion's "read interrupted", a failed read the system's error.
Status read_at(int fd, uint64_t offset, char* into, size_t length) {
  size_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, hence the loop. It takes its own offset and leaves
    // the descriptor's position alone, so tensors can be read in whatever order the output needs.
    const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_code_error(errno);
    }
    if (n == 0) return UserError("权重读取中断");
    done += static_cast<size_t>(n);
  }
  return {};
}

// The output, written strictly in sequence through one bounded buffer.
struct Writer {
  int fd;
  std::string buffer;
  uint64_t written = 0;

  // The caller must flush once after the last put, because whatever is still below the threshold
  // stays in the buffer. `written` grows only after a successful write.
  Status flush() {
    if (const int err = write_all(fd, buffer)) return os_code_error(err);
    written += buffer.size();
    buffer.clear();
    return {};
  }
  Status put(std::string_view bytes) {
    // Appends before testing the size, so the buffer can pass the threshold by up to one piece;
    // pieces are never split.
    buffer.append(bytes);
    return buffer.size() >= kOutBufferBytes ? flush() : Status{};
  }
  Status put_bf16(uint16_t value) {
    const char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
    return put(std::string_view(bytes, 2));
  }
};

float widen_bf16(uint16_t bits) {
  // BF16 is the upper half of a 32-bit float, so filling the lower half with zeros is exact:
  // 0x3F80 becomes 0x3F800000, which is 1.0.
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &wide, sizeof value);
  return value;
}

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// The checks of one header entry, in the order whose first failure names it.
Result<TensorEntry> parse_entry(const Json& value, uint64_t data_length) {
  TensorEntry entry;
  if (!value.is_object() || !value.contains("dtype") || !value["dtype"].is_string()) return UserError("缺少dtype");
  entry.dtype = value["dtype"].get<std::string>();
  if (!value.contains("shape") || !value["shape"].is_array()) return UserError("缺少shape");
  for (const Json& dim : value["shape"]) {
    // Refuses negative and fractional numbers. Zero passes and gives an empty tensor.
    if (!dim.is_number_unsigned()) return UserError("无效shape");
    entry.shape.push_back(dim.get<uint64_t>());
  }
  if (!value.contains("data_offsets") || !value["data_offsets"].is_array()) return UserError("缺少data_offsets");
  const Json& offsets = value["data_offsets"];
  if (offsets.size() != 2) return UserError("无效data_offsets");
  if (!offsets[0].is_number_unsigned()) return UserError("无效起始位置");
  if (!offsets[1].is_number_unsigned()) return UserError("无效结束位置");
  entry.begin = offsets[0].get<uint64_t>();
  entry.end = offsets[1].get<uint64_t>();
  // Has to come before the byte count is compared below, since end - begin would wrap around if
  // begin were larger.
  if (entry.begin > entry.end || entry.end > data_length) return UserError("权重范围越界");
  uint64_t element_bytes = 0;
  if (entry.dtype == "BF16") {
    element_bytes = 2;
  } else if (entry.dtype == "U32") {
    element_bytes = 4;
  } else {
    return UserError("不支持的dtype");
  }
  // Starting at 1 makes an empty shape a single element. A BF16 shape of [2, 3] gives 6 elements
  // and so needs a range of exactly 12 bytes.
  uint64_t elements = 1;
  for (uint64_t dim : entry.shape)
    if (mul_overflows(elements, dim, elements)) return UserError("张量尺寸溢出");
  uint64_t bytes = 0;
  if (mul_overflows(elements, element_bytes, bytes) || bytes != entry.end - entry.begin)
    return UserError("权重shape与字节范围不符");
  return entry;
}

// The tensors must cover the data region exactly: no overlap, no gap, no
// trailing bytes that no tensor declares.
Status check_tiling(const SafetensorsHeader& header, uint64_t data_length) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(header.size());
  for (const auto& [name, entry] : header) ranges.emplace_back(entry.begin, entry.end);
  // The header is ordered by name, not by position. Pairs sort by begin and then end, so an empty
  // range (4, 4) comes before (4, 10) and does not look like an overlap.
  std::sort(ranges.begin(), ranges.end());
  uint64_t cursor = 0;
  for (const auto& [begin, end] : ranges) {
    // One comparison finds both faults: after (0, 4), a begin of 3 is an overlap and a begin of 5
    // is a gap.
    if (begin != cursor) return UserError("张量重叠或未声明数据");
    cursor = end;
  }
  if (cursor != data_length) return UserError("模型尾部未声明数据");
  return {};
}

// A whole tensor held in memory, refused above `cap`.
Result<std::string> tensor_cache_guard(int source, uint64_t header_length, uint64_t begin, uint64_t end, uint64_t cap) {
  // Checked before the allocation, so an oversized tensor costs no memory.
  if (end - begin > cap) return UserError("张量缓存超出安全上限");
  std::string bytes(end - begin, '\0');
  TOVI_TRY(read_at(source, 8 + header_length + begin, bytes.data(), bytes.size()));
  return bytes;
}

// Decided by type and rank alone, not by name: any four-dimensional BF16 tensor gets its axes
// reordered.
bool is_convolution(const TensorEntry& entry) { return entry.dtype == "BF16" && entry.shape.size() == 4; }

// The output shape of one tensor: OHWI becomes OIHW, a packed matrix of
// `words` per row becomes 8 × words BF16 values per row.
Result<std::vector<uint64_t>> output_shape(const TensorEntry& entry) {
  // For example [32, 3, 3, 1] becomes [32, 1, 3, 3].
  if (is_convolution(entry))
    return std::vector<uint64_t>{entry.shape[0], entry.shape[3], entry.shape[1], entry.shape[2]};
  if (entry.dtype == "BF16") return entry.shape;
  // Only U32 gets this far, as parse_entry accepts no other type. Eight words hold the 64 values
  // that share one scale and bias, so a row length divisible by 8 keeps each group within one row.
  // [2, 16] becomes [2, 128].
  if (entry.shape.size() != 2 || entry.shape[1] % 8 != 0) return UserError("量化矩阵维数或64元素分组无效");
  uint64_t columns = 0;
  if (mul_overflows(entry.shape[1], 8, columns)) return UserError("量化矩阵溢出");
  return std::vector<uint64_t>{entry.shape[0], columns};
}

Status copy_plain(int source, uint64_t header_length, const TensorEntry& entry, Writer& out) {
  std::string block;
  for (uint64_t at = entry.begin; at < entry.end;) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kQuantBlockBytes, entry.end - at));
    block.resize(length);
    TOVI_TRY(read_at(source, 8 + header_length + at, block.data(), length));
    TOVI_TRY(out.put(block));
    at += length;
  }
  return {};
}

// Input [O, H, W, I] to output [O, I, H, W]: the channel axis moves from
// last to second place; element bytes are not changed.
Status write_convolution(int source, uint64_t header_length, const TensorEntry& entry, Writer& out) {
  auto tensor = tensor_cache_guard(source, header_length, entry.begin, entry.end, kConvolutionCap);
  TOVI_TRY(tensor);
  const uint64_t o_count = entry.shape[0], h_count = entry.shape[1], w_count = entry.shape[2], i_count = entry.shape[3];
  uint64_t bytes = o_count;
  if (mul_overflows(bytes, 2, bytes) || mul_overflows(bytes, h_count, bytes) || mul_overflows(bytes, w_count, bytes) ||
      mul_overflows(bytes, i_count, bytes))
    return UserError("卷积维数溢出");
  if (bytes != tensor->size()) return UserError("卷积张量长度无效");
  const char* in = tensor->data();
  // The loops run in output order, because Writer can only append. The input index follows [O, H,
  // W, I]: with H = 2, W = 2 and I = 3, the element o = 0, h = 1, w = 0, i = 2 is number ((0 * 2 +
  // 1) * 2 + 0) * 3 + 2 = 8, at byte 16.
  for (uint64_t o = 0; o < o_count; ++o)
    for (uint64_t i = 0; i < i_count; ++i)
      for (uint64_t h = 0; h < h_count; ++h)
        for (uint64_t w = 0; w < w_count; ++w)
          TOVI_TRY(out.put(std::string_view(in + 2 * (((o * h_count + h) * w_count + w) * i_count + i), 2)));
  return {};
}

Status write_quantised(int source, uint64_t header_length, const std::string& name, const TensorEntry& weight,
                       const SafetensorsHeader& header, Writer& out) {
  if (!ends_with(name, ".weight")) return UserError("量化权重名称无效");
  // The companions are found through the shared stem: "a.weight" needs "a.scales" and "a.biases".
  const std::string stem = name.substr(0, name.size() - std::string_view(".weight").size());
  const auto scales_entry = header.find(stem + ".scales");
  if (scales_entry == header.end()) return UserError("缺少量化scale");
  const auto biases_entry = header.find(stem + ".biases");
  if (biases_entry == header.end()) return UserError("缺少量化bias");
  const TensorEntry& s = scales_entry->second;
  const TensorEntry& b = biases_entry->second;
  const uint64_t scale_bytes = s.end - s.begin;
  uint64_t covered = 0;
  // A group is 8 words, or 32 bytes, and has one 2-byte scale, hence the factor 16. A weight of
  // 128 bytes holds 4 groups and needs 8 bytes of scales and 8 of biases.
  if (s.dtype != "BF16" || b.dtype != "BF16" || scale_bytes != b.end - b.begin ||
      mul_overflows(scale_bytes, 16, covered) || covered != weight.end - weight.begin)
    return UserError("量化参数shape不匹配");
  auto scales = tensor_cache_guard(source, header_length, s.begin, s.end, kQuantParameterCap);
  TOVI_TRY(scales);
  auto biases = tensor_cache_guard(source, header_length, b.begin, b.end, kQuantParameterCap);
  TOVI_TRY(biases);

  std::string block;
  // Counts words across the whole tensor and is not reset for each block, since scales and biases
  // are indexed from the tensor's start.
  uint64_t word_index = 0;
  for (uint64_t at = weight.begin; at < weight.end;) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kQuantBlockBytes, weight.end - at));
    if (length % 4 != 0) return UserError("量化字节不足");
    block.resize(length);
    TOVI_TRY(read_at(source, 8 + header_length + at, block.data(), length));
    // Each 4-byte word yields eight 2-byte values, 16 bytes in all.
    std::string converted(length * 4, '\0');
    for (size_t k = 0; k < length / 4; ++k, ++word_index) {
      // Word 17 belongs to group 2, whose scale and bias lie at bytes 4 and 5 of their tensors.
      const uint64_t group = word_index / 8;
      const auto word = le32_at(block, 4 * k);
      const auto scale = le16_at(*scales, 2 * group);
      const auto bias = le16_at(*biases, 2 * group);
      if (!word) return UserError("量化字节不足");
      if (!scale) return UserError("缺少scale");
      if (!bias) return UserError("缺少bias");
      uint16_t values[8];
      dequantise_word(*word, widen_bf16(*scale), widen_bf16(*bias), values);
      for (int j = 0; j < 8; ++j) {
        // Low byte first, whatever the host's byte order. Value j = 3 of word k = 1 goes to bytes
        // 22 and 23.
        converted[16 * k + 2 * j] = static_cast<char>(values[j] & 0xff);
        converted[16 * k + 2 * j + 1] = static_cast<char>(values[j] >> 8);
      }
    }
    TOVI_TRY(out.put(converted));
    at += length;
  }
  return {};
}

}  // namespace

uint16_t bf16_of(float value) {
  uint32_t x;
  std::memcpy(&x, &value, sizeof x);
  // Rounds to the nearest BF16, ties to even, by adding just under half a unit plus the lowest
  // kept bit. The tie 0x3F808000 stays at 0x3F80, while the tie 0x3F818000 moves up to 0x3F82. A
  // carry out of the fraction correctly raises the exponent.
  return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

void dequantise_word(uint32_t word, float scale, float bias, uint16_t out[8]) {
  for (int j = 0; j < 8; ++j) {
    // Codes are 4 bits wide, the lowest first. With word 0x21, scale 0.5 and bias -1, out[0] is 1
    // * 0.5 - 1 = -0.5 and out[1] is 2 * 0.5 - 1 = 0.
    const float q = static_cast<float>((word >> (4 * j)) & 15u);
    float v = q * scale;
    v = v + bias;
    out[j] = bf16_of(v);
  }
}

// Checks the source header and fixes the whole output layout before the first byte is written,
// then streams the tensors and returns the number of bytes written. A failure during streaming,
// such as a missing scale, can leave partial output behind.
Result<uint64_t> convert_checkpoint(int source, int output) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return os_code_error(errno);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  char length_bytes[8];
  if (file_size < 8) return UserError("模型清单无效");
  TOVI_TRY(read_at(source, 0, length_bytes, 8));
  const uint64_t header_length = le64_at(std::string_view(length_bytes, sizeof length_bytes), 0).value_or(0);
  // The size test above keeps file_size - 8 from wrapping around here.
  if (header_length < 1 || header_length > kMaxHeaderBytes || header_length > file_size - 8)
    return UserError("模型清单无效");
  std::string header_text(header_length, '\0');
  TOVI_TRY(read_at(source, 8, header_text.data(), header_text.size()));
  Json parsed;
  try {
    parsed = Json::parse(header_text);
  } catch (const Json::parse_error& e) {
    return UserError(e.what());
  }
  if (!parsed.is_object()) return UserError("模型清单不是对象");
  const uint64_t data_length = file_size - 8 - header_length;

  SafetensorsHeader header;
  for (const auto& [name, value] : parsed.items()) {
    // Metadata is not a tensor, and it is not carried into the output.
    if (name == "__metadata__") continue;
    auto entry = parse_entry(value, data_length);
    TOVI_TRY(entry);
    header.emplace(name, std::move(*entry));
  }
  if (header.empty()) return UserError("模型没有权重");
  TOVI_TRY(check_tiling(header, data_length));

  // The output header: every tensor but the quantisation companions, in
  // name order, laid out from offset 0 in that same order.
  std::vector<const std::pair<const std::string, TensorEntry>*> outputs;
  Json out_header = Json::object();
  uint64_t cursor = 0;
  for (const auto& tensor : header) {
    if (ends_with(tensor.first, ".scales") || ends_with(tensor.first, ".biases")) continue;
    auto shape = output_shape(tensor.second);
    TOVI_TRY(shape);
    // Every output element is BF16, hence 2 bytes to start with. A U32 matrix of [2, 16] takes 128
    // bytes in the source and, as [2, 128], 512 in the output.
    uint64_t length = 2;
    for (uint64_t dim : *shape)
      if (mul_overflows(length, dim, length)) return UserError("输出尺寸溢出");
    uint64_t end = 0;
    if (add_overflows(cursor, length, end)) return UserError("模型尺寸溢出");
    out_header["thinker." + tensor.first] =
        Json{{"data_offsets", Json::array({cursor, end})}, {"dtype", "BF16"}, {"shape", *shape}};
    cursor = end;
    // The pointers stay valid because `header` is not changed after this point.
    outputs.push_back(&tensor);
  }
  std::string header_out = out_header.dump();
  // Pads with spaces, which JSON allows at its end, so that the data starts at a multiple of 8. A
  // size of 61 gets 3 spaces; the outer remainder turns 8 into 0 when the size already fits.
  header_out.append((8 - header_out.size() % 8) % 8, ' ');

  Writer out{output, {}, 0};
  char length_out[8];
  // Little-endian, and taken after the padding, so the stored length includes the spaces.
  for (int i = 0; i < 8; ++i) length_out[i] = static_cast<char>((header_out.size() >> (8 * i)) & 0xff);
  TOVI_TRY(out.put(std::string_view(length_out, 8)));
  TOVI_TRY(out.put(header_out));
  for (const auto* tensor : outputs) {
    const auto& [name, entry] = *tensor;
    // These branches must match the cases in output_shape. The offsets are already written, so a
    // tensor that emitted another number of bytes would shift all that follow it.
    if (entry.dtype == "U32") {
      TOVI_TRY(write_quantised(source, header_length, name, entry, header, out));
    } else if (is_convolution(entry)) {
      TOVI_TRY(write_convolution(source, header_length, entry, out));
    } else {
      TOVI_TRY(copy_plain(source, header_length, entry, out));
    }
  }
  TOVI_TRY(out.flush());
  return out.written;
}

}  // namespace tovi
