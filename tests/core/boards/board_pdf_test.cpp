// PDFs on boards through a real tovi-core: registering a PDF once per
// content with the real renderer, pages shown as PNG data URLs, text
// selections through the real text helper, and the renderer's and the text
// helper's failures played by stand-ins in the resources folder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/base64.h"
#include "shared/hash.h"
#include "tests/core/boards/board_media_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

const std::string kPng("\x89PNG\r\n\x1a\n", 8);

struct PdfLibrary {
  explicit PdfLibrary(EnvChanges extra = {}) : res(dir / "res") {
    EnvChanges env = res.env();
    env.insert(extra.begin(), extra.end());
    lib = std::make_unique<LibraryService>(dir / "lib", env);
    write_file(dir / "three.pdf", pages_pdf(3));
  }
  fs::path pdf_folder() const { return dir / "lib" / "zurar-media" / "pdf"; }
  // Opens the library again with the helpers' deadlines lowered, for the
  // one call that is to outlast it; everything before ran on the real ones,
  // which a busy machine needs.
  void lower_deadlines(const char* ms) {
    EXPECT_EQ(lib->core.finish().exit_code, 0);
    lib.reset();
    EnvChanges env = res.env();
    env["TOVI_TEST_PDF_DEADLINE_MS"] = ms;
    lib = std::make_unique<LibraryService>(dir / "lib", env);
  }
  Json add(const fs::path& path) { return lib->result("zurarAddFiles", Json::array({Json::array({path.string()})})); }

  TempDir dir;
  MediaResources res;
  std::unique_ptr<LibraryService> lib;
};

TEST(BoardPdf, APdfIsStoredOncePerContentWithItsFirstPage) {
  PdfLibrary f;
  const Json first = f.add(f.dir / "three.pdf");
  ASSERT_EQ(first.size(), 1u) << first;
  EXPECT_EQ(first[0]["kind"], "pdf");
  EXPECT_EQ(first[0]["name"], "three.pdf");
  EXPECT_EQ(first[0]["pages"], 3);
  EXPECT_EQ(first[0]["width"], 612);
  EXPECT_EQ(first[0]["height"], 792);
  const int64_t id = first[0]["id"].get<int64_t>();
  EXPECT_LT(id, 0);

  fs::copy_file(f.dir / "three.pdf", f.dir / "Copy.PDF");
  const Json second = f.add(f.dir / "Copy.PDF");
  EXPECT_EQ(second[0]["id"], id);
  EXPECT_EQ(second[0]["name"], "Copy.PDF");
  EXPECT_EQ(second[0]["pages"], 3);
  const std::string digest = sha256_hex(read_file(f.dir / "three.pdf"));
  EXPECT_EQ(names_in(f.pdf_folder()), (std::vector<std::string>{digest + "-1.png", digest + ".pdf"}));
  EXPECT_EQ(f.lib->count("SELECT count(*) FROM tovi_zurar_docs"), 1);
  EXPECT_EQ(f.lib->rows("SELECT name,path FROM tovi_zurar_docs")[0],
            (Json{{"name", "three.pdf"}, {"path", (f.pdf_folder() / (digest + ".pdf")).string()}}));

  // A copy without its row is reused, and the row made again.
  f.lib->exec("DELETE FROM tovi_zurar_docs");
  const Json again = f.add(f.dir / "three.pdf");
  EXPECT_EQ(again[0]["pages"], 3);
  EXPECT_EQ(names_in(f.pdf_folder()).size(), 2u);
}

TEST(BoardPdf, PagesAreRenderedOnceAndShownAsPngDataUrls) {
  PdfLibrary f;
  const int64_t id = f.add(f.dir / "three.pdf")[0]["id"].get<int64_t>();
  const std::string digest = sha256_hex(read_file(f.dir / "three.pdf"));
  const Json page = f.lib->result("zurarPdfPage", Json::array({id, 2}));
  EXPECT_EQ(page["pages"], 3);
  const std::string prefix = "data:image/png;base64,";
  const std::string url = page["data"].get<std::string>();
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  const auto png = base64_decode_strict(url.substr(prefix.size()));
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->substr(0, 8), kPng);
  EXPECT_EQ(*png, read_file(f.pdf_folder() / (digest + "-2.png")));

  // A page already rendered is read, not rendered again.
  write_file(f.pdf_folder() / (digest + "-3.png"), kPng + "kept");
  EXPECT_EQ(f.lib->result("zurarPdfPage", Json::array({id, 3}))["data"], prefix + base64_encode(kPng + "kept"));

  for (const Json& p : {Json(0), Json(4)})
    EXPECT_EQ(f.lib->error("zurarPdfPage", Json::array({id, p})), "页码超过文档范围") << p;
  EXPECT_NE(f.lib->error("zurarPdfPage", Json::array({id - 5, 1})), "");
}

