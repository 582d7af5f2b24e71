// Speech checkpoints for tests: safetensors files with a header text
// exactly as given (to write malformed ones) or built from a list of
// tensors, and the test pins of a source folder for tovi-prepare-asr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/hash.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

namespace tovi::test {

// `value` as `bytes` little-endian bytes.
inline std::string le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// A safetensors file with the header text exactly as given.
inline std::string safetensors(const std::string& header, const std::string& data) {
  return le(header.size(), 8) + header + data;
}

// One header entry; `shape` is the JSON text of the shape.
inline std::string entry(const std::string& dtype, const std::string& shape, uint64_t begin, uint64_t end) {
  return "{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" + std::to_string(begin) + "," +
         std::to_string(end) + "]}";
}

struct TensorBytes {
  std::string name;
  std::string dtype;
  std::vector<int64_t> shape;
  std::string bytes;
};

// A compact header over the tensors' bytes, laid out in list order.
inline std::string safetensors_of(const std::vector<TensorBytes>& tensors) {
  std::string header = "{", data;
  for (const TensorBytes& t : tensors) {
    std::string shape = "[";
    for (size_t i = 0; i < t.shape.size(); ++i) shape += (i ? "," : "") + std::to_string(t.shape[i]);
    shape += "]";
    if (header.size() > 1) header += ",";
    header += "\"" + t.name + "\":" + entry(t.dtype, shape, data.size(), data.size() + t.bytes.size());
    data += t.bytes;
  }
  return safetensors(header + "}", data);
}

// Test pins (TOVI_TEST_MODEL_PINS) of a source folder's three files as they are.
inline std::string pins_of(const std::filesystem::path& source) {
  Json pins = Json::object();
  for (const char* name : {"model.safetensors", "vocab.json", "merges.txt"}) {
    const std::string bytes = read_file(source / name);
    pins[name] = {{"bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}};
  }
  return Json{{"models", {{"speech", pins}}}}.dump();
}

}  // namespace tovi::test
