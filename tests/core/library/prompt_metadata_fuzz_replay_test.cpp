// Replays the inputs that once crashed the prompt metadata fuzzer (kept in
// tests/fixtures/prompt_metadata/ by fuzz/run.sh) and a few hostile shapes
// built here, through the same harness the fuzzer runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/prompt_metadata_harness.h"
#include "tests/core/library/prompt_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Asserts nothing itself: an input passes when the harness returns without crashing. The size goes
// along with the pointer, so zero bytes inside an input do not cut it short.
void run(const std::string& bytes) {
  fuzz::run_prompt_metadata_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(PromptMetadataFuzzReplay, KeptCrashInputs) {
  const fs::path folder = fs::path(TOVI_SOURCE_DIR) / "tests/fixtures/prompt_metadata";
  // With an error code, a folder that cannot be opened gives an iterator already at its end
  // instead of an exception, and the loop body does not run.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    run(test::read_file(entry.path()));
  }
}

TEST(PromptMetadataFuzzReplay, HostileShapes) {
  const std::string deep_array(1 << 20, '[');
  const std::string deep_xml = [] {
    std::string s = "<x:xmpmeta xmlns:x=\"m\">";
    for (int i = 0; i < 50000; ++i) s += "<title>";
    return s + "</x:xmpmeta>";
  }();
  // The third input declares 0xFFFFFFFF data bytes and ends right after the chunk type, so the
  // declared length alone must not drive a read or an allocation. The two deep strings go in bare
  // and also wrapped in a PNG text chunk, which takes them through different readers.
  const std::vector<std::string> inputs = {
      "",
      test::kPngSignature,
      test::kPngSignature + test::be32(0xFFFFFFFF) + "tEXt",
      test::png_file({test::ztxt_chunk("prompt", std::string(8u << 20, '{'))}),
      test::png_file({test::text_chunk("prompt", "{\"1\":" + deep_array + "}")}),
      test::png_file({test::itxt_chunk("xml:com.adobe.xmp", deep_xml, true)}),
      deep_array,
      deep_xml,
      "<x:xmpmeta><!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>&e;</x:xmpmeta>",
      std::string("\xC3\x28\xA0\xA1\xE2\x28\xA1\xF0\x28\x8C\xBC", 11),
  };
  for (const auto& input : inputs) run(input);
}

}  // namespace
}  // namespace tovi