TEST(BoardPdf, SelectionsReadTheTextOfTheDraggedLines) {
  PdfLibrary f;
  const int64_t id = f.add(f.dir / "three.pdf")[0]["id"].get<int64_t>();
  // Across the one line of page 2, from the left margin to the right.
  const double y = (792 - 700 - 3.0) / 792;
  const Json sel = f.lib->result("zurarPdfSelection", Json::array({id, 2, Json::array({0.05, y, 0.95, y})}));
  EXPECT_EQ(sel["text"], "Page 2 of the board");
  ASSERT_EQ(sel["rects"].size(), 1u) << sel;
  // Nothing under a drag across blank space.
  EXPECT_EQ(f.lib->result("zurarPdfSelection", Json::array({id, 1, Json::array({0, 0.9, 1, 0.95})})),
            (Json{{"rects", Json::array()}, {"text", ""}}));

  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::array({"x", 1, Json::array({0, 0, 1, 1})}), "文档编号无效"},
      {Json::array({id, 1.0, Json::array({0, 0, 1, 1})}), "页码无效"},
      {Json::array({-id, 1, Json::array({0, 0, 1, 1})}), "PDF 文档编号或页码无效"},
      {Json::array({INT64_MIN, 1, Json::array({0, 0, 1, 1})}), "PDF 文档编号或页码无效"},
      {Json::array({id, 0, Json::array({0, 0, 1, 1})}), "PDF 文档编号或页码无效"},
      {Json::array({id, 4, Json::array({0, 0, 1, 1})}), "PDF 文档不存在或页码超出范围"},
      {Json::array({id - 1, 1, Json::array({0, 0, 1, 1})}), "PDF 文档不存在或页码超出范围"},
      {Json::array({id, 1, Json::array({0, 0, 1})}), "PDF 选区无效"},
      {Json::array({id, 1, Json::array({0, 0, 1, 1.5})}), "PDF 选区无效"},
      {Json::array({id, 1, Json::array({0, 0, "1", 1})}), "PDF 选区无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.lib->error("zurarPdfSelection", c.args), c.error) << c.args;
  EXPECT_EQ(f.lib->result("capabilities", Json::array())["features"]["pdfTextSelection"], (Json{{"available", true}}));
}

// The renderer's failures: nothing is left at the page's path, and no
// temporary file of the renderer beside it.
TEST(BoardPdf, RendererFailuresLeaveNoFile) {
  PdfLibrary f;
  write_file(f.dir / "five.pdf", pages_pdf(5));
  const int64_t id = f.add(f.dir / "five.pdf")[0]["id"].get<int64_t>();
  const auto before = names_in(f.pdf_folder());
  fs::remove(f.res.bin / "tovi-board-pdf");
  struct Case {
    std::string body, error;
  } cases[] = {
      {"ffmpeg -v error -f lavfi -i testsrc=s=32x32 -frames:v 1 -f mjpeg \"$3\"\necho '{\"pages\":5}'",
       "PDF 组件返回无效图片"},
      {"cp \"$0\" \"$3\"; echo '{\"width\":1,\"height\":1,\"pages\":3}'", "PDF 组件返回无效页数"},
      {"echo '{\"pages\":5.0}'", "PDF 组件返回无效页数"},
      {"printf 'locked' >&2; exit 1", "PDF 无法打开、已加密或页码无效：locked"},
      {"exit 1", "PDF 无法打开、已加密或页码无效："},
      {"head -c 70000 /dev/zero | tr '\\0' ' '; echo '{\"pages\":5}'", "PDF 渲染组件输出过大"},
  };
  for (const Case& c : cases) {
    write_program(f.res.bin / "tovi-board-pdf", "#!/bin/sh\n" + c.body + "\n");
    EXPECT_EQ(f.lib->error("zurarPdfPage", Json::array({id, 4})), c.error) << c.body;
    EXPECT_EQ(names_in(f.pdf_folder()), before) << c.body;
  }
  fs::remove(f.res.bin / "tovi-board-pdf");
  EXPECT_EQ(f.lib->error("zurarPdfPage", Json::array({id, 4})),
            "当前安装缺少适用于本机的 PDF 渲染组件，请安装完整版本");
  EXPECT_EQ(f.lib->result("capabilities", Json::array())["features"]["pdfTextSelection"]["reason"],
            "PDF 文本层选择不可用：当前安装缺少画板 PDF 渲染组件");

  // A renderer that outlasts its deadline (lowered from 60 s).
  f.lower_deadlines("1000");
  write_program(f.res.bin / "tovi-board-pdf", "#!/bin/sh\necho x > \"$3\"; sleep 30\n");
  EXPECT_EQ(f.lib->error("zurarPdfPage", Json::array({id, 4})), "PDF 页面渲染超时");
  EXPECT_EQ(names_in(f.pdf_folder()), before);
}

