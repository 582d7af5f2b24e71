/*
 * Fills a QwenContext from a folder of model files and keeps the caller's prompt, language and
 * callback settings in it. Loading opens the folder, picks a configuration, then reads the encoder
 * and after it the decoder. Encoder weights become float copies that the context owns, while the
 * decoder's large matrices stay BF16 pointers into the mapped files, next to packed copies. The
 * handle in ctx->safetensors therefore has to live as long as those pointers are used. A failure
 * at any required weight drops the whole context and returns null.
 */
#include "helpers/tovi-qwen-asr/model.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "helpers/tovi-qwen-asr/kernels.h"

namespace tovi::asr {

// The values are positional and follow the field order of QwenConfig, so a field added or moved
// there must be added or moved here too. The encoder width is heads times head size: 14 * 64 =
// 896.
const QwenConfig kQwenConfig06B = {896,  18, 14, 64, 3584, 1024, 800,    100,   7680,
                                   1024, 28, 16, 8,  128,  3072, 151936, 1e-6f, 1000000.0f};
// Here the encoder width is 16 * 64 = 1024, and the encoder has 24 layers instead of 18, the
// difference that qwen_load tests for.
const QwenConfig kQwenConfig17B = {1024, 24, 16, 64, 4096, 2048, 800,    100,   7680,
                                   2048, 28, 16, 8,  128,  6144, 151936, 1e-6f, 1000000.0f};

namespace {

// Each name is one capital followed by small letters. qwen_set_language brings its input into that
// form before comparing, so a name spelled otherwise would never match.
const char* const kLanguages[] = {"Chinese",  "English",    "Cantonese",  "Arabic",   "German",    "French",
                                  "Spanish",  "Portuguese", "Indonesian", "Italian",  "Korean",    "Russian",
                                  "Thai",     "Vietnamese", "Japanese",   "Turkish",  "Hindi",     "Malay",
                                  "Dutch",    "Swedish",    "Danish",     "Finnish",  "Polish",    "Czech",
                                  "Filipino", "Persian",    "Greek",      "Romanian", "Hungarian", "Macedonian"};

// Finds tensors for one part of the model and prints that part's "weight
// not found" line for every name it misses.
struct WeightFinder {
  const MultiSafetensors* handle;
  const char* part;  // "encoder" or "decoder"

  // The message is printed for optional weights too, so a missing bias is reported although
  // loading goes on.
  const TensorEntry* find(const std::string& name, const SafetensorsFile** file) const {
    const TensorEntry* t = multi_safetensors_find(handle, name, file);
    if (t == nullptr) fprintf(stderr, "%s: weight not found: %s\n", part, name.c_str());
    return t;
  }

  // A float copy (F32 copied, BF16 widened) of `elements` values, or none
  // when missing, of another type or of another size.
  FloatArray floats(const std::string& name, int64_t elements) const {
    const SafetensorsFile* file = nullptr;
    const TensorEntry* t = find(name, &file);
    // Only the total number of values is compared, not the single dimensions. An invalid shape
    // counts as -1 and so never equals a wanted size.
    if (t == nullptr || tensor_element_count(t) != elements) return nullptr;
    return safetensors_load_f32(file, t);
  }

  // A float copy that must come from BF16 data.
  FloatArray bf16_floats(const std::string& name, int64_t elements) const {
    const SafetensorsFile* file = nullptr;
    const TensorEntry* t = find(name, &file);
    if (t == nullptr || tensor_element_count(t) != elements) return nullptr;
    // Null for any type other than BF16, so an F32 tensor that floats() would take is refused
    // here.
    const uint16_t* data = safetensors_bf16_data(file, t);
    if (data == nullptr) return nullptr;
    FloatArray out(new (std::nothrow) float[static_cast<size_t>(elements)]);
    if (!out) return nullptr;
    for (int64_t i = 0; i < elements; ++i) out[i] = bf16_to_float(data[i]);
    return out;
  }

