// tovi-prepare-asr as the core starts it, on small checkpoints the tests
// write and pin through TOVI_TEST_MODEL_PINS: the probe and the command
// line, the conversion's results and refusals (each with its exact line),
// the source checks, the output folder and its manifest, and a random
// checkpoint checked byte for byte against a dequantiser written apart in
// Python.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shared/hash.h"
#include "shared/json.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

const std::string kHelper = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-prepare-asr";
const std::string kUsage = "用法：tovi-prepare-asr 输入模型目录 输出目录\n";
const std::string kVocab = "{\"a\":0,\"b\":1}";
const std::string kMerges = "#version: 0.2\na b\n";

uint16_t read16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

ProcessResult prepare_asr(const std::vector<std::string>& args, const std::string& pins) {
  std::vector<std::string> argv{kHelper};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {{"TOVI_TEST_MODEL_PINS", pins}});
}

// A source folder holding `model` and the two tokenizer files, pinned as
// they are, converted into `out`.
struct Prepared {
  ProcessResult result;
  fs::path source;
  fs::path out;
};

Prepared prepare(const fs::path& root, const std::string& model) {
  Prepared p{{}, root / "src", root / "out"};
  fs::create_directories(p.source);
  write_file(p.source / "model.safetensors", model);
  write_file(p.source / "vocab.json", kVocab);
  write_file(p.source / "merges.txt", kMerges);
  p.result = prepare_asr({p.source.string(), p.out.string()}, pins_of(p.source));
  return p;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The converted model's header and data.
struct Converted {
  Json header;
  std::string header_text;
  std::string data;
};

Converted read_converted(const fs::path& file) {
  const std::string bytes = read_file(file);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(bytes[i]);
  Converted c;
  c.header_text = bytes.substr(8, n);
  c.header = Json::parse(c.header_text);
  c.data = bytes.substr(8 + n);
  return c;
}

// A quantised matrix of one row of eight words, all `word`, with its
// scale and bias.
std::string one_group(uint32_t word, uint16_t scale, uint16_t bias) {
  const std::string header = "{\"a.biases\":" + entry("BF16", "[1,1]", 0, 2) +
                             ",\"a.scales\":" + entry("BF16", "[1,1]", 2, 4) +
                             ",\"a.weight\":" + entry("U32", "[1,8]", 4, 36) + "}";
  std::string data = le(bias, 2) + le(scale, 2);
  for (int i = 0; i < 8; ++i) data += le(word, 4);
  return safetensors(header, data);
}

TEST(PrepareAsrTest, ProbeAndCommandLine) {
  const ProcessResult probe = prepare_asr({"--runtime-info"}, "");
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out,
            "{\"backend\":\"qwen-mlx4bit-to-bf16\",\"protocolVersion\":1,\"revision\":"
            "\"313d850181767edf09f00a9c289becca70e58cd0\",\"unicodePaths\":true}\n");
  EXPECT_EQ(probe.err, "");
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"--runtime-info", "x"}, {"--RUNTIME-INFO"}, {"only-one"}, {"a", "b", "c"}};
  for (const auto& args : wrong) {
    const ProcessResult r = prepare_asr(args, "");
    EXPECT_EQ(r.exit_code, 1) << args.size();
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(PrepareAsrTest, QuantisedMatrixBecomesOneBf16TensorWithAPaddedHeader) {
  TempDir dir;
  // Nibbles 0..7 from the lowest, scale 0.5, bias -1.
  const Prepared p = prepare(dir.path(), one_group(0x76543210, 0x3F00, 0xBF80));
  ASSERT_EQ(p.result.exit_code, 0) << p.result.err;
  EXPECT_EQ(p.result.err, "");
  const std::string model = read_file(p.out / "model.safetensors");
  ASSERT_EQ(model.size(), 216u);
  const Converted c = read_converted(p.out / "model.safetensors");
  EXPECT_EQ(c.header_text,
            "{\"thinker.a.weight\":{\"data_offsets\":[0,128],\"dtype\":\"BF16\",\"shape\":[1,64]}}     ");
  const uint16_t expected[8] = {0xBF80, 0xBF00, 0x0000, 0x3F00, 0x3F80, 0x3FC0, 0x4000, 0x4020};
  for (size_t k = 0; k < 64; ++k) EXPECT_EQ(read16(c.data, 2 * k), expected[k % 8]) << k;
}

TEST(PrepareAsrTest, RoundingTiesGoToTheEvenBf16) {
  TempDir dir;
  // q × 2^-8 + 1 for q = 1 and 3: exactly halfway between two BF16 values.
  const Prepared p = prepare(dir.path(), one_group(0x31, 0x3B80, 0x3F80));
  ASSERT_EQ(p.result.exit_code, 0) << p.result.err;
  const Converted c = read_converted(p.out / "model.safetensors");
  EXPECT_EQ(read16(c.data, 0), 0x3F80);  // 1 + 2^-8 rounds down to 1
  EXPECT_EQ(read16(c.data, 2), 0x3F82);  // 1 + 3 × 2^-8 rounds up to the even 1 + 2^-6
  EXPECT_EQ(read16(c.data, 4), 0x3F80);  // q = 0 gives the bias
}

TEST(PrepareAsrTest, ConvolutionsMoveTheirChannelAxisAndOtherTensorsAreCopied) {
  TempDir dir;
  // [O,H,W,I] = [2,3,3,4] whose element n holds n; a 3-D tensor; a scalar.
  std::string conv;
  for (uint16_t n = 0; n < 72; ++n) conv += le(n, 2);
  const std::string plain = "abcdefghijkl";
  const std::string header = "{\"c.weight\":" + entry("BF16", "[2,3,3,4]", 0, 144) +
                             ",\"p\":" + entry("BF16", "[2,1,3]", 144, 156) +
                             ",\"s\":" + entry("BF16", "[]", 156, 158) + "}";
  const Prepared p = prepare(dir.path(), safetensors(header, conv + plain + "zz"));
  ASSERT_EQ(p.result.exit_code, 0) << p.result.err;
  const Converted c = read_converted(p.out / "model.safetensors");
  EXPECT_EQ(c.header["thinker.c.weight"]["shape"], Json::parse("[2,4,3,3]"));
  EXPECT_EQ(c.header["thinker.p"]["shape"], Json::parse("[2,1,3]"));
  EXPECT_EQ(c.header["thinker.s"]["shape"], Json::array());
  EXPECT_EQ(c.header["thinker.p"]["data_offsets"], Json::parse("[144,156]"));
  // Output (o=1, i=3, h=0, w=2) is input (o=1, h=0, w=2, i=3).
  EXPECT_EQ(read16(c.data, 2 * (((1 * 4 + 3) * 3 + 0) * 3 + 2)), ((1 * 3 + 0) * 3 + 2) * 4 + 3);
  for (int o = 0; o < 2; ++o)
    for (int i = 0; i < 4; ++i)
      for (int h = 0; h < 3; ++h)
        for (int w = 0; w < 3; ++w)
          ASSERT_EQ(read16(c.data, 2 * (((o * 4 + i) * 3 + h) * 3 + w)), ((o * 3 + h) * 3 + w) * 4 + i);
  EXPECT_EQ(c.data.substr(144), plain + "zz");
}

TEST(PrepareAsrTest, HeaderRulesAndCompanionTensors) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string model;
    std::string error;  // empty: converts
  };
  const std::string two = entry("BF16", "[1]", 0, 2);
  std::string big_header = "{\"t\":" + two + "}";
  big_header.append(4000000 - big_header.size(), ' ');
  const std::string words16 = std::string(4 * 16 * 4, '\x11');
  const Case cases[] = {
      {"header length 0", le(0, 8) + "{}", "模型清单无效"},
      {"header length 4,000,001", le(4000001, 8) + std::string(4000001, ' '), "模型清单无效"},
      {"header longer than the file", le(100, 8) + "{}", "模型清单无效"},
      {"header of exactly 4,000,000 bytes", safetensors(big_header, "ab"), ""},
      {"not JSON", safetensors("{\"t\":", "ab"), "[json.exception.parse_error.101]"},
      {"not an object", safetensors("[1]", ""), "模型清单不是对象"},
      {"only metadata", safetensors("{\"__metadata__\":{\"x\":\"y\"}}", ""), "模型没有权重"},
      {"metadata ignored", safetensors("{\"__metadata__\":7,\"t\":" + two + "}", "ab"), ""},
      {"entry not an object", safetensors("{\"t\":5}", ""), "缺少dtype"},
      {"no shape", safetensors("{\"t\":{\"dtype\":\"BF16\",\"data_offsets\":[0,2]}}", "ab"), "缺少shape"},
      {"shape 2.0", safetensors("{\"t\":" + entry("BF16", "[2.0]", 0, 4) + "}", "abcd"), "无效shape"},
      {"shape -1", safetensors("{\"t\":" + entry("BF16", "[-1]", 0, 4) + "}", "abcd"), "无效shape"},
      {"no offsets", safetensors("{\"t\":{\"dtype\":\"BF16\",\"shape\":[1]}}", "ab"), "缺少data_offsets"},
      {"three offsets", safetensors("{\"t\":{\"dtype\":\"BF16\",\"shape\":[1],\"data_offsets\":[0,1,2]}}", "ab"),
       "无效data_offsets"},
      {"offsets [8,4]", safetensors("{\"t\":" + entry("BF16", "[1]", 8, 4) + "}", std::string(8, 'x')), "权重范围越界"},
      {"end past the data", safetensors("{\"t\":" + entry("BF16", "[2]", 0, 4) + "}", "ab"), "权重范围越界"},
      {"F32", safetensors("{\"t\":" + entry("F32", "[1]", 0, 4) + "}", "abcd"), "不支持的dtype"},
      {"shape against bytes", safetensors("{\"t\":" + entry("BF16", "[3]", 0, 4) + "}", "abcd"),
       "权重shape与字节范围不符"},
      {"overlap", safetensors("{\"t\":" + two + ",\"u\":" + entry("BF16", "[1]", 1, 3) + "}", "abc"),
       "张量重叠或未声明数据"},
      {"gap", safetensors("{\"t\":" + two + ",\"u\":" + entry("BF16", "[1]", 3, 5) + "}", "abcde"),
       "张量重叠或未声明数据"},
      {"trailing byte", safetensors("{\"t\":" + two + "}", "abc"), "模型尾部未声明数据"},
      {"adjacent in reverse order", safetensors("{\"a\":" + entry("BF16", "[1]", 2, 4) + ",\"b\":" + two + "}", "abcd"),
       ""},
      {"U32 [4,12]", safetensors("{\"m.weight\":" + entry("U32", "[4,12]", 0, 192) + "}", std::string(192, '\x01')),
       "量化矩阵维数或64元素分组无效"},
      {"U32 [4,16]",
       safetensors("{\"m.biases\":" + entry("BF16", "[4,2]", 0, 16) + ",\"m.scales\":" +
                       entry("BF16", "[4,2]", 16, 32) + ",\"m.weight\":" + entry("U32", "[4,16]", 32, 288) + "}",
                   std::string(32, '\0') + words16),
       ""},
      {"U32 not named .weight",
       safetensors("{\"m.kernel\":" + entry("U32", "[1,8]", 0, 32) + "}", std::string(32, '\0')), "量化权重名称无效"},
      {"no scales",
       safetensors(
           "{\"m.biases\":" + entry("BF16", "[1,1]", 0, 2) + ",\"m.weight\":" + entry("U32", "[1,8]", 2, 34) + "}",
           std::string(34, '\0')),
       "缺少量化scale"},
      {"no biases",
       safetensors(
           "{\"m.scales\":" + entry("BF16", "[1,1]", 0, 2) + ",\"m.weight\":" + entry("U32", "[1,8]", 2, 34) + "}",
           std::string(34, '\0')),
       "缺少量化bias"},
      {"scales too short",
       safetensors("{\"m.biases\":" + entry("BF16", "[1]", 0, 2) + ",\"m.scales\":" + entry("BF16", "[1]", 2, 4) +
                       ",\"m.weight\":" + entry("U32", "[1,16]", 4, 68) + "}",
                   std::string(68, '\0')),
       "量化参数shape不匹配"},
      {"orphan scales", safetensors("{\"o.scales\":" + two + ",\"t\":" + entry("BF16", "[1]", 2, 4) + "}", "abcd"), ""},
  };
  std::map<std::string, fs::path> outputs;
  for (const Case& c : cases) {
    const Prepared p = prepare(dir.path() / std::to_string(outputs.size()), c.model);
    outputs[c.what] = p.out;
    if (c.error.empty()) {
      EXPECT_EQ(p.result.exit_code, 0) << c.what << ": " << p.result.err;
      EXPECT_EQ(names_in(p.out),
                (std::vector<std::string>{"manifest.json", "merges.txt", "model.safetensors", "vocab.json"}))
          << c.what;
    } else {
      EXPECT_EQ(p.result.exit_code, 1) << c.what;
      if (c.error.starts_with("[json"))
        EXPECT_TRUE(p.result.err.starts_with(c.error)) << c.what << ": " << p.result.err;
      else
        EXPECT_EQ(p.result.err, c.error + "\n") << c.what;
      // A failed conversion leaves nothing of the run behind.
      EXPECT_TRUE(names_in(p.out).empty()) << c.what;
    }
  }
  // The metadata is not written, and the companions of a quantised matrix
  // and an orphan ".scales" are not output tensors.
  EXPECT_EQ(read_converted(outputs["metadata ignored"] / "model.safetensors").header.dump(),
            "{\"thinker.t\":{\"data_offsets\":[0,2],\"dtype\":\"BF16\",\"shape\":[1]}}");
  EXPECT_EQ(read_converted(outputs["U32 [4,16]"] / "model.safetensors").header.size(), 1u);
  EXPECT_EQ(read_converted(outputs["orphan scales"] / "model.safetensors").header.dump(),
            "{\"thinker.t\":{\"data_offsets\":[0,2],\"dtype\":\"BF16\",\"shape\":[1]}}");
}

