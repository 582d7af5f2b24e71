/*
 * Opens safetensors files as read-only mappings and finds tensors in them by name. A file is an
 * 8-byte little-endian header length, the JSON header, then the data region, to which the tensor
 * offsets are relative. Opening parses the header into TensorEntry records and checks each against
 * the data region before the file is handed out. Lookups then return an entry with its file, and
 * the two data functions turn that pair into a BF16 pointer or a float copy. Entries and BF16
 * pointers last only as long as the handle that owns the file.
 */
#include "helpers/tovi-qwen-asr/safetensors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "shared/formats/byte_reader.h"

namespace tovi::asr {

namespace {

// Bounds the header copy and the parsing work before any byte of the header is read.
constexpr uint64_t kMaxHeader = 4000000;
// Counts the terminating NUL, which is why paths of exactly this length are refused too.
constexpr size_t kMaxPath = 4096;

// Bytes per value, or 0 for an unknown code. read_tensor already refuses unknown types, so entries
// from an opened file do not reach the 0.
int element_bytes(int32_t dtype) {
  switch (dtype) {
    case kDtypeF32:
    case kDtypeI32:
      return 4;
    case kDtypeF16:
    case kDtypeBF16:
      return 2;
    case kDtypeI64:
      return 8;
    case kDtypeBool:
      return 1;
    default:
      return 0;
  }
}

int32_t dtype_of(const std::string& text) {
  // The position in this list becomes the entry's dtype and is compared with the kDtype constants,
  // so the order here must agree with their values.
  static const char* const kNames[] = {"F32", "F16", "BF16", "I32", "I64", "BOOL"};
  for (int32_t code = 0; code < 6; ++code)
    if (text == kNames[code]) return code;
  return -1;
}

// The header reader: a cursor over the NUL-terminated header copy. It knows
// only what a safetensors header holds and refuses anything beyond its
// limits; every reader returns false on a malformed header.
struct HeaderReader {
  // Needs a NUL at the end of the text: each loop below stops there, which keeps the cursor inside
  // the copy without a length check.
  const char* p;

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (is_space(*p)) ++p;
  }
  // Commas between members count as white space, so a missing, doubled or trailing comma is
  // accepted.
  void skip_space_and_commas() {
    while (is_space(*p) || *p == ',') ++p;
  }

  // A quoted string of at most `limit` characters; "\n" and "\t" are the
  // control characters, a backslash before anything else is that character.
  bool read_string(std::string& out, size_t limit) {
    if (*p != '"') return false;
    ++p;
    out.clear();
    for (;;) {
      char c = *p;
      if (c == '\0') return false;
      ++p;
      if (c == '"') return true;
      if (c == '\\') {
        // The character after a backslash is tested for the end as well, or the cursor could step
        // over the NUL.
        c = *p;
        if (c == '\0') return false;
        ++p;
        if (c == 'n')
          c = '\n';
        else if (c == 't')
          c = '\t';
      }
      // Tested before the append, so a string of exactly `limit` characters still passes when its
      // closing quote follows.
      if (out.size() == limit) return false;
      out.push_back(c);
    }
  }

  // Leaves the cursor on the first character of the value, where the readers of values expect it.
  bool read_key(std::string& out, size_t limit) {
    if (!read_string(out, limit)) return false;
    skip_space();
    if (*p != ':') return false;
    ++p;
    skip_space();
    return true;
  }

  // Decimal digits after optional white space, at most 2^63 - 1.
  bool read_integer(int64_t& out) {
    skip_space();
    // A sign is not a digit, so negative numbers fail here and a number that was read is never
    // below zero.
    if (*p < '0' || *p > '9') return false;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      const uint64_t digit = static_cast<uint64_t>(*p - '0');
      // Refuses the digit before the multiplication could pass INT64_MAX, 9223372036854775807.
      // With value 922337203685477580, a 7 gives the limit 922337203685477580 and passes, while an
      // 8 gives 922337203685477579 and is refused.
      if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
      value = value * 10 + digit;
      ++p;
    }
    out = static_cast<int64_t>(value);
    return true;
  }

