// A stand-in for a second tovi-core process in the model store tests: takes
// a model lock or a memory lease through the core library (or claims a
// store, or quick-checks model folders with a fresh verification cache),
// says what happened on one line, and holds what it took until its
// standard input closes, or until it is killed.
//
//   model_lock_holder lock <lock folder> <model id>
//   model_lock_holder lease <data folder> <bytes>
//   model_lock_holder claim <data folder> <store root>
//   model_lock_holder verify - -   (quick-checks each folder named on a
//       line of its input against the manifest in <folder>.manifest)
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/models/model_manifest.h"
#include "core/models/model_policy.h"
#include "core/models/model_store.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void hold_until_input_closes() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

tovi::Result<tovi::AppState> open_library(const std::string& data) {
  auto db = tovi::open_database(data + "/library.db", SQLITE_OPEN_READWRITE, 20000);
  TOVI_TRY(db);
  return tovi::AppState{data, data + "/resources", std::move(db).value()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  if (mode == "lock") {
    auto lock = tovi::lock_model(argv[2], argv[3]);
    if (!lock) return say("error " + lock.error().joined()), 1;
    say(*lock ? "locked" : "busy");
    hold_until_input_closes();
    return 0;
  }
  if (mode == "verify") {
    std::string folder;
    while (std::getline(std::cin, folder)) {
      std::ifstream in(folder + ".manifest");
      std::stringstream manifest;
      manifest << in.rdbuf();
      auto checked = tovi::quick_verify_model_files(folder, manifest.str());
      say(checked ? "ok" : "error " + checked.error().message);
    }
    return 0;
  }
  auto state = open_library(argv[2]);
  if (!state) return say("error " + state.error().joined()), 1;
  if (mode == "lease") {
    auto lease = tovi::acquire_model_memory(*state, std::strtoull(argv[3], nullptr, 10));
    if (!lease) return say("error " + lease.error().joined()), 1;
    say("leased " + lease->path.filename().string());
    hold_until_input_closes();
    return 0;
  }
  if (mode == "claim") {
    auto claimed = tovi::claim_model_store(state->db, argv[3]);
    if (!claimed) return say("error " + claimed.error().joined()), 1;
    say("claimed");
    return 0;
  }
  return 2;
}
