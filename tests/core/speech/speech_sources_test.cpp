// The pinned speech source files: recognising and verifying a folder,
// where local copies are looked for, and the resumable download from a
// stand-in model hub on 127.0.0.1 (HTTPS, byte ranges, slow answers)
// through Debian's curl and the speech runner.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "core/speech/speech_sources.h"
#include "shared/hash.h"
#include "shared/model_pins.h"
#include "shared/process.h"
#include "tests/core/speech/speech_fixtures.h"
#include "tests/support/stand_in_server.h"

namespace tovi::speech_sources_test {
namespace {

using namespace test;

// Makes three small files with known bytes, pins their sizes and digests through an environment
// variable, and runs the speech source functions against them. PinnedSources holds the bytes and
// the pins; SpeechDownload adds a claimed job and a local hub that serves the same bytes and logs
// each request. The download tests arrange the folder or the hub first, call download(), then
// compare the request log, the files left and the progress row. The environment and the working
// directory belong to the whole process, so an override must end with its test.
[[maybe_unused]] const bool kProcessReady = (init_process_platform(), true);

const char* const kNames[] = {"model.safetensors", "vocab.json", "merges.txt"};

// Repeatable bytes that differ by seed. For i = 1 and seed 1 the value is 7920 >> 3 = 990, stored
// as 222. The shift drops three bits, so close seeds agree on some bytes: seeds 2 and 5 first
// differ at index 3.
std::string pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + static_cast<size_t>(seed)) >> 3);
  return bytes;
}

// The three source files, pinned through TOVI_TEST_MODEL_PINS.
struct PinnedSources {
  // The map sorts by name, so loops over it run merges, model, vocab, which is not the download
  // order. Changing a size here means changing total() too.
  std::map<std::string, std::string> bytes = {{"model.safetensors", pattern(256 * 1024, 1)},
                                              {"vocab.json", pattern(3000, 2)},
                                              {"merges.txt", pattern(2000, 3)}};
  Json pins = Json{{"models", {{"speech", Json::object()}}}};
  std::optional<ScopedEnv> env;

  PinnedSources() { pin(); }
  // Recomputes size and digest of each file from bytes and leaves other keys, such as origin,
  // alone. A pin altered by hand is overwritten by the next call.
  void pin() {
    for (const auto& [name, content] : bytes)
      pins["models"]["speech"][name] = {{"bytes", content.size()}, {"sha256", sha256_hex(content)}};
    env.reset();
    env.emplace("TOVI_TEST_MODEL_PINS", pins.dump().c_str());
  }
  // 262,144 + 3,000 + 2,000 = 267,144 bytes, written out apart from the map.
  uint64_t total() const { return 256 * 1024 + 3000 + 2000; }
  // Overwrites the three files but leaves anything else in the folder, so it also serves to undo
  // damage done by a test.
  void place(const fs::path& folder) const {
    for (const auto& [name, content] : bytes) write_file(folder / name, content);
  }
};

TEST(SpeechPins, TheBuiltInPinsAndTheirTestOverrides) {
  {
    ScopedEnv none("TOVI_TEST_MODEL_PINS", nullptr);
    EXPECT_EQ(source_files_bytes(speech_source_files().value()), 712685631u);
    const ConvertedModelPin pin = speech_converted_model().value();
    EXPECT_EQ(pin.min_bytes, 1500000000u);
    EXPECT_EQ(pin.max_bytes, 1700000000u);
    EXPECT_EQ(pin.sha256, "");
  }
  {
    // Only the keys given are replaced. The minimum keeps its built-in value even though it now
    // exceeds the maximum of 9, so the two are not checked against each other.
    ScopedEnv set("TOVI_TEST_MODEL_PINS", R"({"models":{"speech":{"converted":{"maxBytes":9,"sha256":"ab"}}}})");
    const ConvertedModelPin pin = speech_converted_model().value();
    EXPECT_EQ(pin.min_bytes, 1500000000u);
    EXPECT_EQ(pin.max_bytes, 9u);
    EXPECT_EQ(pin.sha256, "ab");
  }
  // A negative size makes the whole lookup fail; it is neither clamped nor ignored in favour of
  // the built-in value.
  ScopedEnv bad("TOVI_TEST_MODEL_PINS", R"({"models":{"speech":{"converted":{"minBytes":-1}}}})");
  EXPECT_EQ(speech_converted_model().error().message, "TOVI_TEST_MODEL_PINS 无效");
}