  // Skips a balanced run of `open`/`close` starting at `open`; only that
  // kind of bracket is counted (inside strings too).
  bool skip_balanced(char open, char close) {
    int depth = 0;
    // The test comes last because depth is 0 until the opening bracket is counted. For {a{b}} the
    // depth goes 1, 2, 1, 0 and the cursor ends just behind the last brace.
    do {
      if (*p == '\0') return false;
      if (*p == open)
        ++depth;
      else if (*p == close)
        --depth;
      ++p;
    } while (depth > 0);
    return true;
  }

  // Passes over the value of an unknown key. A bare value such as a number or true ends before the
  // next comma or closing brace, which is left for the caller.
  bool skip_value() {
    if (*p == '"') {
      std::string ignored;
      return read_string(ignored, SIZE_MAX);
    }
    if (*p == '[') return skip_balanced('[', ']');
    if (*p == '{') return skip_balanced('{', '}');
    while (*p != '\0' && *p != ',' && *p != '}') ++p;
    return *p != '\0';
  }

  bool read_shape(TensorEntry& t) {
    if (*p != '[') return false;
    ++p;
    t.ndim = 0;
    skip_space();
    // An empty shape keeps ndim at 0 and stands for a single value.
    if (*p == ']') {
      ++p;
      return true;
    }
    for (;;) {
      int64_t value;
      // A ninth dimension is refused before it could be written to the shape, and a dimension of 0
      // makes the header malformed.
      if (!read_integer(value) || value < 1 || t.ndim == 8) return false;
      t.shape[t.ndim++] = value;
      skip_space();
      if (*p == ']') {
        ++p;
        return true;
      }
      if (*p != ',') return false;
      ++p;
    }
  }

  bool read_offsets(TensorEntry& t) {
    if (*p != '[') return false;
    ++p;
    int64_t begin, end;
    if (!read_integer(begin)) return false;
    skip_space();
    if (*p != ',') return false;
    ++p;
    if (!read_integer(end)) return false;
    skip_space();
    if (*p != ']') return false;
    ++p;
    // Both numbers are at least 0, so with the order checked the size below cannot be negative or
    // overflow.
    if (end < begin) return false;
    t.data_offset = begin;
    t.data_size = end - begin;
    return true;
  }

  // Reads one tensor's object with its keys in any order. The three known keys must each appear
  // exactly once; others are skipped.
  bool read_tensor(TensorEntry& t) {
    if (*p != '{') return false;
    ++p;
    bool have_dtype = false, have_shape = false, have_offsets = false;
    std::string key, dtype;
    for (;;) {
      skip_space_and_commas();
      if (*p == '}') {
        ++p;
        // An unknown type was stored as -1 and fails here, which refuses the whole file.
        return have_dtype && have_shape && have_offsets && t.dtype >= 0;
      }
      if (!read_key(key, 63)) return false;
      if (key == "dtype") {
        if (have_dtype || !read_string(dtype, 31)) return false;
        t.dtype = dtype_of(dtype);
        have_dtype = true;
      } else if (key == "shape") {
        if (have_shape || !read_shape(t)) return false;
        have_shape = true;
      } else if (key == "data_offsets") {
        if (have_offsets || !read_offsets(t)) return false;
        have_offsets = true;
      } else if (!skip_value()) {
        return false;
      }
    }
  }

  // Collects the tensors in header order. The text must be one object holding at least one tensor,
  // with nothing but white space after it.
  bool read_header(std::vector<TensorEntry>& tensors) {
    skip_space();
    if (*p != '{') return false;
    ++p;
    std::string key;
    for (;;) {
      skip_space_and_commas();
      if (*p == '}') {
        ++p;
        break;
      }
      if (!read_key(key, 255)) return false;
      if (key == "__metadata__") {
        if (*p != '{' || !skip_balanced('{', '}')) return false;
        continue;
      }
      TensorEntry t;
      // The key has at most 255 characters and is copied without a NUL, so the rest of the name
      // must already be zero for later comparisons to end correctly.
      memcpy(t.name, key.data(), key.size());
      if (!read_tensor(t)) return false;
      tensors.push_back(t);
      // With the table full, the closing brace has to follow at once; a further tensor makes the
      // header malformed.
      if (tensors.size() == kMaxTensorsPerFile) {
        if (*p != '}') return false;
        ++p;
        break;
      }
    }
    skip_space();
    return *p == '\0' && !tensors.empty();
  }
};

