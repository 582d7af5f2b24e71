// Fixtures of the visual search tests: a library served by the real
// tovi-core whose installation holds the built tovi-clip (or its stand-in),
// the small generated embedding model and a vocabulary pinned through
// TOVI_TEST_MODEL_PINS, a stand-in model hub on 127.0.0.1 serving them at
// their pinned addresses, and pictures and videos of one colour each.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shared/hash.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/onnx_models.h"
#include "tests/support/stand_in_server.h"

namespace tovi::test {

inline constexpr const char* kClipRepository = "tovi-tests/clip-small";
inline constexpr const char* kClipRevision = "0123456789abcdef0123456789abcdef01234567";

// Ids 2 and 3 frame every text; 红 and red point at red pictures in the
// generated model. The filler tokens make the file long enough to watch a
// slow transfer.
inline std::string clip_vocab_text() {
  std::string text = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n红\nred\ngreen\nblue\n";
  for (int i = 0; i < 20000; ++i) text += "tok" + std::to_string(i) + "\n";
  return text;
}

// The generated model, written once per program.
inline const fs::path& clip_model_file() {
  static TempDir* folder = [] {
    auto* made = new TempDir;
    EXPECT_EQ(write_onnx_models(made->path(), {"clip"}), "");
    return made;
  }();
  static const fs::path file = folder->path() / "clip.onnx";
  return file;
}

inline Json clip_pin(const std::string& bytes) { return Json{{"bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}}; }

struct VisualLibrary {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path media = dir / "media";
  fs::path hub_root = dir / "hub";
  fs::path hub_log = dir / "hub.log";
  std::string model = read_file(clip_model_file());
  std::string vocab = clip_vocab_text();
  std::string revision = kClipRevision;
  Json pins = Json{{"origin", "https://127.0.0.1:9/"},
                   {"models",
                    {{"chinese-clip",
                      {{"repository", kClipRepository},
                       {"revision", kClipRevision},
                       {"onnx/model_quantized.onnx", clip_pin(read_file(clip_model_file()))},
                       {"vocab.txt", clip_pin(clip_vocab_text())}}}}}};
  std::unique_ptr<StandInServer> hub;
  fs::path ca;
  std::unique_ptr<LibraryService> lib;

  // The real helper, or the stand-in of the client tests.
  explicit VisualLibrary(bool real_helper = true) {
    const fs::path bin = data / "resources" / "native" / "bin";
    fs::create_directories(bin);
    const fs::path built = fs::path(TOVI_BINARY_DIR) / "native" / "bin";
    if (real_helper) {
      fs::create_symlink(built / "tovi-clip", bin / "tovi-clip");
      fs::create_symlink(built / "libonnxruntime.so.1", bin / "libonnxruntime.so.1");
    } else {
      fs::create_symlink(TOVI_TEST_FAKE_CLIP, bin / "tovi-clip");
      write_file(bin / "libonnxruntime.so.1", "");
    }
  }

  // Where the hub serves a pinned file.
  fs::path on_hub(const std::string& name) const { return hub_root / kClipRepository / "resolve" / revision / name; }

  // Serves both pinned files over HTTPS.
  void serve() {
    for (const auto& [name, bytes] : {std::pair{"onnx/model_quantized.onnx", model}, std::pair{"vocab.txt", vocab}}) {
      fs::create_directories(on_hub(name).parent_path());
      write_file(on_hub(name), bytes);
    }
    if (hub) return;
    ca = make_test_certificate(dir.path(), "127.0.0.1");
    hub = start_model_hub(hub_root, ca, hub_log);
    pins["origin"] = hub->origin() + "/";
  }
  // The hub's log: "path\trange" lines.
  std::vector<std::string> hub_requests() const {
    std::vector<std::string> lines;
    std::ifstream in(hub_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void start(EnvChanges env = {}) {
    env["TOVI_TEST_MODEL_PINS"] = pins.dump();
    if (!ca.empty()) env["CURL_CA_BUNDLE"] = ca.string();
    lib = std::make_unique<LibraryService>(data, env);
  }

  // red, green and blue pictures and one-second videos, added to the library.
  void add_colours() {
    for (const char* colour : {"red", "green", "blue"}) {
      ASSERT_TRUE(make_png(media / (std::string(colour) + ".png"), colour));
      ASSERT_TRUE(ffmpeg_make(media / (std::string(colour) + ".mp4"),
                              std::string("color=c=") + colour + ":s=64x48:d=1:r=10", {"-pix_fmt", "yuv420p", "-an"}));
    }
    lib->result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
    ASSERT_EQ(lib->count("SELECT COUNT(*) FROM assets WHERE kind IN ('image','video') AND status=1"), 6);
  }
  int64_t asset_id(const std::string& name) {
    const auto rows = lib->rows("SELECT id FROM assets WHERE name=?", {name});
    return rows.empty() ? -1 : rows[0]["id"].get<int64_t>();
  }

  Json status() { return lib->result("aiStatus", Json::array()); }
  // Waits until the status has the state (and, for "ready", nothing left
  // to embed and an index published); the last status.
  Json wait_for(const std::string& state) {
    Json last;
    eventually([&] {
      last = status();
      if (last.value("state", "") != state) return false;
      return state != "ready" || (last.value("todo", -1) == 0 && last["publishedRevision"].is_string());
    });
    return last;
  }

  fs::path staging() const {
    const fs::path parent = data / "models" / "managed" / "chinese-clip" / "staging";
    std::error_code ec;
    fs::directory_iterator first(parent, ec);
    return !ec && first != fs::directory_iterator() ? first->path() : parent / "none";
  }
};

}  // namespace tovi::test
