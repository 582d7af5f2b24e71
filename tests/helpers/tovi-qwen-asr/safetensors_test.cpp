// The engine's safetensors reader on files crafted here (every header limit
// and refusal), on shard folders, and on the real output of
// tovi-prepare-asr, read back tensor for tensor.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/safetensors.h"
#include "shared/json.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;
using namespace tovi::asr;

// The program that writes the models this reader has to open. It must be built before the last
// test here can run.
const std::string kPrepareAsr = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-prepare-asr";

// Each call overwrites the same file, so a result from an earlier call must be let go before its
// data is replaced. The callers do this by keeping one file open at a time.
std::unique_ptr<SafetensorsFile> open_bytes(const TempDir& dir, const std::string& bytes) {
  const fs::path path = dir / "one.safetensors";
  write_file(path, bytes);
  return safetensors_open_file(path.string());
}

// One header member without the outer braces, so that cases can join it to others or leave a brace
// out. It describes a single BF16 value, which is why the data beside it is "ab".
std::string two_bytes_tensor(const std::string& name = "t") { return "\"" + name + "\":" + entry("BF16", "[1]", 0, 2); }

TEST(QwenSafetensorsTest, HeaderLimitsAndRefusals) {
  TempDir dir;
  std::string exact = "{" + two_bytes_tensor() + "}";
  // Trailing spaces count towards the header length, so they fill it to exactly 4,000,000 bytes
  // without changing its meaning.
  exact.append(4000000 - exact.size(), ' ');
  std::string nine_dims = "[1,1,1,1,1,1,1,1,1]";
  std::string key255(255, 'k'), key256(256, 'k');
  // Makes n tensors of two bytes each, named t0, t1 and so on, with their data one after another.
  auto many = [](int n) {
    std::vector<TensorBytes> tensors;
    for (int i = 0; i < n; ++i) tensors.push_back({"t" + std::to_string(i), "BF16", {1}, "ab"});
    return safetensors_of(tensors);
  };
  struct Case {
    // Names the case in a failure message, since the bytes themselves would be unreadable there.
    const char* what;
    std::string bytes;
    bool opens;
  };
  // Most limits come in pairs, the last value accepted and the first refused: 8 and 9 dimensions,
  // 1024 and 1025 tensors, keys of 255 and 256 bytes. Cases with a false length build it with le,
  // while safetensors() writes the true one. Some cases break a single rule: "past the data" has 4
  // bytes for a shape of [2], which agree, but they run from 2 to 6 in 4 bytes of data. "Size
  // against shape" lies within the data, but [3] needs 6 bytes and gets 4.
  const Case cases[] = {
      {"7 bytes", std::string(7, '\0'), false},
      {"header length 0", le(0, 8) + "{}", false},
      {"header of exactly 4,000,000 bytes", safetensors(exact, "ab"), true},
      {"header length 4,000,001", le(4000001, 8) + std::string(4000001, ' '), false},
      {"header longer than the file", le(100, 8) + "{" + two_bytes_tensor() + "}", false},
      {"shape [2,0]", safetensors("{\"t\":" + entry("BF16", "[2,0]", 0, 0) + "}", ""), false},
      {"eight dimensions", safetensors("{\"t\":" + entry("BF16", "[1,1,1,1,1,1,1,1]", 0, 2) + "}", "ab"), true},
      {"nine dimensions", safetensors("{\"t\":" + entry("BF16", nine_dims, 0, 2) + "}", "ab"), false},
      {"F64", safetensors("{\"t\":" + entry("F64", "[1]", 0, 8) + "}", std::string(8, 'x')), false},
      {"U32", safetensors("{\"t\":" + entry("U32", "[1]", 0, 4) + "}", "abcd"), false},
      {"end below begin", safetensors("{\"t\":" + entry("BF16", "[1]", 4, 2) + "}", "abcd"), false},
      {"size against shape", safetensors("{\"t\":" + entry("BF16", "[3]", 0, 4) + "}", "abcd"), false},
      {"past the data", safetensors("{\"t\":" + entry("BF16", "[2]", 2, 6) + "}", "abcd"), false},
      {"offset above 2^63-1",
       safetensors(
           "{\"t\":{\"dtype\":\"BF16\",\"shape\":[1],\"data_offsets\":[9223372036854775808,9223372036854775810]}}",
           "ab"),
       false},
      {"1024 tensors", many(1024), true},
      {"1025 tensors", many(1025), false},
      {"padded with spaces", safetensors("{" + two_bytes_tensor() + "}  \t ", "ab"), true},
      {"followed by another byte", safetensors("{" + two_bytes_tensor() + "} x", "ab"), false},
      {"nested metadata",
       safetensors("{\"__metadata__\":{\"a\":{\"b\":{}},\"c\":\"x\"}," + two_bytes_tensor() + "}", "ab"), true},
      // Braces count inside strings too.
      {"brace inside a metadata string",
       safetensors("{\"__metadata__\":{\"a\":\"}\"}," + two_bytes_tensor() + "}", "ab"), false},
      {"string metadata", safetensors("{\"__metadata__\":\"x\"," + two_bytes_tensor() + "}", "ab"), false},
      {"only metadata", safetensors("{\"__metadata__\":{}}", ""), false},
      {"unknown keys skipped",
       safetensors("{\"t\":{\"note\":\"a,}\\\"b\",\"list\":[1,[2]],\"obj\":{\"x\":{}},\"flag\":true,\"dtype\":\"BF16\","
                   "\"shape\":[ 1 ],\"data_offsets\":[ 0 , 2 ]}}",
                   "ab"),
       true},
      {"repeated dtype",
       safetensors("{\"t\":{\"dtype\":\"BF16\",\"dtype\":\"BF16\",\"shape\":[1],\"data_offsets\":[0,2]}}", "ab"),
       false},
      {"no data_offsets", safetensors("{\"t\":{\"dtype\":\"BF16\",\"shape\":[1]}}", "ab"), false},
      {"signed integer", safetensors("{\"t\":" + entry("BF16", "[+1]", 0, 2) + "}", "ab"), false},
      {"key of 255 bytes", safetensors("{" + two_bytes_tensor(key255) + "}", "ab"), true},
      {"key of 256 bytes", safetensors("{" + two_bytes_tensor(key256) + "}", "ab"), false},
      {"no closing brace", safetensors("{" + two_bytes_tensor(), "ab"), false},
      {"not an object", safetensors("[" + two_bytes_tensor() + "]", "ab"), false},
  };
  for (const Case& c : cases) {
    // A refusal is a null result, not an exception. The file is closed at the end of each round,
    // before the next case overwrites it.
    const auto file = open_bytes(dir, c.bytes);
    EXPECT_EQ(file != nullptr, c.opens) << c.what;
  }
  // The 1024 tensors are all there, in header order.
  const auto file = open_bytes(dir, many(1024));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->tensors.size(), 1024u);
  EXPECT_STREQ(file->tensors[1023].name, "t1023");
  // Tensors of two bytes each put the last one at 1023 * 2 = 2046.
  EXPECT_EQ(file->tensors[1023].data_offset, 2046);
}