TEST(SpeechSourceFiles, AFolderHoldsThemOnlyWithEveryPinnedSizeAndNoLinks) {
  PinnedSources pinned;
  TempDir dir;
  const fs::path folder = dir / "source";
  pinned.place(folder);
  EXPECT_TRUE(speech_source_files_present(folder));
  EXPECT_TRUE(verify_speech_source_files(folder).ok());

  // One byte too many, 2,001 instead of 2,000, is enough for both checks to refuse.
  write_file(folder / "merges.txt", pinned.bytes["merges.txt"] + "x");
  EXPECT_FALSE(speech_source_files_present(folder));
  EXPECT_EQ(verify_speech_source_files(folder).error().message, "语音模型文件校验失败：merges.txt");

  // Same sizes, other bytes: present by size, refused by digest.
  std::string changed = pinned.bytes["vocab.json"];
  // Flipping the lowest bit of one byte changes the digest while the size stays 3,000.
  changed[0] ^= 1;
  // Restores merges.txt first, so that the error that follows can only name vocab.json.
  pinned.place(folder);
  write_file(folder / "vocab.json", changed);
  EXPECT_TRUE(speech_source_files_present(folder));
  EXPECT_EQ(verify_speech_source_files(folder).error().message, "语音模型文件校验失败：vocab.json");

  // The link will point at a file with the right size and digest, so being a link is the only
  // ground for refusal.
  pinned.place(dir / "elsewhere");
  fs::remove(folder / "vocab.json");
  fs::create_symlink(dir / "elsewhere" / "vocab.json", folder / "vocab.json");
  EXPECT_FALSE(speech_source_files_present(folder));
}

TEST(SpeechSourceFiles, LocalCopiesComeFromAnAbsoluteSourceOrThePinnedSnapshot) {
  PinnedSources pinned;
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path snapshots =
      home / ".cache" / "huggingface" / "hub" / "models--mlx-community--Qwen3-ASR-0.6B-4bit" / "snapshots";
  fs::create_directories(home);
  // Points the lookup at an empty home, so a model cached by whoever runs the tests cannot change
  // the outcome.
  ScopedEnv home_env("HOME", home.c_str());
  const fs::path old_cwd = fs::current_path();
  // From this directory the name "relative" really leads to a complete set of files. Without the
  // change, finding nothing would prove nothing.
  fs::current_path(dir.path());
  pinned.place(dir / "relative");
  {
    ScopedEnv source("TOVI_SPEECH_SOURCE", "relative");
    EXPECT_EQ(find_local_speech_source(), std::nullopt) << "a relative folder is never used";
  }
  pinned.place(snapshots / "0000000000000000000000000000000000000000");
  EXPECT_EQ(find_local_speech_source(), std::nullopt) << "another revision's snapshot is never used";
  pinned.place(snapshots / kSpeechCheckpointRevision);
  EXPECT_EQ(find_local_speech_source(), snapshots / kSpeechCheckpointRevision);
  {
    // Both places now hold complete files, so the answer shows which one takes precedence.
    ScopedEnv source("TOVI_SPEECH_SOURCE", (dir / "relative").c_str());
    EXPECT_EQ(find_local_speech_source(), dir / "relative") << "an absolute source comes first";
  }
  // The working directory is shared by the whole process and its folder goes away with dir, so it
  // is put back before the test ends.
  fs::current_path(old_cwd);
}

// A stand-in hub serving the pinned files at their addresses, and a
// library whose speech job row holds the ticket the download runs under.
struct SpeechDownload {
  // Members are initialised in this order, and later ones use earlier ones: folder needs job, and
  // hub_log needs hub_dir. Being declared after hub_dir, the hub is also destroyed before its
  // folder.
  PinnedSources pinned;
  ClaimedJob job;
  TempDir hub_dir;
  fs::path folder = job.data / "staging" / "download";
  fs::path hub_log = hub_dir / "hub.log";
  std::unique_ptr<StandInServer> hub;
  std::optional<ScopedEnv> ca_env;