TEST(BoardPdf, ARefusedPdfLeavesNoCopy) {
  PdfLibrary f;
  // Named and opened like a PDF, refused by the real renderer.
  const std::string broken = "%PDF-1.4\nnot a document\n";
  write_file(f.dir / "broken.pdf", broken);
  const Json reply = f.lib->call("zurarAddFiles", Json::array({Json::array({(f.dir / "broken.pdf").string()})}));
  EXPECT_NE(reply.value("error", std::string()).find("PDF 无法打开"), std::string::npos) << reply;
  EXPECT_FALSE(fs::exists(f.pdf_folder() / (sha256_hex(broken) + ".pdf")));
  EXPECT_EQ(f.lib->count("SELECT count(*) FROM tovi_zurar_docs"), 0);
  for (const std::string& name : names_in(f.pdf_folder())) ADD_FAILURE() << "left: " << name;

  // A PDF the renderer takes is stored as before.
  const Json added = f.add(f.dir / "three.pdf");
  ASSERT_EQ(added.size(), 1u) << added;
  EXPECT_TRUE(fs::exists(f.pdf_folder() / (sha256_hex(read_file(f.dir / "three.pdf")) + ".pdf")));
}

// A text helper that answers the probe as the real one does, then does
// what the test wrote into its mode file.
std::string text_stand_in(const std::string& probe) {
  return "#!/bin/sh\n"
         "d=\"$(dirname \"$0\")\"\n"
         "if [ \"$1\" = --runtime-info ]; then printf '%s\\n' '" +
         probe +
         "'; exit 0; fi\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/text.args\"\n"
         ". \"$d/text.mode\"\n";
}