TEST(QwenSafetensorsTest, EntriesKeyEscapesAndData) {
  TempDir dir;
  std::string f32(8, '\0');
  const float values[2] = {1.5f, -2.0f};
  // Copies the floats as they lie in memory, which matches the file's little-endian order on the
  // platforms this runs on.
  memcpy(f32.data(), values, 8);
  // The data is 22 bytes: two floats at 0, two BF16 values at 8, the scalar at 12 and an I64 at
  // 14. The first key has the escapes for a quote, a line end and a tab, and also \x, which JSON
  // does not define.
  const std::string bytes =
      safetensors("{\"a\\\"b\\n\\t\\x\":" + entry("F32", "[2]", 0, 8) + ",\"w\":" + entry("BF16", "[2,1]", 8, 12) +
                      ",\"s\":" + entry("BF16", "[]", 12, 14) + ",\"i\":" + entry("I64", "[1]", 14, 22) + "}",
                  f32 + le(0x3F80, 2) + le(0xC040, 2) + le(0x4000, 2) + std::string(8, '\0'));
  const auto file = open_bytes(dir, bytes);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->tensors.size(), 4u);
  // The known escapes are decoded. For the unknown one the backslash is dropped and the letter
  // kept.
  EXPECT_EQ(std::string(file->tensors[0].name), "a\"b\n\tx");
  const TensorEntry& w = file->tensors[1];
  EXPECT_EQ(w.dtype, kDtypeBF16);
  EXPECT_EQ(w.ndim, 2);
  EXPECT_EQ(w.shape[0], 2);
  // Counted from the start of the data area, as in the header, and not from the start of the file.
  EXPECT_EQ(w.data_offset, 8);
  EXPECT_EQ(w.data_size, 4);

  // BF16 data in place; F32 has none.
  const uint16_t* raw = safetensors_bf16_data(file.get(), &w);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw[1], 0xC040);
  // An F32 tensor gives null and not a pointer to the wrong type, so callers must check the result
  // before using it. A null file is accepted and gives null too.
  EXPECT_EQ(safetensors_bf16_data(file.get(), &file->tensors[0]), nullptr);
  EXPECT_EQ(safetensors_bf16_data(nullptr, &w), nullptr);
  // Float copies: F32 copied, BF16 widened (3F80 is 1.0), a scalar is one value, I64 none.
  auto copy = safetensors_load_f32(file.get(), &file->tensors[0]);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy[0], 1.5f);
  EXPECT_EQ(copy[1], -2.0f);
  copy = safetensors_load_f32(file.get(), &w);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy[0], 1.0f);
  // C040 has the sign bit set, an exponent of 1 and a fraction of 0.5, so it is -(1.5 * 2) = -3.
  EXPECT_EQ(copy[1], -3.0f);
  // An empty shape means one element, so this entry has two bytes of data and must not be taken
  // for an empty tensor.
  copy = safetensors_load_f32(file.get(), &file->tensors[2]);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy[0], 2.0f);
  EXPECT_FALSE(safetensors_load_f32(file.get(), &file->tensors[3]));
}