  // The hub's origin is known only once it has started, so the pins are written a second time with
  // it. The files and the certificate must exist before that start.
  SpeechDownload() {
    fs::create_directories(job.data / "speech");
    for (const auto& [name, content] : pinned.bytes) serve(name, content);
    const fs::path ca = make_test_certificate(hub_dir.path(), "127.0.0.1");
    hub = start_model_hub(hub_dir / "hub", ca, hub_log);
    pinned.pins["origin"] = hub->origin() + "/";
    pinned.pin();
    // curl reads this variable for the certificates it accepts; without it the HTTPS connection to
    // the hub would be refused.
    ca_env.emplace("CURL_CA_BUNDLE", ca.c_str());
  }
  fs::path on_hub(const std::string& name) const {
    return hub_dir / "hub" / "mlx-community" / "Qwen3-ASR-0.6B-4bit" / "resolve" / kSpeechCheckpointRevision / name;
  }
  // Changes only what the hub sends, not the pins, so a test can serve bytes that do not match
  // them.
  void serve(const std::string& name, const std::string& content) {
    fs::create_directories(on_hub(name).parent_path());
    write_file(on_hub(name), content);
  }
  Status download() { return download_speech_model(job.state, kTicket, folder, job.data / "speech" / "work.log"); }
  // "<file name> <range>" of each request the hub answered.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(hub_log);
    for (std::string line; std::getline(in, line);) {
      // A log line is the path, a tab and the range; a path ending in vocab.json with the range -
      // becomes "vocab.json -".
      const auto tab = line.find('\t');
      lines.push_back(fs::path(line.substr(0, tab)).filename().string() + " " + line.substr(tab + 1));
    }
    return lines;
  }
  Json progress() { return job.rows("SELECT done,total FROM tovi_speech_model_progress WHERE token=?", {kTicket}); }
  void expect_complete() {
    for (const auto& [name, content] : pinned.bytes) EXPECT_EQ(read_file(folder / name), content) << name;
    // The exact list of names also proves that no .part file is left behind.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"merges.txt", "model.safetensors", "vocab.json"}));
    EXPECT_EQ(progress(), (Json::array({{{"done", pinned.total()}, {"total", pinned.total()}}})));
  }
};

TEST(SpeechDownload, CompleteFilesAreKeptWithoutATransfer) {
  SpeechDownload d;
  d.pinned.place(d.folder);
  ASSERT_TRUE(d.download().ok());
  EXPECT_EQ(d.requests(), std::vector<std::string>{});
  EXPECT_EQ(d.job.message(), "准备中") << "no download message";
  // The progress row reads full here too, although no byte was transferred.
  d.expect_complete();
}

TEST(SpeechDownload, MissingFilesAreFetchedInOrderThroughPartFiles) {
  SpeechDownload d;
  ASSERT_TRUE(d.download().ok());
  // The dash stands for a request without a byte range, so each file was asked for from its start.
  EXPECT_EQ(d.requests(), (std::vector<std::string>{"model.safetensors -", "vocab.json -", "merges.txt -"}));
  EXPECT_EQ(d.job.message(), "正在下载 merges.txt");
  d.expect_complete();
}

TEST(SpeechDownload, AShortPartIsResumedFromItsEnd) {
  SpeechDownload d;
  // A true prefix of 100 bytes, offsets 0 to 99, so the request must go on at 100. The finished
  // file matches only if the new bytes are appended.
  write_file(d.folder / "model.safetensors.part", d.pinned.bytes["model.safetensors"].substr(0, 100));
  ASSERT_TRUE(d.download().ok());
  EXPECT_EQ(d.requests().front(), "model.safetensors bytes=100-");
  d.expect_complete();
}

TEST(SpeechDownload, TheSpaceCheckAsksOnlyForTheBytesStillMissing) {
  // A pinned size of k MiB and 50 bytes, far beyond any free space: with a
  // 100-byte part the rest rounds to k MiB, without one to k + 1.
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t k = uint64_t{1} << 30;
  SpeechDownload d;
  // Set directly and not through pin(), which would put the real size back.
  d.pinned.pins["models"]["speech"]["model.safetensors"]["bytes"] = k * kMiB + 50;
  d.pinned.env.reset();
  d.pinned.env.emplace("TOVI_TEST_MODEL_PINS", d.pinned.pins.dump().c_str());
  auto whole = d.download();
  ASSERT_FALSE(whole.ok());
  // rfind with position 0 tests for a prefix. The free space that follows differs by machine and
  // is left out, while the comma ends the number.
  EXPECT_EQ(whole.error().message.rfind("模型目录空间不足：至少需要 " + std::to_string(k + 1) + " MiB，", 0), 0u)
      << whole.error().message;
  write_file(d.folder / "model.safetensors.part", d.pinned.bytes["model.safetensors"].substr(0, 100));
  auto rest = d.download();
  ASSERT_FALSE(rest.ok());
  // k MiB + 50 - 100 rounds up to k MiB. The two small files, also missing, are not counted: their
  // 5,000 bytes would push this to k + 1, so the check goes file by file.
  EXPECT_EQ(rest.error().message.rfind("模型目录空间不足：至少需要 " + std::to_string(k) + " MiB，", 0), 0u)
      << rest.error().message;
  EXPECT_EQ(d.requests(), std::vector<std::string>{});
  // The refusal leaves the part as it was, ready to be resumed.
  EXPECT_EQ(fs::file_size(d.folder / "model.safetensors.part"), 100u);
}