TEST(PrepareAsrTest, SourceChecksRefuseMissingLongerAndChangedFiles) {
  TempDir dir;
  const fs::path source = dir / "src";
  fs::create_directories(source);
  write_file(source / "model.safetensors", one_group(1, 0x3F80, 0));
  write_file(source / "vocab.json", kVocab);
  write_file(source / "merges.txt", kMerges);
  const std::string pins = pins_of(source);
  fs::remove(source / "merges.txt");
  const fs::path out = dir / "deep" / "out";
  ProcessResult r = prepare_asr({source.string(), out.string()}, pins);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "读取merges.txt: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(dir / "deep"));

  write_file(source / "merges.txt", kMerges);
  write_file(source / "vocab.json", kVocab + " ");
  r = prepare_asr({source.string(), out.string()}, pins);
  EXPECT_EQ(r.err, "vocab.json 长度校验失败\n");
  std::string changed = kVocab;
  changed[2] = 'z';
  write_file(source / "vocab.json", changed);
  r = prepare_asr({source.string(), out.string()}, pins);
  EXPECT_EQ(r.err, "vocab.json SHA256 校验失败\n");
  EXPECT_EQ(r.exit_code, 1);
  // A folder in the place of a file is not a regular file.
  fs::remove(source / "vocab.json");
  fs::create_directories(source / "vocab.json");
  r = prepare_asr({source.string(), out.string()}, pins);
  EXPECT_EQ(r.err, "vocab.json 长度校验失败\n");
  // Unpinned in this build: the real download's digests are not known, so
  // a file of any content fails.
  r = run_process({kHelper, source.string(), out.string()});
  EXPECT_EQ(r.err, "model.safetensors 长度校验失败\n");
}