// Checks that shape, type and offsets agree: shape [2, 3] in F32 needs 2 * 3 * 4 = 24 bytes, and
// data_size must be exactly that. Products that overflow 64 bits are refused.
bool tensor_fits(const TensorEntry& t, uint64_t data_size) {
  uint64_t count = 1;
  for (int d = 0; d < t.ndim; ++d) {
    const uint64_t dim = static_cast<uint64_t>(t.shape[d]);
    if (dim < 1 || __builtin_mul_overflow(count, dim, &count)) return false;
  }
  uint64_t bytes;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(element_bytes(t.dtype)), &bytes)) return false;
  if (bytes != static_cast<uint64_t>(t.data_size)) return false;
  const uint64_t offset = static_cast<uint64_t>(t.data_offset);
  // Comparing with the space left after the offset avoids adding offset and size, a sum that could
  // wrap around.
  return offset <= data_size && static_cast<uint64_t>(t.data_size) <= data_size - offset;
}

// Whether the tensor's bytes lie inside the file's data region.
bool inside_data(const SafetensorsFile* file, const TensorEntry* t) {
  // Negative values must go first, since the casts below would turn them into huge positive ones.
  if (t->data_offset < 0 || t->data_size < 0) return false;
  const uint64_t data = file->data_region_size();
  const uint64_t offset = static_cast<uint64_t>(t->data_offset);
  return offset <= data && static_cast<uint64_t>(t->data_size) <= data - offset;
}

}  // namespace

SafetensorsFile::~SafetensorsFile() {
  // Ends the life of each pointer handed out by safetensors_bf16_data for this file.
  if (base != nullptr) munmap(const_cast<uint8_t*>(base), file_size);
}

std::unique_ptr<SafetensorsFile> safetensors_open_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // The length field alone takes 8 bytes. This minimum also keeps the subtraction file_size - 8
  // below from wrapping.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8) {
    close(fd);
    return nullptr;
  }
  void* view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping keeps the file; the descriptor is not needed beyond this.
  close(fd);
  if (view == MAP_FAILED) return nullptr;
  // From here on the object owns the mapping, so the early returns below unmap it through the
  // destructor. That needs base and file_size to be set before the first of them.
  auto file = std::make_unique<SafetensorsFile>();
  file->path = path;
  file->base = static_cast<const uint8_t*>(view);
  file->file_size = static_cast<uint64_t>(st.st_size);
  const uint64_t n = le64_at(std::string_view(reinterpret_cast<const char*>(file->base), 8), 0).value_or(0);
  if (n < 1 || n > kMaxHeader || n > file->file_size - 8) return nullptr;
  file->header_size = n;
  // The copy provides the terminating NUL that the reader depends on and the mapping does not
  // have.
  file->header.assign(reinterpret_cast<const char*>(file->base) + 8, n);
  HeaderReader reader{file->header.c_str()};
  if (!reader.read_header(file->tensors)) return nullptr;
  // One tensor that does not fit refuses the whole file, so lookups work on checked entries.
  for (const TensorEntry& t : file->tensors)
    if (!tensor_fits(t, file->data_region_size())) return nullptr;
  return file;
}

