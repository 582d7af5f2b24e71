// A running tovi-core with one board to save documents into, and the
// builders of board nodes the board tests share.
#pragma once

#include <string>

#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {

// `piece` written `count` times.
inline std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

inline Json board_node(const char* type, const std::string& id, Json keys = Json::object()) {
  keys["type"] = type;
  keys["id"] = id;
  return keys;
}

// `count` layouts, each the parent of the one before, under a note: the
// note's parent chain runs through all of them.
inline Json nested_layouts(int count) {
  Json nodes = Json::array({board_node("note", "n", {{"parent", "L1"}})});
  for (int i = 1; i <= count; ++i) {
    const std::string parent = i < count ? "L" + std::to_string(i + 1) : "";
    nodes.push_back(board_node("layout", "L" + std::to_string(i), {{"parent", parent}}));
  }
  return nodes;
}

struct BoardService {
  explicit BoardService(const fs::path& data, EnvChanges env = {}) : lib(data, std::move(env)) {
    const Json board = lib.result("zurarNew", Json::array({"测试"}));
    id = board.value("id", "");
    rev = board.value("rev", 0);
  }

  // The stored text of the board's document.
  std::string stored() {
    const auto rows = lib.rows("SELECT data FROM tovi_boards WHERE id=?", {id});
    return rows.empty() ? std::string() : rows[0]["data"].get<std::string>();
  }

  // Saves `doc` with the current revision: the stored text, or the refusal
  // prefixed by "!" (the stored text then must not have changed).
  std::string save(const Json& doc) {
    const std::string before = stored();
    const Json reply = lib.call("zurarSave", Json::array({id, rev, doc}));
    if (reply.contains("error")) {
      EXPECT_EQ(stored(), before);
      return "!" + reply["error"].get<std::string>();
    }
    EXPECT_EQ(reply["result"], rev + 1);
    rev = reply["result"].get<int64_t>();
    return stored();
  }

  LibraryService lib;
  std::string id;
  int64_t rev = 0;
};

}  // namespace tovi::test