TEST(SpeechDownload, WrongBytesAtFullSizeAreFetchedAgain) {
  struct Case {
    std::string label;
    std::string file;  // placed with wrong bytes of the pinned size
  };
  const Case cases[] = {{"a full part", "vocab.json.part"}, {"a final file", "vocab.json"}};
  for (const Case& c : cases) {
    SpeechDownload d;
    d.pinned.place(d.folder);
    fs::remove(d.folder / "vocab.json");
    // 3,000 bytes is the pinned size, so only the digest can show that the content is wrong.
    write_file(d.folder / c.file, pattern(3000, 9));
    ASSERT_TRUE(d.download().ok()) << c.label;
    // A request without a range means that the wrong bytes were dropped, not continued from their
    // end.
    EXPECT_EQ(d.requests(), std::vector<std::string>{"vocab.json -"}) << c.label;
    d.expect_complete();
  }
}

TEST(SpeechDownload, ABadTransferFailsAndKeepsWhatCanBeResumed) {
  SpeechDownload wrong;
  wrong.serve("vocab.json", pattern(3000, 5));
  auto refused = wrong.download();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "语音模型文件校验失败：vocab.json");
  // The first file was finished and stays, while merges.txt is absent because the download stops
  // at the first failure.
  EXPECT_EQ(names_in(wrong.folder), std::vector<std::string>{"model.safetensors"}) << "the bad part is deleted";

  SpeechDownload missing;
  fs::remove(missing.on_hub("merges.txt"));
  auto failed = missing.download();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("404"), std::string::npos) << failed.error().message;

  SpeechDownload folder_part;
  // A folder where the part file belongs is refused before the hub is asked.
  fs::create_directories(folder_part.folder / "model.safetensors.part");
  EXPECT_EQ(folder_part.download().error().message, "语音模型下载缓存无效");
  EXPECT_EQ(folder_part.requests(), std::vector<std::string>{});
}

TEST(SpeechDownload, CancellingKeepsThePartForTheNextAttempt) {
  SpeechDownload d;
  // The hub holds the transfer after its first piece, so the cancel comes
  // before the end however slowly this machine runs.
  write_file(d.on_hub("model.safetensors").string() + ".hold", "");
  // The cancel arrives once the first progress row shows bytes moving.
  d.job.exec(
      "CREATE TRIGGER cancel_on_progress AFTER INSERT ON tovi_speech_model_progress WHEN NEW.done>0 "
      "BEGIN UPDATE tovi_speech_job SET cancel=1; END");
  // The trigger sets the flag inside the database as the runner writes its progress, so the cancel
  // needs no second thread and no timing.
  auto cancelled = d.download();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, "已取消");
  std::error_code ec;
  const auto kept = fs::file_size(d.folder / "model.safetensors.part", ec);
  ASSERT_FALSE(ec);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 256u * 1024);

  d.job.exec("DROP TRIGGER cancel_on_progress");
  // With the flag still set, the second attempt would be stopped before its transfer began.
  d.job.exec("UPDATE tovi_speech_job SET cancel=0");
  fs::remove(d.on_hub("model.safetensors").string() + ".hold");
  ASSERT_TRUE(d.download().ok());
  // Entry 0 is the cancelled request; entry 1 must start at exactly the number of bytes kept.
  EXPECT_EQ(d.requests()[1], "model.safetensors bytes=" + std::to_string(kept) + "-");
  d.expect_complete();
}

}  // namespace
}  // namespace tovi::speech_sources_test
