/*
 * Runs the WAV writer against real files in temporary directories and compares its results with
 * the bytes on disk. A writer starts a partial file with 44 zero bytes where the header will go,
 * and appended samples or silence follow them. Finalizing fills in the header and moves the file
 * to its final name. The tests check the state between these steps: the frame count has to match
 * the file size even after a refused append, and a writer that never finishes has to take its
 * partial file with it.
 */
#include "desktop/capture/wav_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "shared/formats/byte_reader.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::TempDir;

std::string file_bytes(const fs::path& path) { return test::read_file(path); }

TEST(WavWriterTest, SilenceIsWrittenInBlocksOf4096Frames) {
  // A cap between the blocks shows where they end: the block that would
  // cross it is refused whole, the ones before it stay.
  struct Case {
    uint64_t cap_frames;
    uint64_t frames_after;
    bool ok;
  };
  // A cap of 8192 is filled by two blocks, so the third is refused. At 4095 even the first block
  // is one frame too long, and nothing is written.
  const Case cases[] = {
      {20'000, 10'000, true},  // 4096 + 4096 + 1808
      {10'000, 10'000, true},  // exactly the cap
      {9'999, 8'192, false},   // the third block of 1808 does not fit
      {8'192, 8'192, false},  {4'095, 0, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The last argument is a cap in bytes: two channels of 16-bit samples make 4 bytes a frame.
    auto writer = create_wav_file(dir.path(), 8000, 2, c.cap_frames * 4);
    ASSERT_TRUE(writer.ok()) << writer.error().joined();
    Status wrote = append_silence(*writer, 10'000);
    EXPECT_EQ(wrote.ok(), c.ok) << c.cap_frames;
    if (!c.ok) {
      EXPECT_EQ(wrote.error().message, "音频文件超过4GiB上限");
    }
    EXPECT_EQ(writer->frames, c.frames_after) << c.cap_frames;
    // The size on disk shows that a refused block leaves no stray bytes: with a cap of 9999 the
    // file is 44 + 8192 * 4 = 32812 bytes.
    EXPECT_EQ(fs::file_size(writer->partial_path), 44 + c.frames_after * 4) << c.cap_frames;
  }
}

TEST(WavWriterTest, TheCapTakesExactlyItsFramesAndRefusesOneMore) {
  TempDir dir;
  // Stereo: 4 bytes a frame; a cap that is no whole number of frames keeps
  // whole frames below it.
  auto writer = create_wav_file(dir.path(), 48000, 2, 4 * 100 + 3);
  ASSERT_TRUE(writer.ok());
  // 403 bytes / 4 rounds down to 100 frames.
  EXPECT_EQ(writer->frame_cap(), 100u);
  // The vectors count samples, not frames: 180, 20 and 2 samples are 90, 10 and 1 stereo frames.
  const std::vector<int16_t> ninety(180, 7), ten(20, 9), one(2, 5);
  ASSERT_TRUE(append_pcm(*writer, ninety).ok());
  ASSERT_TRUE(append_pcm(*writer, ten).ok());
  EXPECT_EQ(writer->frames, 100u);
  const auto size_before = fs::file_size(writer->partial_path);
  Status over = append_pcm(*writer, one);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "音频文件超过4GiB上限");
  EXPECT_EQ(fs::file_size(writer->partial_path), size_before);
  EXPECT_EQ(writer->frames, 100u);
  // A partial frame is refused before the cap is looked at.
  const std::vector<int16_t> odd(3, 1);
  // Three samples are one and a half frames. The writer is already full, so the message shows
  // which check ran first.
  Status partial = append_pcm(*writer, odd);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message, "PCM声道不完整");
  // Refused appends do not spoil the writer: it still finishes, with exactly the 100 accepted
  // frames.
  auto done = finalize_wav(*writer);
  ASSERT_TRUE(done.ok()) << done.error().joined();
  EXPECT_EQ(fs::file_size(*done), 44u + 400u);
}