std::unique_ptr<MultiSafetensors> multi_safetensors_open(const std::string& folder) {
  const std::string single = folder + "/model.safetensors";
  if (single.size() >= kMaxPath) return nullptr;
  auto handle = std::make_unique<MultiSafetensors>();
  // A single model.safetensors wins over shards. If it is absent or cannot be read as a valid
  // file, the search for shards follows.
  if (auto file = safetensors_open_file(single)) {
    handle->files.push_back(std::move(file));
    return handle;
  }
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return nullptr;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (names.size() == kMaxShards) break;
    const std::string name = entry->d_name;
    // Accepts names such as model-00001-of-00002.safetensors.
    if (name.size() > 255 || !name.starts_with("model-") || !name.ends_with(".safetensors")) continue;
    names.push_back(name);
  }
  closedir(dir);
  if (names.empty()) {
    fprintf(stderr, "multi_safetensors_open: no safetensors files in %s\n", folder.c_str());
    return nullptr;
  }
  // readdir promises no order. Sorting fixes the order of the files, and with it which entry is
  // found if a name occurs in two shards.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    if (path.size() >= kMaxPath) return nullptr;
    auto file = safetensors_open_file(path);
    // A model with a shard missing would be incomplete, so the shards opened so far are released
    // and nothing is returned.
    if (!file) {
      fprintf(stderr, "multi_safetensors_open: failed to open %s\n", path.c_str());
      return nullptr;
    }
    handle->files.push_back(std::move(file));
  }
  return handle;
}

// Searches file by file and returns the first entry of that name. The output `file` is written
// only on a hit, so callers should set it beforehand.
const TensorEntry* multi_safetensors_find(const MultiSafetensors* handle, const std::string& name,
                                          const SafetensorsFile** file) {
  if (handle == nullptr) return nullptr;
  for (const auto& f : handle->files) {
    for (const TensorEntry& t : f->tensors) {
      if (name == t.name) {
        if (file != nullptr) *file = f.get();
        return &t;
      }
    }
  }
  return nullptr;
}

const uint16_t* safetensors_bf16_data(const SafetensorsFile* file, const TensorEntry* tensor) {
  if (file == nullptr || tensor == nullptr || tensor->dtype != kDtypeBF16 || !inside_data(file, tensor)) return nullptr;
  // Skips the length field and the header: with a header of 1000 bytes and an offset of 64, the
  // data starts at byte 8 + 1000 + 64 = 1072.
  return reinterpret_cast<const uint16_t*>(file->base + 8 + file->header_size + tensor->data_offset);
}

// The product of the dimensions, 1 when there are none, and -1 when a dimension is below 1 or the
// product grows too large.
int64_t tensor_element_count(const TensorEntry* tensor) {
  int64_t count = 1;
  for (int d = 0; d < tensor->ndim; ++d) {
    if (tensor->shape[d] < 1 || __builtin_mul_overflow(count, tensor->shape[d], &count)) return -1;
    if (count > (int64_t{1} << 62) - 1) return -1;
  }
  return count;
}

std::unique_ptr<float[]> safetensors_load_f32(const SafetensorsFile* file, const TensorEntry* tensor) {
  if (file == nullptr || tensor == nullptr) return nullptr;
  if (tensor->dtype != kDtypeF32 && tensor->dtype != kDtypeBF16) return nullptr;
  const int64_t count = tensor_element_count(tensor);
  if (count < 0 || !inside_data(file, tensor)) return nullptr;
  if (count * element_bytes(tensor->dtype) > tensor->data_size) return nullptr;
  const uint8_t* src = file->base + 8 + file->header_size + tensor->data_offset;
  std::unique_ptr<float[]> out(new (std::nothrow) float[static_cast<size_t>(count)]);
  if (!out) return nullptr;
  if (tensor->dtype == kDtypeF32) {
    // A byte copy works whatever the alignment of the data in the file.
    memcpy(out.get(), src, static_cast<size_t>(count) * 4);
  } else {
    for (int64_t i = 0; i < count; ++i) {
      // BF16 is the upper half of an F32. The bytes 80 3F form 0x3F80, and shifted up by 16 bits
      // they give 0x3F800000, which is 1.0.
      const uint32_t bits = static_cast<uint32_t>(src[2 * i] | src[2 * i + 1] << 8) << 16;
      memcpy(&out[i], &bits, 4);
    }
  }
  return out;
}

}  // namespace tovi::asr
