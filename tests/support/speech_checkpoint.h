// Speech checkpoints for tests: safetensors files with a header text
// exactly as given (to write malformed ones) or built from a list of
// tensors, random models, hand-built models with a known output, WAV
// files, and the test pins of a source folder for tovi-prepare-asr.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/decoder.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/model.h"
#include "helpers/tovi-qwen-asr/transcribe.h"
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
  std::string dtype = "BF16";  // or "U32", the words of a 4-bit matrix
};

// Every tensor the engine's loader looks up, with its shape, for a
// configuration.
inline std::vector<ModelTensor> model_tensors(const asr::QwenConfig& c) {
  const int64_t ch = c.enc_conv_features / 16, d = c.enc_d_model, ff = c.enc_ffn_dim;
  const std::string e = "thinker.audio_tower.";
  std::vector<ModelTensor> s = {{e + "conv2d1.weight", {ch, 1, 3, 3}},
                                {e + "conv2d1.bias", {ch}},
                                {e + "conv2d2.weight", {ch, ch, 3, 3}},
                                {e + "conv2d2.bias", {ch}},
                                {e + "conv2d3.weight", {ch, ch, 3, 3}},
                                {e + "conv2d3.bias", {ch}},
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
  const int64_t h = c.dec_hidden, q = int64_t{c.dec_heads} * c.dec_head_dim,
                kv = int64_t{c.dec_kv_heads} * c.dec_head_dim, inter = c.dec_intermediate;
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

// The compact header of a model holding `tensors`, laid out in list order,
// with each tensor's offset in the data region.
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
    const uint64_t bytes = static_cast<uint64_t>(elements(t)) * (t.dtype == "U32" ? 4 : 2);
    if (layout.header.size() > 1) layout.header += ",";
    layout.header += "\"" + t.name + "\":" + entry(t.dtype, shape + "]", layout.data_bytes, layout.data_bytes + bytes);
    layout.offsets[t.name] = layout.data_bytes;
    layout.data_bytes += bytes;
  }
  layout.header += "}";
  return layout;
}

// The BF16 bits of a float (truncated).
inline uint16_t bf16_bits(float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  return static_cast<uint16_t>(bits >> 16);
}

// A model folder of the given tensors with random BF16 values, leaving out the
// names in `omit` and storing the names in `as_f32` as F32. Returns each
// tensor's values as floats.
inline std::map<std::string, std::vector<float>> write_model(const std::filesystem::path& folder,
                                                             std::vector<ModelTensor> shapes,
                                                             const std::set<std::string>& omit = {},
                                                             const std::set<std::string>& as_f32 = {}) {
  std::filesystem::create_directories(folder);
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0.0f, 0.5f);
  std::vector<TensorBytes> tensors;
  std::map<std::string, std::vector<float>> values;
  for (const ModelTensor& s : shapes) {
    if (omit.count(s.name)) continue;
    const bool f32 = as_f32.count(s.name) > 0;
    std::string bytes;
    std::vector<float>& v = values[s.name];
    for (int64_t i = 0; i < elements(s); ++i) {
      const uint16_t b = bf16_bits(dist(rng));
      v.push_back(asr::bf16_to_float(b));
      if (f32) {
        const float f = v.back() + 0.25f;  // not a BF16 value's widening alone
        v.back() = f;
        bytes += std::string(reinterpret_cast<const char*>(&f), 4);
      } else {
        bytes += le(b, 2);
      }
    }
    tensors.push_back({s.name, f32 ? "F32" : "BF16", s.shape, bytes});
  }
  write_file(folder / "model.safetensors", safetensors_of(tensors));
  return values;
}

// A 44-byte WAV header of a PCM data chunk of `data_size` bytes.
inline std::string wav_header(int format, int channels, int rate, int bits, uint32_t data_size) {
  const std::string fmt = le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                          le(channels * bits / 8, 2) + le(bits, 2);
  return "RIFF" + le(36 + data_size, 4) + "WAVE" + "fmt " + le(16, 4) + fmt + "data" + le(data_size, 4);
}

// 16-bit samples as little-endian bytes.
inline std::string pcm(const std::vector<int16_t>& values) {
  std::string out;
  for (int16_t v : values) out += le(static_cast<uint16_t>(v), 2);
  return out;
}

// Ids of the words the hand-built models emit.
constexpr int32_t kHello = 9707, kWorld = 1879, kLa = 1187;