TEST(WavWriterTest, TheRealCapKeepsTheRiffSizeWithin32Bits) {
  // The RIFF size field counts everything after its own first 8 bytes: 36 bytes of header plus the
  // data. The sum is 2^32 - 1, the largest value the field can hold.
  EXPECT_EQ(kWavDataCapBytes + 36, 4'294'967'295u);
  TempDir dir;
  auto writer = create_wav_file(dir.path(), 384000, 2);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(writer->data_cap_bytes, kWavDataCapBytes);
  EXPECT_EQ(writer->frame_cap(), kWavDataCapBytes / 4);
  // At 384 kHz in stereo the cap is reached after about 46 minutes.
  EXPECT_EQ(writer->frame_cap() / 384000 / 60, 46u);
}

TEST(WavWriterTest, NoFramesCannotBeFinishedAndLeaveNoFile) {
  TempDir dir;
  {
    // The inner block destroys the writer before the directory is listed again, since the partial
    // file is removed with the writer and not by the failed finalize alone.
    auto writer = create_wav_file(dir.path(), 48000, 1);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
    auto done = finalize_wav(*writer);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, "音频没有有效数据");
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WavWriterTest, AnExistingFinalNameIsLeftUntouched) {
  TempDir dir;
  {
    auto writer = create_wav_file(dir.path(), 16000, 1);
    ASSERT_TRUE(writer.ok());
    // The name is taken only after the writer has chosen it, so the clash can first show in
    // finalize_wav. A plain POSIX rename would replace this file without an error.
    test::write_file(writer->final_path, "someone else's");
    ASSERT_TRUE(append_silence(*writer, 16).ok());
    auto done = finalize_wav(*writer);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(file_bytes(writer->final_path), "someone else's");
  }
  // The partial file went with the writer; the other file stays.
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(names[0].ends_with(".partial.wav"));
}

TEST(WavWriterTest, AStereo48kHeaderAndData) {
  TempDir dir;
  const fs::path out = dir / "a" / "b";  // made with its parents
  auto writer = create_wav_file(out, 48000, 2);
  ASSERT_TRUE(writer.ok());
  // The writer reports a resolved path, so the expected one is resolved too; the two could differ
  // if the temporary directory is reached through a symlink.
  EXPECT_EQ(writer->partial_path.parent_path(), fs::canonical(out));
  const std::string stem = writer->final_path.stem().string();
  EXPECT_TRUE(std::regex_match(stem, std::regex("ToviAudio-[0-9]+-" + std::to_string(getpid()) + "-[0-9]+"))) << stem;
  EXPECT_EQ(writer->partial_path.filename().string(), stem + ".partial.wav");
  EXPECT_EQ(file_bytes(writer->partial_path), std::string(44, '\0'));
  // Four samples are two stereo frames, 8 bytes. Their values show sign and byte order: 0x1234 is
  // stored as 34 12, and -32768 as 00 80.
  const std::vector<int16_t> samples = {1, -1, 0x1234, -32768};
  ASSERT_TRUE(append_pcm(*writer, samples).ok());
  auto done = finalize_wav(*writer);
  ASSERT_TRUE(done.ok()) << done.error().joined();
  EXPECT_EQ(*done, writer->final_path);
  EXPECT_FALSE(fs::exists(writer->partial_path));
  const std::string b = file_bytes(*done);
  ASSERT_EQ(b.size(), 44u + 8u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(*le32_at(b, 4), 8u + 36u);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(*le32_at(b, 16), 16u);
  EXPECT_EQ(*le16_at(b, 20), 1u);
  EXPECT_EQ(*le16_at(b, 22), 2u);
  EXPECT_EQ(*le32_at(b, 24), 48000u);
  // Bytes per second: 48000 frames * 4 bytes.
  EXPECT_EQ(*le32_at(b, 28), 192000u);
  EXPECT_EQ(*le16_at(b, 32), 4u);
  EXPECT_EQ(*le16_at(b, 34), 16u);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(*le32_at(b, 40), 8u);
  // The length is given because the literal contains zero bytes; without it the string would end
  // after \x01.
  EXPECT_EQ(b.substr(44), std::string("\x01\x00\xff\xff\x34\x12\x00\x80", 8));
}

TEST(WavWriterTest, FilesMadeInOneNanosecondDifferBySequence) {
  TempDir dir;
  auto a = create_wav_file(dir.path(), 8000, 1);
  auto b = create_wav_file(dir.path(), 8000, 1);
  ASSERT_TRUE(a.ok() && b.ok());
  const auto parts = [](const fs::path& p) {
    const std::string s = p.stem().string();
    const auto last = s.rfind('-');
    // Splits at the last dash, so the number after it is the sequence and the rest holds the time
    // and process parts.
    return std::pair(s.substr(0, last), std::stoull(s.substr(last + 1)));
  };
  // Holds whether or not the clock moved between the two calls, as long as nothing else in the
  // process creates a writer in between.
  EXPECT_EQ(parts(b->final_path).second, parts(a->final_path).second + 1);
  EXPECT_NE(a->final_path, b->final_path);
}

TEST(WavWriterTest, AnOutputPathThatIsAFileFails) {
  TempDir dir;
  test::write_file(dir / "plain", "x");
  auto writer = create_wav_file(dir / "plain", 8000, 1);
  ASSERT_FALSE(writer.ok());
  // Here the file stands where a parent directory would have to be, so creating the directories
  // fails.
  auto nested = create_wav_file(dir / "plain" / "below", 8000, 1);
  ASSERT_FALSE(nested.ok());
}

}  // namespace
}  // namespace tovi
