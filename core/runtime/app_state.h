// AppState: the per-thread context of the core (data folder, resources
// folder, one connection to library.db) and how a method handler turns a
// domain function's Result into its answer. An AppState belongs to one
// thread at a time; dropping it closes its connection.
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
// open_state_rw for a thread that keeps its connection to itself: SQLite
// then takes no lock of its own around every call, which a pass over a
// large library makes millions of. The state must never be used by another
// thread.
Result<AppState> open_state_rw_one_thread();

// A handler's answer from the Result of a domain function: the value as
// JSON, or the error; a Status answers null.
template <class T>
Result<Json> json_result(Result<T> r) {
  if (!r) return std::move(r).error();
  return Json(std::move(r).value());
}
inline Result<Json> json_result(Result<Json> r) { return r; }
inline Result<Json> json_result(Status s) {
  if (!s) return std::move(s).error();
  return Json(nullptr);
}

// Opens the library for a door that runs without the service (the command
// line, the MCP server on standard input); start-up hands it in, because
// creating or upgrading a library is start-up's work.
using LibraryOpener = Result<AppState> (*)();

}  // namespace tovi