TEST(PrepareAsrTest, OutputFolderManifestAndRepeatedRuns) {
  TempDir dir;
  const fs::path root = dir / "模型 🎧";
  const Prepared p = prepare(root, one_group(0x89abcdef, 0x3E00, 0x3C00));
  ASSERT_EQ(p.result.exit_code, 0) << p.result.err;
  const std::string model = read_file(p.out / "model.safetensors");
  const std::string manifest_text = read_file(p.out / "manifest.json");
  const Json manifest = Json::parse(manifest_text);
  EXPECT_EQ(p.result.out, manifest.dump() + "\n");
  EXPECT_EQ(manifest["convertedBytes"], model.size());
  EXPECT_EQ(manifest["convertedSha256"], sha256_hex(model));
  EXPECT_EQ(manifest["sourceSha256"], sha256_hex(read_file(p.source / "model.safetensors")));
  EXPECT_EQ(manifest["format"], "BF16-OIHW");
  EXPECT_EQ(manifest["model"], "Qwen3-ASR-0.6B");
  EXPECT_EQ(manifest["protocolVersion"], 1);
  EXPECT_EQ(manifest["revision"], "313d850181767edf09f00a9c289becca70e58cd0");
  EXPECT_EQ(manifest.size(), 7u);
  EXPECT_EQ(manifest_text,
            "{\n  \"convertedBytes\": 216,\n  \"convertedSha256\": \"" + sha256_hex(model) +
                "\",\n  \"format\": \"BF16-OIHW\",\n  \"model\": \"Qwen3-ASR-0.6B\",\n  \"protocolVersion\": 1,\n"
                "  \"revision\": \"313d850181767edf09f00a9c289becca70e58cd0\",\n  \"sourceSha256\": \"" +
                sha256_hex(read_file(p.source / "model.safetensors")) + "\"\n}");
  // With a ten-digit size the file is 345 bytes: 7 bytes more than here.
  EXPECT_EQ(manifest_text.size() + 7, 345u);
  EXPECT_EQ(read_file(p.out / "vocab.json"), kVocab);
  EXPECT_EQ(read_file(p.out / "merges.txt"), kMerges);

  // A second run over the same output replaces every file with the same bytes.
  write_file(p.out / "vocab.json", "stale");
  const ProcessResult again = prepare_asr({p.source.string(), p.out.string()}, pins_of(p.source));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, p.result.out);
  EXPECT_EQ(read_file(p.out / "model.safetensors"), model);
  EXPECT_EQ(read_file(p.out / "vocab.json"), kVocab);
  EXPECT_EQ(names_in(p.out).size(), 4u);

  // The same folder, given twice or through a link, is refused.
  for (const fs::path& output : {p.source, root / "link"}) {
    if (output != p.source) fs::create_directory_symlink(p.source, output);
    const ProcessResult same = prepare_asr({p.source.string(), output.string()}, pins_of(p.source));
    EXPECT_EQ(same.exit_code, 1);
    EXPECT_EQ(same.err, "输入和输出目录必须不同\n");
  }
  // Inside each other is fine.
  const ProcessResult inside = prepare_asr({p.source.string(), (p.source / "out").string()}, pins_of(p.source));
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
}

