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
//   model_lock_holder install <data folder> <model id> <revision> <files folder> <stop>
//       installs the files of <files folder> into the library's store and
//       kills itself with SIGKILL at <stop>: "half-staged" (one file
//       placed), or the store step "verifying", "publishing" or "moved";
//       with "none" it publishes and says "installed".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/models/model_install.h"
#include "core/models/model_manifest.h"
#include "core/models/model_policy.h"
#include "core/models/model_store.h"
#include "shared/hash.h"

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

[[noreturn]] void crash() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// The files below `folder` as manifest entries, with their contents.
std::vector<std::pair<tovi::ModelFileEntry, std::string>> files_below(const std::filesystem::path& folder) {
  std::vector<std::pair<tovi::ModelFileEntry, std::string>> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string name = item.path().lexically_relative(folder).generic_string();
    files.push_back({{name, bytes.str().size(), tovi::sha256_hex(bytes.str())}, bytes.str()});
  }
  return files;
}

int install(tovi::AppState& state, const std::string& model, const std::string& revision,
            const std::filesystem::path& source, const std::string& stop) {
  tovi::set_model_store_step_hook_for_testing([stop](std::string_view step) -> tovi::Status {
    if (step == stop) crash();
    return {};
  });
  auto store = tovi::open_model_store(state.db, tovi::model_store_root(state));
  if (!store) return say("error " + store.error().joined()), 1;
  const auto files = files_below(source);
  std::vector<tovi::ModelFileEntry> entries;
  for (const auto& file : files) entries.push_back(file.first);
  auto guard = tovi::begin_model_install(*store, model, revision, entries);
  if (!guard) return say("error " + guard.error().joined()), 1;
  for (const auto& [entry, bytes] : files) {
    const std::filesystem::path target = guard->staging / entry.name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
    if (stop == "half-staged") crash();
  }
  auto published = tovi::publish_model_version(std::move(*guard), std::nullopt,
                                               [](const std::filesystem::path&) -> tovi::Status { return {}; });
  if (!published) return say("error " + published.error().joined()), 1;
  say("installed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "install") {
    auto state = open_library(argv[2]);
    if (!state) return say("error " + state.error().joined()), 1;
    return install(*state, argv[3], argv[4], argv[5], argv[6]);
  }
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
