// The speech engine's reader of the prepared model's safetensors file (or
// up to eight "model-*.safetensors" shards). Files are mapped read-only for
// the whole run; the hand-written header reader keeps strict limits, and the
// model loader finds tensors by name and computes on the BF16 data in place.
// Nothing is written back. Failures return none; the only messages are the
// two of multi_safetensors_open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovi::asr {

enum SafetensorsDtype : int32_t {
  kDtypeF32 = 0,
  kDtypeF16 = 1,
  kDtypeBF16 = 2,
  kDtypeI32 = 3,
  kDtypeI64 = 4,
  kDtypeBool = 5,
};

constexpr int kMaxTensorsPerFile = 1024;
constexpr int kMaxShards = 8;

struct TensorEntry {
  char name[256] = {};
  int32_t dtype = -1;
  int32_t ndim = 0;
  int64_t shape[8] = {};
  int64_t data_offset = 0;  // from the start of the data region
  int64_t data_size = 0;
};

// One opened file; unmapped when destroyed.
struct SafetensorsFile {
  std::string path;
  const uint8_t* base = nullptr;
  uint64_t file_size = 0;
  uint64_t header_size = 0;
  std::string header;
  std::vector<TensorEntry> tensors;  // header order, at most 1024

  SafetensorsFile() = default;
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;
  ~SafetensorsFile();
  uint64_t data_region_size() const { return file_size - 8 - header_size; }
};

struct MultiSafetensors {
  std::vector<std::unique_ptr<SafetensorsFile>> files;  // opening order
};

std::unique_ptr<SafetensorsFile> safetensors_open_file(const std::string& path);
// "model.safetensors" of the folder, else its shards in byte order.
std::unique_ptr<MultiSafetensors> multi_safetensors_open(const std::string& folder);
// The first tensor of that name, files in order; `file` receives its file.
const TensorEntry* multi_safetensors_find(const MultiSafetensors* handle, const std::string& name,
                                          const SafetensorsFile** file = nullptr);
// The tensor's bytes inside the mapping, for BF16 tensors lying inside the
// data region; valid while the file is open.
const uint16_t* safetensors_bf16_data(const SafetensorsFile* file, const TensorEntry* tensor);
// A float copy of an F32 or widened BF16 tensor.
std::unique_ptr<float[]> safetensors_load_f32(const SafetensorsFile* file, const TensorEntry* tensor);
// Elements of a tensor (1 for rank 0), -1 when a dimension is not positive
// or the count passes 2^62 - 1.
int64_t tensor_element_count(const TensorEntry* tensor);

}  // namespace tovi::asr
