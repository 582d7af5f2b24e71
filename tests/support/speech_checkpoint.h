// Speech checkpoints for tests: safetensors files with a header text
// exactly as given (to write malformed ones) or built from a list of
// tensors, and the test pins of a source folder for tovi-prepare-asr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/model.h"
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

struct ModelTensor {
  std::string name;
  std::vector<int64_t> shape;
};

// Every tensor the engine's loader looks up, with its shape, for a
// configuration.
inline std::vector<ModelTensor> model_tensors(const asr::QwenConfig& c) {
  const int64_t ch = c.enc_conv_features / 16, d = c.enc_d_model, ff = c.enc_ffn_dim;
  const std::string e = "thinker.audio_tower.";
  std::vector<ModelTensor> s = {{e + "conv2d1.weight", {ch, 1, 3, 3}}, {e + "conv2d1.bias", {ch}},
                         {e + "conv2d2.weight", {ch, ch, 3, 3}}, {e + "conv2d2.bias", {ch}},
                         {e + "conv2d3.weight", {ch, ch, 3, 3}}, {e + "conv2d3.bias", {ch}},
                         {e + "conv_out.weight", {d, c.enc_conv_features}}};
  for (int n = 0; n < c.enc_layers; ++n) {
    const std::string l = e + "layers." + std::to_string(n) + ".";
    for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      s.push_back({l + "self_attn." + p + ".weight", {d, d}});
      s.push_back({l + "self_attn." + p + ".bias", {d}});
    }
    for (const char* p : {"self_attn_layer_norm", "final_layer_norm"}) {
      s.push_back({l + p + ".weight", {d}});
      s.push_back({l + p + ".bias", {d}});
    }
    s.push_back({l + "fc1.weight", {ff, d}});
    s.push_back({l + "fc1.bias", {ff}});
    s.push_back({l + "fc2.weight", {d, ff}});
    s.push_back({l + "fc2.bias", {d}});
  }
  s.push_back({e + "ln_post.weight", {d}});
  s.push_back({e + "ln_post.bias", {d}});
  s.push_back({e + "proj1.weight", {d, d}});
  s.push_back({e + "proj1.bias", {d}});
  s.push_back({e + "proj2.weight", {c.enc_output_dim, d}});
  s.push_back({e + "proj2.bias", {c.enc_output_dim}});
  const int64_t h = c.dec_hidden, q = int64_t{c.dec_heads} * c.dec_head_dim, kv = int64_t{c.dec_kv_heads} * c.dec_head_dim,
                inter = c.dec_intermediate;
  s.push_back({"thinker.model.embed_tokens.weight", {c.vocab_size, h}});
  for (int n = 0; n < c.dec_layers; ++n) {
    const std::string l = "thinker.model.layers." + std::to_string(n) + ".";
    s.push_back({l + "self_attn.q_proj.weight", {q, h}});
    s.push_back({l + "self_attn.k_proj.weight", {kv, h}});
    s.push_back({l + "self_attn.v_proj.weight", {kv, h}});
    s.push_back({l + "self_attn.o_proj.weight", {h, q}});
    s.push_back({l + "self_attn.q_norm.weight", {c.dec_head_dim}});
    s.push_back({l + "self_attn.k_norm.weight", {c.dec_head_dim}});
    s.push_back({l + "input_layernorm.weight", {h}});
    s.push_back({l + "post_attention_layernorm.weight", {h}});
    s.push_back({l + "mlp.gate_proj.weight", {inter, h}});
    s.push_back({l + "mlp.up_proj.weight", {inter, h}});
    s.push_back({l + "mlp.down_proj.weight", {h, inter}});
  }
  s.push_back({"thinker.model.norm.weight", {h}});
  return s;
}

inline int64_t elements(const ModelTensor& s) {
  int64_t n = 1;
  for (int64_t d : s.shape) n *= d;
  return n;
}

// The compact header of a model holding `tensors` as BF16, laid out in list
// order, with each tensor's offset in the data region.
struct ModelLayout {
  std::string header;
  std::map<std::string, uint64_t> offsets;
  uint64_t data_bytes = 0;
};

inline ModelLayout model_layout(const std::vector<ModelTensor>& tensors) {
  ModelLayout layout;
  layout.header = "{";
  for (const ModelTensor& t : tensors) {
    std::string shape = "[";
    for (size_t i = 0; i < t.shape.size(); ++i) shape += (i ? "," : "") + std::to_string(t.shape[i]);
    const uint64_t bytes = static_cast<uint64_t>(elements(t)) * 2;
    if (layout.header.size() > 1) layout.header += ",";
    layout.header += "\"" + t.name + "\":" + entry("BF16", shape + "]", layout.data_bytes, layout.data_bytes + bytes);
    layout.offsets[t.name] = layout.data_bytes;
    layout.data_bytes += bytes;
  }
  layout.header += "}";
  return layout;
}

}  // namespace tovi::test