TEST(QwenSafetensorsTest, FolderOpensOneFileOrItsSortedShards) {
  TempDir dir;
  // Each shard holds a tensor of its own and one called "shared", both with the same value. The
  // value read back thus tells which shard it came from.
  auto shard = [](const std::string& name, uint16_t value) {
    return safetensors_of({{name, "BF16", {1}, le(value, 2)}, {"shared", "BF16", {1}, le(value, 2)}});
  };
  // One model file wins over shards beside it.
  const fs::path single = dir / "single";
  fs::create_directories(single);
  write_file(single / "model.safetensors", shard("only", 1));
  write_file(single / "model-00001-of-00001.safetensors", shard("other", 2));
  auto handle = multi_safetensors_open(single.string());
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->files.size(), 1u);
  // The other shard would have this name, so null shows that it was not opened at all.
  EXPECT_EQ(multi_safetensors_find(handle.get(), "other"), nullptr);

  // Two shards: the 00001 shard first, and a name in both found in it.
  const fs::path two = dir / "two";
  fs::create_directories(two);
  // Written in reverse order, so the right order below can't simply be that of creation.
  write_file(two / "model-00002-of-00002.safetensors", shard("second", 2));
  write_file(two / "model-00001-of-00002.safetensors", shard("first", 1));
  // Not a valid file, so the open would fail if its name were taken for a shard.
  write_file(two / "notes.safetensors", "not a shard");
  handle = multi_safetensors_open(two.string());
  ASSERT_TRUE(handle);
  ASSERT_EQ(handle->files.size(), 2u);
  EXPECT_EQ(handle->files[0]->path, (two / "model-00001-of-00002.safetensors").string());
  const SafetensorsFile* holder = nullptr;
  // holder receives the file the tensor was found in. The data lookup needs that same file,
  // because an entry has only an offset into its own shard.
  const TensorEntry* t = multi_safetensors_find(handle.get(), "shared", &holder);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(holder, handle->files[0].get());
  EXPECT_EQ(*safetensors_bf16_data(holder, t), 1);
  ASSERT_NE(multi_safetensors_find(handle.get(), "second", &holder), nullptr);
  EXPECT_EQ(holder, handle->files[1].get());
  // The holder argument may be left out when only the presence of a name matters.
  EXPECT_EQ(multi_safetensors_find(handle.get(), "absent"), nullptr);

  // Nine shards: eight of them, sorted.
  const fs::path nine = dir / "nine 模型";
  fs::create_directories(nine);
  for (int i = 1; i <= 9; ++i)
    write_file(nine / ("model-0000" + std::to_string(i) + "-of-00009.safetensors"), shard("s" + std::to_string(i), 1));
  handle = multi_safetensors_open(nine.string());
  ASSERT_TRUE(handle);
  // Eight is the most that are opened, and the ninth is left out without an error. The test fixes
  // the count and the order, but not which shard is missing.
  ASSERT_EQ(handle->files.size(), 8u);
  for (size_t i = 1; i < 8; ++i) EXPECT_LT(handle->files[i - 1]->path, handle->files[i]->path);

  // The two messages: no shard at all (a corrupt model file falls through
  // to the search), and a shard that does not open.
  const fs::path none = dir / "none";
  fs::create_directories(none);
  // These 8 bytes are read as a header length far beyond the end of the file, so the open is
  // refused. The name doesn't fit the shard pattern either, which leaves nothing to open.
  write_file(none / "model.safetensors", "corrupt!");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(multi_safetensors_open(none.string()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "multi_safetensors_open: no safetensors files in " + none.string() + "\n");
  // The name fits the pattern although its number is above its total, so it is tried. One bad
  // shard makes the whole open fail, even with two good ones before it.
  write_file(two / "model-00003-of-00002.safetensors", "bad");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(multi_safetensors_open(two.string()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "multi_safetensors_open: failed to open " + (two / "model-00003-of-00002.safetensors").string() + "\n");
  // A folder that cannot be listed: none, quietly.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(multi_safetensors_open((dir / "missing").string()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(QwenSafetensorsTest, PreparedModelReadsBackTensorForTensor) {
  TempDir dir;
  const fs::path source = dir / "src";
  fs::create_directories(source);
  std::string words, conv, norm;
  // Each word differs from the one before it in its hex digits: 76543210, then 87654321. Overflow
  // just wraps, as the type is unsigned.
  for (uint32_t i = 0; i < 4 * 16; ++i) words += le(0x76543210u + i * 0x11111111u, 4);
  // 2 * 3 * 3 * 4 = 72 different values, so data read from a wrong offset could not match by
  // chance.
  for (uint16_t i = 0; i < 2 * 3 * 3 * 4; ++i) conv += le(0x3F00 + i, 2);
  for (uint16_t i = 0; i < 5; ++i) norm += le(0x4000 + i, 2);
  std::string scales, biases;
  // Four rows of two values each. The biases are the scales with the sign bit set, as BC00 is 3C00
  // plus 8000.
  for (int i = 0; i < 8; ++i) {
    scales += le(0x3C00 + i, 2);
    biases += le(0xBC00 + i, 2);
  }
  write_file(source / "model.safetensors", safetensors_of({{"m.weight", "U32", {4, 16}, words},
                                                           {"m.scales", "BF16", {4, 2}, scales},
                                                           {"m.biases", "BF16", {4, 2}, biases},
                                                           {"conv.weight", "BF16", {2, 3, 3, 4}, conv},
                                                           {"norm.weight", "BF16", {5}, norm}}));
  write_file(source / "vocab.json", "{\"a\":0}");
  write_file(source / "merges.txt", "#version: 0.2\n");
  const fs::path out = dir / "out";
  // pins_of is given the source folder, so this must come after the last file is written there.
  const ProcessResult r =
      run_process({kPrepareAsr, source.string(), out.string()}, {{"TOVI_TEST_MODEL_PINS", pins_of(source)}});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string bytes = read_file(out / "model.safetensors");
  uint64_t n = 0;
  // The header length is stored in 8 bytes with the lowest first. Going from byte 7 down to 0 puts
  // each in its place: 10 01 and six zeros, in hex, give 0x110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  // The shared JSON parser reads the same header independently, so the engine's own reader is
  // checked against a second opinion and not against itself.
  const Json header = Json::parse(bytes.substr(8, n));
  auto handle = multi_safetensors_open(out.string());
  ASSERT_TRUE(handle);
  ASSERT_EQ(handle->files.size(), 1u);
  ASSERT_EQ(handle->files[0]->tensors.size(), header.size());
  // Five tensors go in and three come out, since the weight, scales and biases of m become a
  // single BF16 matrix.
  EXPECT_EQ(header.size(), 3u);
  for (const auto& [name, spec] : header.items()) {
    const SafetensorsFile* file = nullptr;
    // Fetches the file along with the entry, because the data lookup further down needs both.
    const TensorEntry* t = multi_safetensors_find(handle.get(), name, &file);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->dtype, kDtypeBF16) << name;
    ASSERT_EQ(static_cast<size_t>(t->ndim), spec["shape"].size()) << name;
    for (int d = 0; d < t->ndim; ++d) EXPECT_EQ(t->shape[d], spec["shape"][static_cast<size_t>(d)]) << name;
    const uint64_t begin = spec["data_offsets"][0], end = spec["data_offsets"][1];
    EXPECT_EQ(t->data_offset, static_cast<int64_t>(begin));
    EXPECT_EQ(t->data_size, static_cast<int64_t>(end - begin));
    const uint16_t* data = safetensors_bf16_data(file, t);
    ASSERT_NE(data, nullptr);
    // Data starts after the 8 length bytes and the n header bytes, so begin is moved by 8 + n.
    // Comparing bytes instead of floats catches a change in any bit.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), end - begin), bytes.substr(8 + n + begin, end - begin))
        << name;
  }
  // Each row had 16 words of 32 bits, which hold 16 * 8 = 128 values of 4 bits, so the unpacked
  // matrix is 128 wide. The name has gained the "thinker." prefix that the model loader looks for.
  EXPECT_EQ(multi_safetensors_find(handle.get(), "thinker.m.weight")->shape[1], 128);
}

}  // namespace
}  // namespace tovi::test