TEST(BoardPdf, TextHelperFailuresAndItsProbe) {
  PdfLibrary f;
  const int64_t id = f.add(f.dir / "three.pdf")[0]["id"].get<int64_t>();
  const std::string probe = run_process({(kBuildBin / "tovi-pdf-text").string(), "--runtime-info"}).out;
  ASSERT_FALSE(probe.empty());
  const std::string probe_line = probe.substr(0, probe.size() - 1);
  fs::remove(f.res.bin / "tovi-pdf-text");
  write_program(f.res.bin / "tovi-pdf-text", text_stand_in(probe_line));
  const std::string exact = "{\"text\":\"\",\"rects\":[]}" + std::string(4194304 - 22, ' ');
  write_file(f.res.bin / "exact.json", exact);
  struct Case {
    std::string mode, answer;  // answer: the result, or "!" and the error
  } cases[] = {
      {"echo '{\"text\":\"ab\",\"rects\":[[0,0,0.5,0.5]]}'", R"({"rects":[[0,0,0.5,0.5]],"text":"ab"})"},
      {"cat \"$d/exact.json\"", R"({"rects":[],"text":""})"},
      {"cat \"$d/exact.json\"; printf ' '", "!PDF 文本组件输出过大，请缩小选区"},
      {"exit 1", "!无法读取 PDF 文本层"},
      {"printf '页面损坏' >&2; exit 1", "!页面损坏"},
  };
  for (const Case& c : cases) {
    write_file(f.res.bin / "text.mode", c.mode + "\n");
    const Json reply = f.lib->call("zurarPdfSelection", Json::array({id, 2, Json::array({1e-7, 0.25, 1, 0})}));
    const std::string got =
        reply.contains("error") ? "!" + reply["error"].get<std::string>() : to_compact(reply["result"]);
    EXPECT_EQ(got, c.answer) << c.mode;
  }
  // The points reach the helper in shortest decimal form without exponent.
  EXPECT_EQ(read_file(f.res.bin / "text.args"),
            (f.pdf_folder() / (sha256_hex(read_file(f.dir / "three.pdf")) + ".pdf")).string() +
                "\n2\n0.0000001\n0.25\n1\n0\n");

  // Probes of another version or protocol make the feature unavailable.
  const std::string mismatch = "PDF 文本组件协议不匹配，请重新安装完整安装包";
  const std::string version = Json::parse(probe_line)["version"].get<std::string>();
  struct Probe {
    std::string line, reason;
  } probes[] = {
      {std::string(probe_line).replace(probe_line.find(version), version.size(), "0.0.1"), mismatch},
      {std::string(probe_line).replace(probe_line.find("\"protocolVersion\":1"), 19, "\"protocolVersion\":1.0"),
       mismatch},
      {"{\"protocolVersion\":1}", mismatch},
      {"not json", "PDF 文本组件状态无效"},
  };
  for (const Probe& p : probes) {
    write_program(f.res.bin / "tovi-pdf-text", text_stand_in(p.line));
    const Json cap = f.lib->result("capabilities", Json::array())["features"]["pdfTextSelection"];
    EXPECT_EQ(cap["available"], false) << p.line;
    EXPECT_EQ(cap["reason"].get<std::string>().rfind("PDF 文本层选择不可用：" + p.reason, 0), 0u) << cap;
    const std::string error = f.lib->error("zurarPdfSelection", Json::array({id, 1, Json::array({0, 0, 1, 1})}));
    EXPECT_EQ(error.rfind("PDF 文本层选择不可用: " + p.reason, 0), 0u) << error;
  }
  fs::remove(f.res.bin / "tovi-pdf-text");
  EXPECT_EQ(f.lib->result("capabilities", Json::array())["features"]["pdfTextSelection"],
            (Json{{"available", false}, {"reason", "PDF 文本层选择不可用：当前安装缺少 PDF 文本组件 tovi-pdf-text"}}));

  // A selection that outlasts its deadline (lowered from 23 s; the probe
  // keeps its 5 s, which are below the lowered value).
  f.lower_deadlines("8000");
  write_program(f.res.bin / "tovi-pdf-text", text_stand_in(probe_line));
  write_file(f.res.bin / "text.mode", "sleep 30\n");
  EXPECT_EQ(f.lib->error("zurarPdfSelection", Json::array({id, 2, Json::array({1e-7, 0.25, 1, 0})})),
            "PDF 文本读取超时，请尝试较小的文档或选区");
}

// While the file is being rewritten by another thread, every copy the
// library keeps still hashes to the name it is stored under.
TEST(BoardPdf, ASourceRewrittenDuringAddsIsStoredUnderItsOwnDigest) {
  PdfLibrary f;
  const std::string a = pages_pdf(1), b = pages_pdf(2);
  const fs::path source = f.dir / "moving.pdf";
  write_file(source, a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      FILE* out = std::fopen(source.c_str(), "r+b");
      if (!out) continue;
      const std::string& bytes = i % 2 ? a : b;
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
    }
  });
  for (int i = 0; i < 12; ++i) (void)f.lib->call("zurarAddFiles", Json::array({Json::array({source.string()})}));
  stop = true;
  writer.join();
  int stored = 0;
  for (const auto& name : names_in(f.pdf_folder())) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".pdf") continue;
    ++stored;
    EXPECT_EQ(sha256_hex(read_file(f.pdf_folder() / name)) + ".pdf", name);
  }
  EXPECT_GE(stored, 1);
  for (const Json& row : f.lib->rows("SELECT digest,path FROM tovi_zurar_docs"))
    EXPECT_EQ(sha256_hex(read_file(row["path"].get<std::string>())), row["digest"]);
}

}  // namespace
}  // namespace tovi::test
