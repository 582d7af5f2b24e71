// Loading the engine's model: a tiny configuration written here with every
// tensor the loader reads (float copies, BF16 views, the fused gate/up
// matrices, the "weight not found" lines and the failures), the two sizes
// told apart by one tensor, a full-size 0.6B file (sparse, so it costs no
// disk), and the setters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/model.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace tovi::test::model_test {
namespace {

namespace fs = std::filesystem;
using namespace tovi::asr;

// Encoder 8 wide with 4 convolution channels, decoder 12 wide with 20 tokens.
const QwenConfig kTiny = {8, 2, 2, 4, 16, 12, 800, 100, 64, 12, 2, 2, 1, 4, 6, 20, 1e-6f, 1000000.0f};

// ctx is empty when the load fails, while err still holds what the load wrote to standard error,
// so one value serves the tests of both outcomes.
struct Loaded {
  std::unique_ptr<QwenContext> ctx;
  std::string err;
};

Loaded load_tiny(const fs::path& folder) {
  // The capture must start before the load and be fetched right after it, since gtest allows one
  // capture of a stream at a time and the tests start their own later.
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = qwen_load_with_config(folder.string(), kTiny);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

// Compares exactly, with no tolerance, because widening BF16 to float loses nothing. The length
// comes from want, so got must hold at least that many values; a raw pointer gives no way to check
// it. A failed ASSERT here leaves this helper but not the calling test, which goes on to its next
// line.
void expect_floats(const float* got, const std::vector<float>& want, const std::string& what) {
  ASSERT_NE(got, nullptr) << what;
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << what << " " << i;
}

TEST(QwenModelTest, TinyConfigurationLoadsEveryWeight) {
  TempDir dir;
  const std::string conv1 = "thinker.audio_tower.conv2d1.weight";
  const std::string conv2_bias = "thinker.audio_tower.conv2d2.bias";
  // The third argument names the tensors left out of the file and the fourth those stored as F32
  // instead of BF16. One file thus covers a missing bias, a plain float copy and the widening of
  // the rest. The result maps each tensor name to its values as floats.
  auto values = write_model(dir / "m", model_tensors(kTiny), {conv2_bias}, {conv1});
  const Loaded l = load_tiny(dir / "m");
  ASSERT_TRUE(l.ctx) << l.err;
  // The whole log is compared, so one more missing weight would fail here. The conv2 bias line
  // must fall between the encoder and decoder headings, because it is logged while the encoder is
  // read.
  EXPECT_EQ(l.err, "Loading model from " + (dir / "m").string() +
                       "\nLoading encoder weights...\nencoder: weight not found: " + conv2_bias +
                       "\nLoading decoder weights...\nModel loaded.\n");
  const QwenContext& c = *l.ctx;
  EXPECT_EQ(c.config.enc_layers, 2);
  EXPECT_EQ(c.model_dir, (dir / "m").string());
  // Float copies: F32 as stored, BF16 widened; a missing convolution bias is zero.
  expect_floats(c.encoder.conv1_w.get(), values[conv1], "conv1");
  // The bias has one value for each of the 4 convolution channels. The loader still allocates it,
  // so code that uses the bias needs no null check.
  expect_floats(c.encoder.conv2_b.get(), std::vector<float>(4, 0.0f), "conv2 bias");
  expect_floats(c.encoder.conv_out_w.get(), values["thinker.audio_tower.conv_out.weight"], "conv_out");
  // Layer 1 is the second of two, so these lines also show that the layer number goes into the
  // tensor name; a loader that read layer 0 twice would fail.
  expect_floats(c.encoder.layers[1].wo.get(), values["thinker.audio_tower.layers.1.self_attn.out_proj.weight"], "wo");
  expect_floats(c.encoder.layers[1].fc2_b.get(), values["thinker.audio_tower.layers.1.fc2.bias"], "fc2 bias");
  expect_floats(c.encoder.proj2_w.get(), values["thinker.audio_tower.proj2.weight"], "proj2");
  expect_floats(c.decoder.layers[1].k_norm.get(), values["thinker.model.layers.1.self_attn.k_norm.weight"], "k_norm");
  expect_floats(c.decoder.norm.get(), values["thinker.model.norm.weight"], "norm");

  // BF16 views point into the mapped file.
  const SafetensorsFile* file = c.safetensors->files[0].get();
  // The bounds of the mapping, for the pointer checks below. The views are valid only as long as
  // the context keeps this file open, which l does until the test ends.
  const uint8_t* begin = file->base;
  const uint8_t* end = begin + file->file_size;
  // Views from the embedding table, the first layer and the last one. A pointer outside the
  // mapping would mean the loader had made a copy. Only the first byte of each view is checked.
  for (const uint16_t* view : {c.decoder.embed_tokens, c.decoder.layers[0].wq, c.decoder.layers[1].down}) {
    const auto* at = reinterpret_cast<const uint8_t*>(view);
    EXPECT_TRUE(at >= begin && at < end);
  }
  // Token 19, column 11 is element 19 * 12 + 11 = 239, the last of the 20 * 12 = 240 values, so
  // the view reaches to the end of the table.
  EXPECT_EQ(bf16_to_float(c.decoder.embed_tokens[19 * 12 + 11]),
            values["thinker.model.embed_tokens.weight"][19 * 12 + 11]);
  // The step's packed gate/up matrix interleaves gate and up rows; the
  // other packed copies hold their matrices as they are.
  const DecoderLayer& layer = c.decoder.layers[1];
  // Both matrices are 6 rows of 12 values, stored row by row, so row j starts at j * 12.
  const auto& gate = values["thinker.model.layers.1.mlp.gate_proj.weight"];
  const auto& up = values["thinker.model.layers.1.mlp.up_proj.weight"];
  // Six gate rows and six up rows make 12 rows in one matrix. The sizes are asserted first because
  // the loop below indexes by them.
  ASSERT_EQ(layer.gate_up_packed.rows, 2 * 6);
  ASSERT_EQ(layer.gate_up_packed.in, 12);
  for (int j = 0; j < 6; ++j)
    for (int k = 0; k < 12; ++k) {
      // Gate row j sits at row 2j and up row j at 2j + 1, so j = 5 reads rows 10 and 11. Swapping
      // the two would still give a matrix of the right size, which is why the values are compared
      // and not just the shape.
      ASSERT_EQ(bf16_to_float(packed_bf16_at(layer.gate_up_packed, 2 * j, k)), gate[j * 12 + k]) << j;
      ASSERT_EQ(bf16_to_float(packed_bf16_at(layer.gate_up_packed, 2 * j + 1, k)), up[j * 12 + k]) << j;
    }
  // Down goes the other way from gate and up: 6 values in, 12 out.
  ASSERT_EQ(layer.down_packed.rows, 12);
  ASSERT_EQ(layer.down_packed.in, 6);
  // The output matrix is the embedding table in packed form, with one row per token. The loop
  // compares raw BF16 bits, since both sides come from the same stored values.
  ASSERT_EQ(c.decoder.output_packed.rows, c.config.vocab_size);
  for (int j = 0; j < c.config.vocab_size; ++j)
    for (int k = 0; k < 12; ++k)
      ASSERT_EQ(packed_bf16_at(c.decoder.output_packed, j, k), c.decoder.embed_tokens[j * 12 + k]) << j;
  // The settings start at their defaults.
  EXPECT_EQ(c.segment_sec, 0.0f);
  EXPECT_EQ(c.search_sec, 3.0f);
  EXPECT_EQ(c.stream_max_new_tokens, 32);
  EXPECT_EQ(c.stream_rollback, 5);
  EXPECT_EQ(c.skip_silence, 0);
}

TEST(QwenModelTest, MissingOptionalWeightsAreLoggedAndRequiredOnesFail) {
  TempDir dir;
  const std::string enc = "thinker.audio_tower.";
  struct Case {
    // The one tensor left out of an otherwise complete model.
    std::string omit;
    std::string lines;  // after "Loading encoder weights...\n"
    bool loads;
  };
  // Two bias cases still load and log just the missing name. The others stop at the first missing
  // weight, so an encoder failure shows no decoder heading. Not each layer weight adds a line
  // about its layer: the k_proj case does, the final_layer_norm case goes straight to the
  // qwen_load message. The comparison is exact, so such differences are part of what is fixed
  // here.
  const Case cases[] = {
      {enc + "layers.1.fc1.bias",
       "encoder: weight not found: " + enc + "layers.1.fc1.bias\nLoading decoder weights...\nModel loaded.\n", true},
      {enc + "proj2.bias",
       "encoder: weight not found: " + enc + "proj2.bias\nLoading decoder weights...\nModel loaded.\n", true},
      {enc + "layers.0.self_attn.k_proj.weight",
       "encoder: weight not found: " + enc +
           "layers.0.self_attn.k_proj.weight\nencoder: failed to load layer 0 weights\n"
           "qwen_load: failed to load encoder\n",
       false},
      {enc + "layers.1.final_layer_norm.bias",
       "encoder: weight not found: " + enc + "layers.1.final_layer_norm.bias\nqwen_load: failed to load encoder\n",
       false},
      {enc + "ln_post.weight",
       "encoder: weight not found: " + enc + "ln_post.weight\nqwen_load: failed to load encoder\n", false},
      {"thinker.model.layers.1.mlp.up_proj.weight",
       "Loading decoder weights...\ndecoder: weight not found: thinker.model.layers.1.mlp.up_proj.weight\n"
       "decoder: failed to load layer 1\nqwen_load: failed to load decoder\n",
       false},
      {"thinker.model.norm.weight",
       "Loading decoder weights...\ndecoder: weight not found: thinker.model.norm.weight\nqwen_load: failed to load "
       "decoder\n",
       false},
      {"thinker.model.embed_tokens.weight",
       "Loading decoder weights...\ndecoder: weight not found: thinker.model.embed_tokens.weight\n"
       "qwen_load: failed to load decoder\n",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new folder for each case, named 0, 1, 2 and so on, so no file from an earlier case can be
    // picked up.
    const fs::path folder = dir / std::to_string(n++);
    write_model(folder, model_tensors(kTiny), {c.omit});
    const Loaded l = load_tiny(folder);
    EXPECT_EQ(l.ctx != nullptr, c.loads) << c.omit;
    EXPECT_EQ(l.err, "Loading model from " + folder.string() + "\nLoading encoder weights...\n" + c.lines) << c.omit;
  }
  // A weight that must be BF16 stored as F32, and a tensor of the wrong size.
  const fs::path f32 = dir / "f32";
  // conv2d1.weight loads as F32 in the test above, but conv_out.weight is refused as F32, although
  // the encoder holds it as floats too. The accepted type thus depends on the tensor.
  write_model(f32, model_tensors(kTiny), {}, {"thinker.audio_tower.conv_out.weight"});
  EXPECT_FALSE(load_tiny(f32).ctx);
  std::vector<ModelTensor> shapes = model_tensors(kTiny);
  // This matrix is 12 x 6 in the tiny configuration. With {12, 5} it has 60 values where the
  // loader needs 72.
  for (ModelTensor& s : shapes)
    if (s.name == "thinker.model.layers.0.mlp.down_proj.weight") s.shape = {12, 5};
  write_model(dir / "size", shapes);
  EXPECT_FALSE(load_tiny(dir / "size").ctx);
  // No model file at all.
  fs::create_directories(dir / "empty");
  // The log ends before the encoder heading, since nothing is read until the folder has opened.
  // The first message comes from the safetensors reader and the second from the loader.
  const Loaded none = load_tiny(dir / "empty");
  EXPECT_FALSE(none.ctx);
  EXPECT_EQ(none.err, "Loading model from " + (dir / "empty").string() +
                          "\nmulti_safetensors_open: no safetensors files in " + (dir / "empty").string() +
                          "\nqwen_load: cannot open safetensors in " + (dir / "empty").string() + "\n");
}

TEST(QwenModelTest, OneEncoderTensorTellsTheTwoSizesApart) {
  TempDir dir;
  // A tensor of encoder layer 18, counted from 0. Its presence in the file selects the 1.7B
  // configuration and its absence the 0.6B one.
  const std::string probe = "thinker.audio_tower.layers.18.self_attn.q_proj.weight";
  for (bool large : {false, true}) {
    const fs::path folder = dir / (large ? "large" : "small");
    // One BF16 value is two bytes, here "ab". The probe below has the shape {1} as well and still
    // counts, so the choice rests on the name being there and not on the shape.
    std::vector<TensorBytes> tensors = {{"thinker.audio_tower.conv2d1.weight", "BF16", {1}, "ab"}};
    if (large) tensors.push_back({probe, "BF16", {1}, "ab"});
    fs::create_directories(folder);
    write_file(folder / "model.safetensors", safetensors_of(tensors));
    testing::internal::CaptureStderr();
    // The load is meant to fail. The conv weight is present, so no "weight not found" line
    // appears; its shape {1} is what stops the encoder, after the size has been logged.
    EXPECT_FALSE(qwen_load(folder.string()));
    const std::string err = testing::internal::GetCapturedStderr();
    // The sizes differ in the conv weight's expected shape, so both stop there.
    EXPECT_EQ(err, "Loading model from " + folder.string() + "\nDetected: Qwen3-ASR-" + (large ? "1.7B" : "0.6B") +
                       "\nLoading encoder weights...\nqwen_load: failed to load encoder\n");
  }
  // Silent at verbosity 0 but for the failures.
  const int saved = qwen_verbose;
  qwen_verbose = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qwen_load((dir / "large").string()));
  qwen_verbose = saved;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qwen_load: failed to load encoder\n");
}

TEST(QwenModelTest, FullSizeSmallModelLoadsFromASparseFile) {
  TempDir dir;
  // Names and shapes only. The values come from the file built below, so no gigabyte of weights is
  // ever held by the test.
  const std::vector<ModelTensor> shapes = model_tensors(kQwenConfig06B);
  // The header over all tensors; the data is a hole (zeros) but for a few
  // values written where they show the layout.
  const ModelLayout layout = model_layout(shapes);
  const std::string& header = layout.header;
  const uint64_t data = layout.data_bytes;
  const fs::path folder = dir / "full";
  fs::create_directories(folder);
  const fs::path path = folder / "model.safetensors";
  // Writes the 8-byte header length and the header without any data. The data area is added by
  // ftruncate below.
  write_file(path, safetensors(header, ""));
  // The layout counts its offsets from the first data byte, so base has to be added to get a
  // position in the file.
  const uint64_t base = 8 + header.size();
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Growing a file this way leaves a hole that reads as zero bytes, and zero bits are 0.0 in BF16.
  // The tensors are thus complete and zero before anything is put into them.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(base + data)), 0);
  // Writes one BF16 value at an element index within a tensor, two bytes per element. The ASSERT
  // leaves only the lambda, so a failed write is recorded while the test goes on.
  auto put = [&](const std::string& name, uint64_t element, float value) {
    const uint16_t b = bf16_bits(value);
    ASSERT_EQ(pwrite(fd, &b, 2, static_cast<off_t>(base + layout.offsets.at(name) + element * 2)), 2);
  };
  const std::string l27 = "thinker.model.layers.27.mlp.";
  // Element 3071 * 1024 + 1023 = 3145727 is the last of the 3072 x 1024 matrix.
  put(l27 + "gate_proj.weight", 3071ull * 1024 + 1023, 1.5f);  // gate row 3071, last column
  put(l27 + "up_proj.weight", 5ull * 1024, -2.0f);             // up row 5, first column
  put("thinker.model.embed_tokens.weight", 151935ull * 1024 + 7, 3.0f);
  // Element 895 * 3584 + 3583 is the last of an 896 x 3584 matrix, so a transposed or short read
  // could not give 0.5 at the same index.
  put("thinker.audio_tower.layers.17.fc2.weight", 895ull * 3584 + 3583, 0.5f);
  close(fd);
  // Guards the test itself: the shapes must add up to more than 1.5 billion bytes, or this would
  // not be a full-size load.
  EXPECT_GT(data, 1500000000ull);

  testing::internal::CaptureStderr();
  auto ctx = qwen_load(folder.string());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ctx) << err;
  EXPECT_NE(err.find("Detected: Qwen3-ASR-0.6B\n"), std::string::npos);
  EXPECT_EQ(ctx->config.enc_d_model, 896);
  EXPECT_EQ(ctx->config.dec_intermediate, 3072);
  const PackedBf16& fused = ctx->decoder.layers[27].gate_up_packed;
  ASSERT_EQ(fused.rows, 2 * 3072);
  // Gate row 3071 lands in fused row 6142 and up row 5 in row 11, by the same 2j and 2j + 1 rule
  // as in the tiny model.
  EXPECT_EQ(bf16_to_float(packed_bf16_at(fused, 2 * 3071, 1023)), 1.5f);
  EXPECT_EQ(bf16_to_float(packed_bf16_at(fused, 2 * 5 + 1, 0)), -2.0f);
  EXPECT_EQ(bf16_to_float(ctx->decoder.embed_tokens[151935ull * 1024 + 7]), 3.0f);
  // The single value put into the embedding table shows up twice: in the view on the line above
  // and in the packed output copy.
  EXPECT_EQ(bf16_to_float(packed_bf16_at(ctx->decoder.output_packed, 151935, 7)), 3.0f);
  EXPECT_EQ(ctx->encoder.layers[17].fc2_w[895ull * 3584 + 3583], 0.5f);
  // Nothing was written to this element, so it shows that the hole really loads as zero and the
  // 0.5 did not land elsewhere.
  EXPECT_EQ(ctx->encoder.layers[17].fc2_w[0], 0.0f);
}

TEST(QwenModelTest, LanguageAndPromptSetters) {
  // A context without a loaded model is enough, because the setters touch only settings.
  QwenContext ctx;
  struct Case {
    const char* name;
    int result;
    std::string language;  // afterwards
  };
  // The cases share one context and run in order, so a refused name must leave the language of the
  // case before it: "klingon" keeps English. Null and "" clear the language and succeed, but a
  // string of spaces is refused. Case and surrounding blanks don't matter, and the stored name has
  // the spelling of the supported list.
  const Case cases[] = {
      {"  JAPANESE\t", 0, "Japanese"}, {" english ", 0, "English"},
      {"klingon", -1, "English"},      {"   ", -1, "English"},
      {"cantonese", 0, "Cantonese"},   {nullptr, 0, ""},
      {"MACEDONIAN", 0, "Macedonian"}, {"", 0, ""},
  };
  for (const Case& c : cases) {
    // Set again before each call, so the check below can tell whether the setter cleared it. An
    // accepted language makes the cached prompt tokens stale; a refused one changes nothing and
    // leaves them ready.
    ctx.prompt_tokens_ready = true;
    EXPECT_EQ(qwen_set_language(&ctx, c.name), c.result) << (c.name ? c.name : "null");
    EXPECT_EQ(ctx.language, c.language) << (c.name ? c.name : "null");
    EXPECT_EQ(ctx.prompt_tokens_ready, c.result != 0) << (c.name ? c.name : "null");
  }
  // Longer than 63 bytes once trimmed.
  EXPECT_EQ(qwen_set_language(&ctx, ("English" + std::string(57, 'x')).c_str()), -1);
  EXPECT_EQ(qwen_set_prompt(&ctx, "Spell ToviDesign as written."), 0);
  EXPECT_EQ(ctx.prompt, "Spell ToviDesign as written.");
  EXPECT_FALSE(ctx.prompt_tokens_ready);
  // Null clears the prompt, as it does the language.
  EXPECT_EQ(qwen_set_prompt(&ctx, nullptr), 0);
  EXPECT_EQ(ctx.prompt, "");
  // The order counts too, as this is the text that the program prints for --list-languages.
  EXPECT_STREQ(qwen_supported_languages(),
               "Chinese,English,Cantonese,Arabic,German,French,Spanish,Portuguese,Indonesian,Italian,Korean,Russian,"
               "Thai,Vietnamese,Japanese,Turkish,Hindi,Malay,Dutch,Swedish,Danish,Finnish,Polish,Czech,Filipino,"
               "Persian,Greek,Romanian,Hungarian,Macedonian");
  int calls = 0;
  // A lambda without captures converts to a plain function pointer, so the counter has to travel
  // through the user pointer. Calling the stored pair directly shows both were kept, without a
  // decoder run.
  qwen_set_token_callback(
      &ctx, [](const char*, void* user) { ++*static_cast<int*>(user); }, &calls);
  ctx.token_callback("x", ctx.token_callback_user);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovi::test::model_test
