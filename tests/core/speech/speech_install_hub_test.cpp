// Installing the speech model the way a user does, with nothing standing
// in but the model hub: the real tovi-core downloads a 4-bit checkpoint in
// the engine's full 0.6B shapes from a stand-in hub on 127.0.0.1, the real
// tovi-prepare-asr converts it, the real tovi-qwen-asr passes the runtime
// check, and a transcription job then runs the installed model on a made
// WAV. The checkpoint is a sparse file, mostly zeros: its layers do
// nothing, and its embedding is a chain that makes the engine say a short
// fixed text. The download (about 0.45 GB) and the converted model (about
// 1.6 GB) are real files for as long as the test runs: the engine accepts
// no smaller shapes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/model.h"
#include "shared/hash.h"
#include "shared/model_pins.h"
#include "tests/core/speech/speech_install_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/stand_in_server.h"

namespace tovi::speech_install_hub_test {
namespace {

using namespace test;

// A 4-bit matrix holds 8 values per 32-bit word and one scale and bias per
// group of 64 values along its rows.
constexpr int64_t kGroup = 64;

// A file of `size` bytes that starts with `head` and is a hole after it,
// with bytes put at chosen offsets.
struct SparseFile {
  int fd;
  SparseFile(const fs::path& path, const std::string& head, uint64_t size) {
    fs::create_directories(path.parent_path());
    write_file(path, head);
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
      throw std::runtime_error("cannot size " + path.string());
  }
  ~SparseFile() { ::close(fd); }
  void put(uint64_t offset, const std::string& bytes) {
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write");
  }
};

std::string source_name(const std::string& engine_name) { return engine_name.substr(std::string("thinker.").size()); }

// The source checkpoint: every tensor the engine loads under its source
// name, matrices 4-bit quantised with BF16 scales and biases, convolutions
// as [O, H, W, I], vectors as BF16. The final norm is one; in the
// embedding, each chain entry is nibble 1 in a group whose scale is the
// entry's value (and bias 0), so it dequantises to exactly that value.
void write_quantised_checkpoint(const fs::path& path, const asr::QwenConfig& c) {
  std::vector<ModelTensor> tensors;
  for (const ModelTensor& t : model_tensors(c)) {
    const std::string name = source_name(t.name);
    if (t.shape.size() == 4) {
      tensors.push_back({name, {t.shape[0], t.shape[2], t.shape[3], t.shape[1]}});
    } else if (t.shape.size() == 2) {
      const std::string stem = name.substr(0, name.size() - std::string(".weight").size());
      tensors.push_back({name, {t.shape[0], t.shape[1] / 8}, "U32"});
      tensors.push_back({stem + ".scales", {t.shape[0], t.shape[1] / kGroup}});
      tensors.push_back({stem + ".biases", {t.shape[0], t.shape[1] / kGroup}});
    } else {
      tensors.push_back({name, t.shape});
    }
  }
  const ModelLayout layout = model_layout(tensors);
  const uint64_t base = 8 + layout.header.size();
  SparseFile file(path, safetensors(layout.header, ""), base + layout.data_bytes);
  for (int i = 0; i < c.dec_hidden; ++i) file.put(base + layout.offsets.at("model.norm.weight") + 2 * i, le(0x3F80, 2));

  std::map<uint64_t, uint32_t> words;   // word index -> nibbles
  std::map<uint64_t, uint16_t> scales;  // group index -> BF16 scale
  for (const EmbeddingValue& v : chain_embedding(kHelloWorldLinks)) {
    const uint64_t element = static_cast<uint64_t>(v.token) * c.dec_hidden + v.dimension;
    const uint16_t scale = bf16_bits(v.value);
    if (scales.count(element / kGroup) && scales[element / kGroup] != scale)
      throw std::runtime_error("two values in one group");
    scales[element / kGroup] = scale;
    words[element / 8] |= 1u << (4 * (element % 8));
  }
  for (const auto& [word, nibbles] : words)
    file.put(base + layout.offsets.at("model.embed_tokens.weight") + 4 * word, le(nibbles, 4));
  for (const auto& [group, scale] : scales)
    file.put(base + layout.offsets.at("model.embed_tokens.scales") + 2 * group, le(scale, 2));
}

// What tovi-prepare-asr must make of it, written down from the engine's
// side: the engine's tensors as BF16 in name order, the header compact
// with its keys in byte order and padded with spaces to a multiple of 8,
// holding the same norm and chain values.
void write_expected_conversion(const fs::path& path, const asr::QwenConfig& c) {
  std::map<std::string, std::vector<int64_t>> shapes;
  for (const ModelTensor& t : model_tensors(c)) shapes[t.name] = t.shape;
  Json header = Json::object();
  std::map<std::string, uint64_t> offsets;
  uint64_t cursor = 0;
  for (const auto& [name, shape] : shapes) {
    const uint64_t bytes = 2 * static_cast<uint64_t>(elements({name, shape}));
    header[name] = Json{{"data_offsets", Json::array({cursor, cursor + bytes})}, {"dtype", "BF16"}, {"shape", shape}};
    offsets[name] = cursor;
    cursor += bytes;
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  const uint64_t base = 8 + text.size();
  SparseFile file(path, le(text.size(), 8) + text, base + cursor);
  for (int i = 0; i < c.dec_hidden; ++i)
    file.put(base + offsets.at("thinker.model.norm.weight") + 2 * i, le(0x3F80, 2));
  for (const EmbeddingValue& v : chain_embedding(kHelloWorldLinks))
    file.put(base + offsets.at("thinker.model.embed_tokens.weight") +
                 2 * (static_cast<uint64_t>(v.token) * c.dec_hidden + v.dimension),
             le(bf16_bits(v.value), 2));
}

Json pin_of(const fs::path& path) {
  return Json{{"bytes", fs::file_size(path)}, {"sha256", sha256_file(path).value()}};
}

// The stand-in hub serving the checkpoint, and a library whose speech
// programs are the built ones, with the checkpoint and its conversion
// pinned.
struct HubInstall {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path hub_root = dir / "hub";
  fs::path hub_log = dir / "hub.log";
  std::unique_ptr<StandInServer> hub;
  std::optional<LibraryService> lib;

  HubInstall() {
    const fs::path served = hub_root / kSpeechCheckpointRepository / "resolve" / kSpeechCheckpointRevision;
    write_quantised_checkpoint(served / "model.safetensors", asr::kQwenConfig06B);
    write_file(served / "vocab.json", chain_vocabulary().dump());
    write_file(served / "merges.txt", "#version: 0.2\n");
    Json speech = Json::object();
    for (const char* name : kSourceNames) speech[name] = pin_of(served / name);
    {
      const fs::path expected = dir / "expected.safetensors";
      write_expected_conversion(expected, asr::kQwenConfig06B);
      const Json converted = pin_of(expected);
      speech["converted"] = {
          {"minBytes", converted["bytes"]}, {"maxBytes", converted["bytes"]}, {"sha256", converted["sha256"]}};
      fs::remove(expected);
    }

    const fs::path ca = make_test_certificate(dir.path(), "127.0.0.1");
    hub = start_model_hub(hub_root, ca, hub_log);

    const fs::path bin = data / "resources" / "native" / "bin";
    fs::create_directories(bin);
    for (const char* program : {"tovi-prepare-asr", "tovi-qwen-asr"})
      fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native" / "bin" / program, bin / program);
    fs::create_directories(dir / "home");
    const Json pins = {{"origin", hub->origin() + "/"}, {"models", {{"speech", speech}}}};
    lib.emplace(data, EnvChanges{{"HOME", (dir / "home").string()},
                                 {"TOVI_SPEECH_SOURCE", kUnset},
                                 {"TOVI_TEST_MODEL_PINS", pins.dump()},
                                 {"CURL_CA_BUNDLE", ca.string()}});
  }

  Json status() { return lib->result("speechStatus", Json::array()); }

  // Starts a job with `method` and answers every status seen until it ended.
  std::vector<Json> follow(const std::string& method) {
    EXPECT_EQ(lib->result(method, Json::array()), true) << method;
    std::vector<Json> seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen.push_back(status());
          return seen.back()["active"].is_null();
        },
        std::chrono::seconds(600)));
    return seen;
  }

