// The caption tool through a real tovi-core: speech passages written into
// tovi_passages become an SRT file in the library's caption folder, named
// after the asset's cleaned stem, or a refusal that leaves no file.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/core/toolbox/tool_library.h"

namespace tovi::test {
namespace {

struct Captions {
  TempDir dir;
  ToolLibrary t{dir.path()};
  fs::path folder = dir / "data" / "字幕导出";

  int64_t audio(const std::string& name) {
    // Made under a plain name: ffmpeg would read "a:" as a protocol.
    const fs::path made = dir / "made.wav", file = dir / "media" / name;
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(make_wav(made));
    fs::rename(made, file);
    return t.add(file);
  }
  void passage(int64_t asset, const Json& offset, const Json& stop, const std::string& body) {
    t.lib->exec("INSERT INTO tovi_passages(asset,offset,stop,body) VALUES(?,?,?,?)", {asset, offset, stop, body});
  }
  Json run(int64_t asset) { return t.run("caption", Json::array({asset})); }
};

TEST(Captions, PassagesBecomeCuesInTimeOrder) {
  Captions c;
  const int64_t asset = c.audio("talk.wav");
  c.passage(asset, 3723.4567, 3725, "after the hour");
  c.passage(asset, 0, 1.5, "two\n  \twords");       // an integer start is read as seconds
  c.passage(asset, 2, 3, "\t\n");                   // passes the filter, an empty cue text
  c.passage(asset, 1, 2, "   ");                    // spaces only: not a passage
  c.passage(asset, 4, 5, "你好\u3000世界\u00a0!");  // Unicode white space folds too
  for (const Json& entry : c.t.lib->result("toolboxList", Json::array()))
    if (entry["id"] == "caption") {
      EXPECT_EQ(entry["available"], true) << entry;
    }

  const Json run = c.run(asset);
  ASSERT_EQ(run["exports"].size(), 1u) << run;
  EXPECT_EQ(run["created"], Json::array());
  EXPECT_EQ(run["messages"], Json::array({"talk.wav\n已从本机转写导出 4 条 SRT 字幕；源音视频和转写记录保持不变"}));
  const fs::path file = run["exports"][0].get<std::string>();
  EXPECT_EQ(file.parent_path(), c.folder);
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("talk-[0-9]+-[0-9]+-[0-9]+\\.srt"))) << file;
  EXPECT_EQ(read_file(file),
            "1\r\n00:00:00,000 --> 00:00:01,500\r\ntwo words\r\n\r\n"
            "2\r\n00:00:02,000 --> 00:00:03,000\r\n\r\n\r\n"
            "3\r\n00:00:04,000 --> 00:00:05,000\r\n你好 世界 !\r\n\r\n"
            "4\r\n01:02:03,457 --> 01:02:05,000\r\nafter the hour\r\n\r\n");
  // The passages stay as they were.
  EXPECT_EQ(c.t.lib->count("SELECT count(*) FROM tovi_passages WHERE asset=?", {asset}), 5);
}

TEST(Captions, RefusalsLeaveNoFile) {
  struct Case {
    Json offset, stop;
    const char* error;
  };
  const std::vector<Case> cases = {
      {0.0001, 0.0004, "字幕片段时长不足一毫秒"},
      {864001, 864002, "转写时间轴无效"},
      {-1, 2, "转写时间轴无效"},
      {5, 5, "转写片段结束时间不晚于开始时间"},
  };
  Captions c;
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t asset = c.audio("case" + std::to_string(i) + ".wav");
    c.passage(asset, 1, 2, "a good cue first");
    c.passage(asset, cases[i].offset, cases[i].stop, "the bad one");
    const Json run = c.run(asset);
    EXPECT_EQ(run["errors"], Json::array({"case" + std::to_string(i) + ".wav：" + cases[i].error})) << i;
    EXPECT_EQ(run["exports"], Json::array());
  }
  EXPECT_EQ(names_in(c.folder), std::vector<std::string>());
}

TEST(Captions, AnAssetWithoutPassagesIsRefusedBeforeAnyFolderIsMade) {
  Captions c;
  const int64_t spoken = c.audio("spoken.wav");
  c.passage(spoken, 0, 1, "elsewhere");
  const int64_t silent = c.audio("silent.wav");
  c.passage(silent, 0, 1, "  ");
  EXPECT_EQ(c.run(silent)["errors"],
            Json::array({"silent.wav：此素材尚无本机转写，请先在语音搜索中转写所选素材再导出 SRT"}));
  EXPECT_FALSE(fs::exists(c.folder));
}

TEST(Captions, FileNamesDropCharactersThatNoNameMayHold) {
  Captions c;
  struct Case {
    const char* name;
    const char* stem;
  };
  for (const Case& k : {Case{"a:b?c.wav", "abc"}, Case{"???.wav", "字幕"}}) {
    const int64_t asset = c.audio(k.name);
    c.passage(asset, 0, 1, "x");
    const Json run = c.run(asset);
    ASSERT_EQ(run["exports"].size(), 1u) << run;
    const std::string name = fs::path(run["exports"][0].get<std::string>()).filename().string();
    EXPECT_TRUE(name.starts_with(std::string(k.stem) + "-")) << name;
  }
}

}  // namespace
}  // namespace tovi::test
