/*
 * Checks two text searches with tables of samples: one finds a generator's name in a path or
 * prompt, the other decides whether a text is an AI content label record.
 */
#include "core/media/aigc_labels.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

// A letter right before or after a Latin name spoils the match, but a digit or underscore may
// follow, as in veo3 and flux_dev. A Chinese name still matches with Latin letters after it.
TEST(DetectGenerator, NamesTheFirstGeneratorWhoseNameStandsAsAWord) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"D:\\AI\\midjourney\\a.png", "Midjourney"},
      // A letter after the needle: row 1 fails and the later rows are tried.
      {"D:\\AI\\midjourneys\\a.png", ""},
      {"D:\\AI\\midjourneys\\flux\\a.png", "Flux"},
      {"flux_dev_00012.png", "Flux"},
      {"influx.png", ""},
      {"SDXL base model", "Stable Diffusion"},
      {"made with Stable-Diffusion", "Stable Diffusion"},
      {"veo3", "Veo"},
      {"ChatGPT image", "GPT Image"},
      {"Sora2", "Sora"},
      {"即梦AI", "即梦"},
      {"万相2.1", "通义万相"},
      {"可灵kling", "可灵"},
      {"Minimax by niji", "Midjourney"},
      {"/home/u/Midjourney Exports/a.png", "Midjourney"},
      {"DREAM MACHINE", "Luma"},
      {"Ünïcode SUNO", "Suno"},
      {"nikon", ""},
      {"", ""},
      {"\xFF\xFE flux", "Flux"},  // invalid UTF-8 is replaced, not fatal
  };
  for (const auto& c : cases) EXPECT_EQ(detect_generator(c.text), c.expected) << c.text;
  // Text after a NUL byte is searched too.
  EXPECT_EQ(detect_generator(std::string("made by\0VEO 3", 13)), "Veo");
}

// Case matters for the TC260PG mark but not for an AIGC key. ContentProducer counts beside
// SecurityData, but not beside Label alone.
TEST(IsAigcLabel, RecognisesImplicitLabelRecordsOnly) {
  const struct {
    const char* text;
    bool label;
  } cases[] = {
      {R"({"AIGC":{"Label":"1","ContentProducer":"001191","ProduceID":"abc"}})", true},
      {"  AIGC = {\"Label\": 1}", true},
      {"aigc={x}", true},
      {"meta TC260PG data", true},
      {R"({"SecurityData":"x","ContentProducer":"y"})", true},
      {R"({"ContentPropagator":"z"})", true},
      {R"({"Label":"1","ContentProducer":"y"})", false},
      {"a poster with a label that says hello", false},
      {"tc260pg", false},
      {"AIGC is fun", false},
      {"   ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_aigc_label(c.text), c.label) << c.text;
}

}  // namespace
}  // namespace tovi