// Token strings of the vocabulary (byte-level, "Ġ" a space): the emitted
// words and every single character that the language and past texts need.
inline Json chain_vocabulary() {
  Json v = Json::object();
  v["Hello"] = kHello;
  v["Ġworld"] = kWorld;
  v["Ġla"] = kLa;
  int id = 5000;
  for (const char* c : {"H", "e", "l", "o", "Ġ", "w", "r", "d", "a", "n", "g", "u", "E", "i", "s", "h"}) v[c] = id++;
  return v;
}

// One nonzero entry of an embedding table.
struct EmbeddingValue {
  int32_t token;
  int dimension;
  float value;
};

// The embedding entries that make each `from` token's greedy successor
// `to`. Tokens get their own dimension; a token's row points at itself and
// at its predecessors and is four times as long as theirs, so that from
// any token its successor scores highest (a token without one repeats
// itself).
inline std::vector<EmbeddingValue> chain_embedding(const std::vector<std::pair<int32_t, int32_t>>& links) {
  std::map<int32_t, std::vector<int32_t>> predecessors;
  std::map<int32_t, int> dimension, level;
  for (const auto& [from, to] : links) {
    predecessors[to].push_back(from);
    for (int32_t t : {from, to})
      if (!dimension.count(t)) dimension[t] = static_cast<int>(dimension.size());
  }
  std::function<int(int32_t)> level_of = [&](int32_t t) {
    if (level.count(t)) return level[t];
    int l = 0;
    for (int32_t p : predecessors[t]) l = std::max(l, level_of(p) + 1);
    return level[t] = l;
  };
  std::vector<EmbeddingValue> values;
  for (const auto& [token, dim] : dimension) {
    const float scale = std::pow(4.0f, static_cast<float>(level_of(token))) /
                        std::sqrt(static_cast<float>(1 + predecessors[token].size()));
    values.push_back({token, dim, scale});
    for (int32_t p : predecessors[token]) values.push_back({token, dimension[p], scale});
  }
  return values;
}

// The links of a chain model that answers any audio with "Hello world":
// the first token after the prompt (its line feed) leads through the
// transcript marker to the two words and the end of the turn.
inline const std::vector<std::pair<int32_t, int32_t>> kHelloWorldLinks = {{asr::kTokenLineFeed, asr::kTokenTranscript},
                                                                          {asr::kTokenTranscript, kHello},
                                                                          {kHello, kWorld},
                                                                          {kWorld, asr::kTokenEndOfTurn}};

// A model whose greedy successor of each `from` token is `to`: all layers
// zero, the final norm one, the embedding of chain_embedding.
inline void write_chain_model(const std::filesystem::path& folder, const asr::QwenConfig& c,
                              const std::vector<std::pair<int32_t, int32_t>>& links) {
  std::filesystem::create_directories(folder);
  const ModelLayout layout = model_layout(model_tensors(c));
  const std::filesystem::path path = folder / "model.safetensors";
  write_file(path, safetensors(layout.header, ""));
  const uint64_t base = 8 + layout.header.size();
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  if (ftruncate(fd, static_cast<off_t>(base + layout.data_bytes)) != 0)
    throw std::runtime_error("cannot size the model");
  auto put = [&](const std::string& name, uint64_t element, float value) {
    const uint16_t b = bf16_bits(value);
    if (pwrite(fd, &b, 2, static_cast<off_t>(base + layout.offsets.at(name) + element * 2)) != 2)
      throw std::runtime_error("cannot write the model");
  };
  for (int i = 0; i < c.dec_hidden; ++i) put("thinker.model.norm.weight", i, 1.0f);
  for (const EmbeddingValue& v : chain_embedding(links))
    put("thinker.model.embed_tokens.weight", static_cast<uint64_t>(v.token) * c.dec_hidden + v.dimension, v.value);
  close(fd);
  write_file(folder / "vocab.json", chain_vocabulary().dump());
}

// 16 kHz mono WAV of `seconds` of noise at `level` (0 gives silence), with
// silence over [quiet_from, quiet_to) samples.
inline std::string noise_wav(double seconds, double level, int64_t quiet_from = 0, int64_t quiet_to = 0,
                             int rate = 16000) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  const int64_t n = static_cast<int64_t>(seconds * rate);
  std::vector<int16_t> values(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    values[i] = i >= quiet_from && i < quiet_to ? 0 : static_cast<int16_t>(dist(rng) * level * 32767);
  const std::string data = pcm(values);
  return wav_header(1, 1, rate, 16, static_cast<uint32_t>(data.size())) + data;
}

// The lines of `text` (without their line feeds) that contain `part`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace tovi::test