  // A BF16 view into the mapping.
  const uint16_t* bf16_view(const std::string& name, int64_t elements) const {
    const SafetensorsFile* file = nullptr;
    const TensorEntry* t = find(name, &file);
    if (t == nullptr || tensor_element_count(t) != elements) return nullptr;
    // Nothing is copied: the pointer is valid only while the handle keeps the file mapped.
    return safetensors_bf16_data(file, t);
  }
};

// Keeps a required weight; false when it is missing.
bool held(FloatArray& field, FloatArray value) {
  // The field is overwritten even when the value is null, which is what the test below then
  // reports.
  field = std::move(value);
  return field != nullptr;
}

// Reads the encoder from front to back and stops at the first required weight that is missing or
// has the wrong size. Biases are optional, apart from those of the layer norms.
bool load_encoder(QwenContext& ctx) {
  const QwenConfig& c = ctx.config;
  const WeightFinder w{ctx.safetensors.get(), "encoder"};
  EncoderWeights& e = ctx.encoder;
  const std::string p = "thinker.audio_tower.";
  // The 16 is the number of frequency rows: 7680 / 16 = 480 channels. The first convolution then
  // needs 480 * 9 = 4320 values, the next two 480 * 480 * 9 = 2073600 each.
  const int64_t channels = c.enc_conv_features / 16;
  const int64_t d = c.enc_d_model;
  const int64_t ff = c.enc_ffn_dim;

  if (!held(e.conv1_w, w.floats(p + "conv2d1.weight", channels * 9)) ||
      !held(e.conv2_w, w.floats(p + "conv2d2.weight", channels * channels * 9)) ||
      !held(e.conv3_w, w.floats(p + "conv2d3.weight", channels * channels * 9)))
    return false;
  // Missing convolution biases are zero.
  for (auto [bias, name] : {std::pair{&e.conv1_b, "conv2d1.bias"}, std::pair{&e.conv2_b, "conv2d2.bias"},
                            std::pair{&e.conv3_b, "conv2d3.bias"}}) {
    *bias = w.floats(p + name, channels);
    if (!*bias) {
      // The trailing parentheses zero the array. This also replaces a bias that exists but has the
      // wrong size or type.
      bias->reset(new (std::nothrow) float[static_cast<size_t>(channels)]());
      if (!*bias) return false;
    }
  }
  if (!held(e.conv_out_w, w.bf16_floats(p + "conv_out.weight", d * c.enc_conv_features))) return false;

  // The index stays inside the fixed layers array because load_weights has already compared the
  // layer count with kMaxEncoderLayers.
  for (int n = 0; n < c.enc_layers; ++n) {
    EncoderLayer& l = e.layers[n];
    const std::string lp = "thinker.audio_tower.layers." + std::to_string(n) + ".";
    l.wq = w.bf16_floats(lp + "self_attn.q_proj.weight", d * d);
    // Each load runs only if the one before it succeeded, and the fields start out null. A null
    // l.wo at the end therefore means that one of the four failed.
    if (l.wq) l.wk = w.bf16_floats(lp + "self_attn.k_proj.weight", d * d);
    if (l.wk) l.wv = w.bf16_floats(lp + "self_attn.v_proj.weight", d * d);
    if (l.wv) l.wo = w.bf16_floats(lp + "self_attn.out_proj.weight", d * d);
    if (!l.wo) {
      fprintf(stderr, "encoder: failed to load layer %d weights\n", n);
      return false;
    }
    // These four results are not checked: a projection without a bias leaves a null pointer, and
    // code that uses the layer has to allow for it.
    l.bq = w.floats(lp + "self_attn.q_proj.bias", d);
    l.bk = w.floats(lp + "self_attn.k_proj.bias", d);
    l.bv = w.floats(lp + "self_attn.v_proj.bias", d);
    l.bo = w.floats(lp + "self_attn.out_proj.bias", d);
    if (!held(l.attn_norm_w, w.floats(lp + "self_attn_layer_norm.weight", d)) ||
        !held(l.attn_norm_b, w.floats(lp + "self_attn_layer_norm.bias", d)) ||
        !held(l.ffn_norm_w, w.floats(lp + "final_layer_norm.weight", d)) ||
        !held(l.ffn_norm_b, w.floats(lp + "final_layer_norm.bias", d)) ||
        !held(l.fc1_w, w.bf16_floats(lp + "fc1.weight", ff * d)) ||
        !held(l.fc2_w, w.bf16_floats(lp + "fc2.weight", d * ff)))
      return false;
    // Optional like the attention biases, so null is a valid outcome here.
    l.fc1_b = w.floats(lp + "fc1.bias", ff);
    l.fc2_b = w.floats(lp + "fc2.bias", d);
  }

  if (!held(e.ln_post_w, w.floats(p + "ln_post.weight", d)) || !held(e.ln_post_b, w.floats(p + "ln_post.bias", d)) ||
      !held(e.proj1_w, w.bf16_floats(p + "proj1.weight", d * d)) ||
      !held(e.proj2_w, w.bf16_floats(p + "proj2.weight", static_cast<int64_t>(c.enc_output_dim) * d)))
    return false;
  // The projection biases may also stay null without failing the load.
  e.proj1_b = w.floats(p + "proj1.bias", d);
  e.proj2_b = w.floats(p + "proj2.bias", c.enc_output_dim);
  return true;
}

// Fills decoder layer n in two passes: first the views and float norms, then the packed copies
// made from those views. The caller must have checked n against kMaxDecoderLayers.
bool load_decoder_layer(QwenContext& ctx, const WeightFinder& w, int n) {
  const QwenConfig& c = ctx.config;
  DecoderLayer& l = ctx.decoder.layers[n];
  const std::string lp = "thinker.model.layers." + std::to_string(n) + ".";
  const int64_t hidden = c.dec_hidden;
  // Queries have more heads than keys and values: with 16 and 8 heads of size 128, q_dim is 2048
  // and kv_dim is 1024.
  const int64_t q_dim = static_cast<int64_t>(c.dec_heads) * c.dec_head_dim;
  const int64_t kv_dim = static_cast<int64_t>(c.dec_kv_heads) * c.dec_head_dim;
  const int64_t inter = c.dec_intermediate;
  // All the weights are looked up before any is tested, so one run prints the name of each one
  // missing from the layer.
  l.wq = w.bf16_view(lp + "self_attn.q_proj.weight", q_dim * hidden);
  l.wk = w.bf16_view(lp + "self_attn.k_proj.weight", kv_dim * hidden);
  l.wv = w.bf16_view(lp + "self_attn.v_proj.weight", kv_dim * hidden);
  l.wo = w.bf16_view(lp + "self_attn.o_proj.weight", hidden * q_dim);
  l.q_norm = w.floats(lp + "self_attn.q_norm.weight", c.dec_head_dim);
  l.k_norm = w.floats(lp + "self_attn.k_norm.weight", c.dec_head_dim);
  l.input_norm = w.floats(lp + "input_layernorm.weight", hidden);
  l.post_attn_norm = w.floats(lp + "post_attention_layernorm.weight", hidden);
  // Gate and up have the same shape, inter rows by hidden columns. The packing below needs that,
  // since it weaves their rows into the single matrix gate_up_packed.
  l.gate = w.bf16_view(lp + "mlp.gate_proj.weight", inter * hidden);
  l.up = w.bf16_view(lp + "mlp.up_proj.weight", inter * hidden);
  l.down = w.bf16_view(lp + "mlp.down_proj.weight", hidden * inter);
  if (!l.wq || !l.wk || !l.wv || !l.wo || !l.q_norm || !l.k_norm || !l.input_norm || !l.post_attn_norm || !l.gate ||
      !l.up || !l.down) {
    fprintf(stderr, "decoder: failed to load layer %d\n", n);
    return false;
  }
  // The step reads every weight once per token; packed copies let it do so
  // at the speed of memory.
  if (!pack_bf16(l.wq_packed, l.wq, static_cast<int>(q_dim), static_cast<int>(hidden)) ||
      !pack_bf16(l.wk_packed, l.wk, static_cast<int>(kv_dim), static_cast<int>(hidden)) ||
      !pack_bf16(l.wv_packed, l.wv, static_cast<int>(kv_dim), static_cast<int>(hidden)) ||
      !pack_bf16(l.wo_packed, l.wo, static_cast<int>(hidden), static_cast<int>(q_dim)) ||
      !pack_bf16(l.gate_up_packed, l.gate, static_cast<int>(inter), static_cast<int>(hidden), l.up) ||
      !pack_bf16(l.down_packed, l.down, static_cast<int>(hidden), static_cast<int>(inter))) {
    fprintf(stderr, "decoder: out of memory packing layer %d\n", n);
    return false;
  }
  return true;
}

bool load_decoder(QwenContext& ctx) {
  const QwenConfig& c = ctx.config;
  const WeightFinder w{ctx.safetensors.get(), "decoder"};
  // The same matrix turns tokens into vectors and serves as the output matrix, so it is looked up
  // once and then packed for the second use. For the smaller model it holds 151936 * 1024 =
  // 155582464 values.
  ctx.decoder.embed_tokens =
      w.bf16_view("thinker.model.embed_tokens.weight", static_cast<int64_t>(c.vocab_size) * c.dec_hidden);
  if (ctx.decoder.embed_tokens == nullptr) return false;
  if (!pack_bf16(ctx.decoder.output_packed, ctx.decoder.embed_tokens, c.vocab_size, c.dec_hidden)) {
    fprintf(stderr, "decoder: out of memory packing the output matrix\n");
    return false;
  }
  for (int n = 0; n < c.dec_layers; ++n)
    if (!load_decoder_layer(ctx, w, n)) return false;
  ctx.decoder.norm = w.floats("thinker.model.norm.weight", c.dec_hidden);
  return ctx.decoder.norm != nullptr;
}

std::unique_ptr<QwenContext> open_context(const std::string& model_dir) {
  auto ctx = std::make_unique<QwenContext>();
  // Only the remembered name is cut to 511 bytes; the folder is opened below by its full name.
  ctx->model_dir = model_dir.substr(0, 511);
  if (qwen_verbose >= 1) fprintf(stderr, "Loading model from %s\n", model_dir.c_str());
  ctx->safetensors = multi_safetensors_open(model_dir);
  if (!ctx->safetensors) {
    fprintf(stderr, "qwen_load: cannot open safetensors in %s\n", model_dir.c_str());
    return nullptr;
  }
  return ctx;
}

// Takes over the context and gives it back only when complete. On each failing path the unique_ptr
// destroys it, which frees the weights loaded so far and the file handle.
std::unique_ptr<QwenContext> load_weights(std::unique_ptr<QwenContext> ctx, const QwenConfig& config) {
  ctx->config = config;
  // Must come before the loaders, which index fixed arrays of kMaxEncoderLayers and
  // kMaxDecoderLayers entries by these counts.
  if (config.enc_layers > kMaxEncoderLayers || config.dec_layers > kMaxDecoderLayers) return nullptr;
  if (qwen_verbose >= 1) fprintf(stderr, "Loading encoder weights...\n");
  if (!load_encoder(*ctx)) {
    fprintf(stderr, "qwen_load: failed to load encoder\n");
    return nullptr;
  }
  if (qwen_verbose >= 1) fprintf(stderr, "Loading decoder weights...\n");
  if (!load_decoder(*ctx)) {
    fprintf(stderr, "qwen_load: failed to load decoder\n");
    return nullptr;
  }
  if (qwen_verbose >= 1) fprintf(stderr, "Model loaded.\n");
  return ctx;
}

}  // namespace

std::unique_ptr<QwenContext> qwen_load(const std::string& model_dir) {
  auto ctx = open_context(model_dir);
  if (!ctx) return nullptr;
  // Layers count from 0, so the smaller model ends at layer 17 and only the larger one has a layer
  // 18. The search skips WeightFinder, as a miss is a normal answer here and should print nothing.
  const bool large = multi_safetensors_find(ctx->safetensors.get(),
                                            "thinker.audio_tower.layers.18.self_attn.q_proj.weight") != nullptr;
  if (qwen_verbose >= 1) fprintf(stderr, large ? "Detected: Qwen3-ASR-1.7B\n" : "Detected: Qwen3-ASR-0.6B\n");
  return load_weights(std::move(ctx), large ? kQwenConfig17B : kQwenConfig06B);
}

// The configuration has to match the files, because each weight's size is checked against it and a
// required weight of another size fails the load.
std::unique_ptr<QwenContext> qwen_load_with_config(const std::string& model_dir, const QwenConfig& config) {
  auto ctx = open_context(model_dir);
  if (!ctx) return nullptr;
  return load_weights(std::move(ctx), config);
}

int qwen_set_prompt(QwenContext* ctx, const char* text) {
  ctx->prompt = text == nullptr ? "" : text;
  // Tokens made from the former prompt no longer fit the text, so they are marked as not ready.
  ctx->prompt_tokens_ready = false;
  return 0;
}

// Sets the language from a name in any letter case with white space around it; null or an empty
// string clears it. An unknown name, one of only white space or one over 63 bytes returns -1 and
// leaves the former language in place.
int qwen_set_language(QwenContext* ctx, const char* name) {
  if (name == nullptr || name[0] == '\0') {
    ctx->language.clear();
    ctx->prompt_tokens_ready = false;
    return 0;
  }
  std::string s = name;
  const size_t first = s.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string::npos) return -1;
  // For "  hindi " the first letter is at 2 and the last at 6, so 6 - 2 + 1 = 5 characters are
  // kept.
  s = s.substr(first, s.find_last_not_of(" \t\n\r\v\f") - first + 1);
  if (s.size() > 63) return -1;
  for (size_t i = 0; i < s.size(); ++i) {
    // toupper and tolower are undefined for negative values, which a plain char can have for bytes
    // above 127.
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    // Turns "gERMAN" into "German", the form used in kLanguages.
    s[i] = static_cast<char>(i == 0 ? toupper(ch) : tolower(ch));
  }
  for (const char* language : kLanguages) {
    if (s == language) {
      ctx->language = s;
      ctx->prompt_tokens_ready = false;
      return 0;
    }
  }
  return -1;
}

// The user pointer is stored as given and never freed here, so its owner must keep it valid for as
// long as the callback may run.
void qwen_set_token_callback(QwenContext* ctx, TokenCallback callback, void* user) {
  ctx->token_callback = callback;
  ctx->token_callback_user = user;
}

const char* qwen_supported_languages() {
  // Built on the first call and kept until the program ends, so the returned pointer stays valid
  // and callers must not free it.
  static const std::string list = [] {
    std::string out;
    for (const char* language : kLanguages) {
      if (!out.empty()) out += ',';
      out += language;
    }
    return out;
  }();
  return list.c_str();
}

}  // namespace tovi::asr
