// AppState: the per-thread context of the core (data folder, resources
// folder, one connection to library.db) and the outcome every method
// handler answers with. An AppState belongs to one thread at a time;
// dropping it closes its connection.
#pragma once

#include <filesystem>
#include <string>

#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct AppState {
  std::filesystem::path data_dir;
  std::filesystem::path resources_dir;
  Connection db;
};

// Reads an environment variable that must be set (the environment reader).
Result<std::string> env_text(const char* name);

// Opens <TOVI_DATA_DIR>/library.db read-only or read-write (never creating
// it) with the busy timeout in seconds; a missing library fails with a
// sentence naming the folder and how to create it.
Result<AppState> open_state(bool read_only, int busy_seconds);
// open_state(read-write, 20) followed by "PRAGMA synchronous=NORMAL;".
Result<AppState> open_state_rw();

// The answer of a method handler: a result, an error, or "not my method".
struct MethodOutcome {
  enum class Kind { kOk, kErr, kNotMine };
  Kind kind = Kind::kNotMine;
  Json value;
  UserError error;

  static MethodOutcome ok(Json v) { return {Kind::kOk, std::move(v), {}}; }
  static MethodOutcome err(UserError e) { return {Kind::kErr, nullptr, std::move(e)}; }
  static MethodOutcome not_mine() { return {}; }
  template <class T>
  static MethodOutcome from(Result<T> r) {
    if (!r) return err(std::move(r).error());
    return ok(Json(std::move(r).value()));
  }
  static MethodOutcome from(Status s) {
    if (!s) return err(std::move(s).error());
    return ok(nullptr);
  }

  bool is_ok() const { return kind == Kind::kOk; }
  bool is_err() const { return kind == Kind::kErr; }
  bool is_not_mine() const { return kind == Kind::kNotMine; }
};

// Opens the library for a door that runs without the service (the command
// line, the MCP server on standard input); start-up hands it in, because
// creating or upgrading a library is start-up's work.
using LibraryOpener = Result<AppState> (*)();

}  // namespace tovi