TEST(PrepareAsrTest, RandomCheckpointMatchesAnIndependentDequantiser) {
  TempDir dir;
  const fs::path source = dir / "src";
  fs::create_directories(source);
  const fs::path expected = dir / "expected.safetensors";
  // numpy: float32 multiply, then float32 add, then round-half-even to
  // BF16 on the bit pattern; tensors laid out by the sorted names.
  const std::string script = R"PY(
import json, struct, sys
import numpy as np
rng = np.random.default_rng(7)
src, expected = sys.argv[1], sys.argv[2]
def bf16_bits(f32):
    x = f32.view(np.uint32).astype(np.uint64)
    return (((x + 0x7FFF + ((x >> 16) & 1)) & 0xFFFFFFFF) >> 16).astype(np.uint16)
tensors = {}
rows, words = 512, 160
w = rng.integers(0, 2**32, size=(rows, words), dtype=np.uint32)
groups = rows * words // 8
scales = bf16_bits(rng.normal(0, 0.02, groups).astype(np.float32))
biases = bf16_bits(rng.normal(0, 0.05, groups).astype(np.float32))
tensors['enc.layers.0.q.weight'] = ('U32', [rows, words], w.tobytes())
tensors['enc.layers.0.q.scales'] = ('BF16', [rows, words // 8], scales.tobytes())
tensors['enc.layers.0.q.biases'] = ('BF16', [rows, words // 8], biases.tobytes())
conv = rng.integers(0, 2**16, size=(8, 3, 3, 16), dtype=np.uint16)
tensors['conv1.weight'] = ('BF16', list(conv.shape), conv.tobytes())
norm = rng.integers(0, 2**16, size=(300,), dtype=np.uint16)
tensors['norm.weight'] = ('BF16', [300], norm.tobytes())
# source: data in reverse name order, to show layout does not follow it
header, data = {}, b''
for name in sorted(tensors, reverse=True):
    dtype, shape, raw = tensors[name]
    header[name] = {'dtype': dtype, 'shape': shape, 'data_offsets': [len(data), len(data) + len(raw)]}
    data += raw
text = json.dumps(header).encode()
open(src, 'wb').write(struct.pack('<Q', len(text)) + text + data)
# expected output
out_header, out_data = {}, b''
for name in sorted(tensors):
    if name.endswith('.scales') or name.endswith('.biases'):
        continue
    dtype, shape, raw = tensors[name]
    if dtype == 'U32':
        stem = name[:-len('.weight')]
        s = (tensors[stem + '.scales'][2])
        b = (tensors[stem + '.biases'][2])
        s = (np.frombuffer(s, np.uint16).astype(np.uint32) << 16).view(np.float32)
        b = (np.frombuffer(b, np.uint16).astype(np.uint32) << 16).view(np.float32)
        flat = np.frombuffer(raw, np.uint32)
        q = np.stack([(flat >> (4 * j)) & 15 for j in range(8)], axis=1).astype(np.float32)
        g = np.arange(flat.size) // 8
        v = (q * s[g][:, None]).astype(np.float32)
        v = (v + b[g][:, None]).astype(np.float32)
        out = bf16_bits(v.reshape(-1)).astype('<u2').tobytes()
        out_shape = [shape[0], shape[1] * 8]
    elif len(shape) == 4:
        arr = np.frombuffer(raw, np.uint16).reshape(shape)
        out = np.ascontiguousarray(arr.transpose(0, 3, 1, 2)).tobytes()
        out_shape = [shape[0], shape[3], shape[1], shape[2]]
    else:
        out, out_shape = raw, shape
    out_header['thinker.' + name] = {'data_offsets': [len(out_data), len(out_data) + len(out)], 'dtype': 'BF16', 'shape': out_shape}
    out_data += out
text = json.dumps(out_header, sort_keys=True, separators=(',', ':')).encode()
text += b' ' * ((8 - len(text) % 8) % 8)
open(expected, 'wb').write(struct.pack('<Q', len(text)) + text + out_data)
)PY";
  const ProcessResult made =
      run_process({"/usr/bin/python3", "-c", script, (source / "model.safetensors").string(), expected.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  write_file(source / "vocab.json", kVocab);
  write_file(source / "merges.txt", kMerges);
  const ProcessResult r = prepare_asr({source.string(), (dir / "out").string()}, pins_of(source));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string ours = read_file(dir / "out" / "model.safetensors");
  const std::string theirs = read_file(expected);
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs) << "first difference at byte "
                              << std::distance(ours.begin(),
                                               std::mismatch(ours.begin(), ours.end(), theirs.begin()).first);
  // The quantised matrix spans several 128 KiB input blocks.
  EXPECT_GT(512u * 160u * 4u, 2u * 131072u);
}

}  // namespace
}  // namespace tovi::test
