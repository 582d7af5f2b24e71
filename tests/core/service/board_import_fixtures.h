// A board imported into a library by a real tovi-core from a package made
// at test time: a resources folder whose file dialog stand-in answers the
// package's path, and what the import left (its extraction folder and the
// stored paths of its files). The sweep tests and the desktop's linked-home
// test start from it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

namespace tovi::test {

namespace fs = std::filesystem;

// One picture made by ffmpeg from a lavfi source (kept apart from the
// ingest fixtures, whose poll helper the desktop tests have their own of).
inline bool make_picture(const fs::path& out, const std::string& source) {
  fs::create_directories(out.parent_path());
  return run_process(
             {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", out.string()})
             .exit_code == 0;
}

struct ImportedBoard {
  fs::path folder;                 // zurar-media/b<stem>, as stored
  std::vector<fs::path> files;     // the assets' stored paths
  std::vector<std::string> bytes;  // what each file held
};

inline std::string big_endian32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// Imports a board of three pictures into the library at `data` through a
// tovi-core started with TOVI_DATA_DIR spelled `data` as given; `scratch`
// holds the package and the resources.
inline ImportedBoard import_board(const fs::path& data, const fs::path& scratch) {
  const fs::path media = scratch / "board-media";
  const std::vector<std::string> names = {"red.png", "blue.png", "test.jpg"};
  EXPECT_TRUE(make_picture(media / names[0], "color=c=red:s=64x48"));
  EXPECT_TRUE(make_picture(media / names[1], "color=c=blue:s=64x48"));
  EXPECT_TRUE(make_picture(media / names[2], "testsrc=s=96x64"));
  Json nodes = Json::array();
  Json files = Json::array();
  std::string payload;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string bytes = read_file(media / names[i]);
    nodes.push_back({{"type", "asset"}, {"id", "n" + std::to_string(i)}, {"asset", static_cast<int64_t>(i + 1)}});
    files.push_back({{"asset", static_cast<int64_t>(i + 1)}, {"name", names[i]}, {"size", bytes.size()}});
    payload += bytes;
  }
  const std::string header = to_compact(Json{{"files", files}, {"zurar", {{"name", "旅行"}, {"nodes", nodes}}}});
  const fs::path package = scratch / "board.toviboard";
  write_file(package, "TOVIBOARD1\n" + big_endian32(static_cast<uint32_t>(header.size())) + header + payload);

  const fs::path resources = scratch / "board-resources";
  const fs::path dialog = resources / "native" / "bin" / "tovi-file-dialog";
  fs::create_directories(dialog.parent_path());
  write_file(dialog, "#!/bin/sh\nprintf '%s' '" + package.string() + "'\n");
  ::chmod(dialog.c_str(), 0755);

  ImportedBoard board;
  LibraryService lib(data, {{"TOVI_RESOURCES", resources.string()}});
  const Json reply = lib.result("zurarUnpack", Json::array());
  EXPECT_EQ(reply.value("name", ""), "旅行") << reply;
  for (const Json& node : reply.value("nodes", Json::array())) {
    const auto rows = lib.rows("SELECT path FROM assets WHERE id=?", {node["asset"]});
    EXPECT_EQ(rows.size(), 1u) << node;
    if (rows.empty()) continue;
    board.files.push_back(rows[0]["path"].get<std::string>());
    board.bytes.push_back(read_file(board.files.back()));
  }
  EXPECT_EQ(board.files.size(), names.size());
  if (!board.files.empty()) board.folder = board.files[0].parent_path();
  return board;
}

}  // namespace tovi::test