  // The paths the hub was asked for, with their ranges.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(hub_log);
    for (std::string line; std::getline(in, line);) lines.push_back(fs::path(line).filename().string());
    return lines;
  }
};

TEST(SpeechInstallFromHub, TheRealProgramsInstallTheModelAndTranscribeWithIt) {
  HubInstall s;
  const std::vector<Json> seen = s.follow("speechInstall");
  const Json& last = seen.back();
  EXPECT_EQ(last["message"], "语音模型已就绪");
  EXPECT_EQ(last["ready"], true);
  EXPECT_EQ(last["installedVersion"], kSpeechCheckpointRevision);
  EXPECT_EQ(last["bytes"], last["total"]);
  EXPECT_EQ(s.requests(), (std::vector<std::string>{"model.safetensors\t-", "vocab.json\t-", "merges.txt\t-"}));

  // Progress: the download's bytes never go back, the file being fetched
  // is named, and preparation runs once all bytes are in.
  bool downloading = false, preparing = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(seen[i]["bytes"].get<int64_t>(), seen[i - 1]["bytes"].get<int64_t>()) << seen[i].dump();
    }
    if (seen[i]["active"] != "install") continue;
    EXPECT_EQ(seen[i]["ready"], false);
    downloading = downloading || seen[i]["message"] == "正在下载 model.safetensors";
    if (seen[i]["message"] == "正在校验并准备本地 CPU 权重") {
      preparing = true;
      EXPECT_EQ(seen[i]["bytes"], seen[i]["total"]);
    }
  }
  EXPECT_TRUE(downloading);
  EXPECT_TRUE(preparing);
  EXPECT_EQ(stray_speech_files(s.data), std::vector<std::string>{}) << "the check's WAV and log are gone";
  for (const auto& entry : fs::recursive_directory_iterator(s.data))
    EXPECT_NE(entry.path().filename(), "download") << "the downloaded source is deleted once prepared";

  // A transcription job runs the installed model on a made WAV. What the
  // chain model says is no speech; that it says something is enough.
  const fs::path wav = s.dir / "media" / "said.wav";
  write_file(wav, noise_wav(2.0, 0.1));
  s.lib->result("addPaths", Json::array({Json::array({wav.string()}), Json::object()}));
  ASSERT_EQ(s.lib->count("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(s.follow("speechIndex").back()["message"], "完成 1 项，0 项失败");
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_failures"), 0);
  const auto passages = s.lib->rows("SELECT offset,stop,body FROM tovi_speech_model_passages WHERE revision=?",
                                    {kSpeechCheckpointRevision});
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_EQ(passages[0]["offset"], 0.0);
  EXPECT_EQ(passages[0]["stop"], 2.0);
  const std::string body = passages[0]["body"].get<std::string>();
  EXPECT_FALSE(body.empty());
  const Json hits = s.lib->result("speechQuery", Json::array({body}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["name"], "said.wav");
  EXPECT_EQ(stray_speech_files(s.data), std::vector<std::string>{}) << "no chunk stays";
}

}  // namespace
}  // namespace tovi::speech_install_hub_test
