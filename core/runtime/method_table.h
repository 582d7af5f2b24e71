// The method table: one row per wire name this build answers, holding the
// handler and what a door must know before it runs the name. Each subsystem
// exports its rows, start-up (core/service) joins them and installs the
// table once, and every door (request lines, --call, --worker, the agent
// doors, the job runner) looks a name up here once and carries the row.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/diagnostics.h"

namespace tovi {

struct MethodRow;

// A row's handler. Handlers that serve several names tell them apart by
// `row.variant`, never by the name.
using MethodFn = Result<Json> (*)(AppState& state, const MethodRow& row, const JsonArgs& args);
// The same answer as compact JSON text in pieces, the bytes to_compact
// gives for the handler's value: for a door that writes the text as it is,
// so that a large answer is never held as one document.
using MethodTextFn = Result<JsonText> (*)(AppState& state, const MethodRow& row, const JsonArgs& args);

struct MethodRow {
  std::string_view name = {};
  MethodFn run = nullptr;
  // Served by the request line service's read workers on read-only connections.
  bool read_only = false;
  // Needs no connection and answers at once (a constant): the request line
  // service answers it on the thread that read it, without handing it over.
  bool instant = false;
  // Recorded in the diagnostics store when a request line call fails.
  std::optional<DiagnosticCode> failure_code = std::nullopt;
  // Carried out only by a `--worker` child; every other door refuses it.
  bool worker_only = false;
  // May be queued with nativeJobStart and carried out by the job thread.
  bool job = false;
  int variant = 0;
  // Set for a method whose answers may be large: the request line service
  // writes this text instead of printing the handler's value.
  MethodTextFn text = nullptr;
};

using MethodRows = std::span<const MethodRow>;

// Handlers made from a domain function of one of the common shapes: the
// state alone, the state and the whole argument list, the state and the
// first argument. The function's Result is the answer (json_result).
template <auto fn>
Result<Json> state_handler(AppState& state, const MethodRow&, const JsonArgs&) {
  return json_result(fn(state));
}
template <auto fn>
Result<Json> args_handler(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(fn(state, args));
}
template <auto fn>
Result<Json> first_arg_handler(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(fn(state, arg_at(args, 0)));
}

template <auto fn>
Result<JsonText> first_arg_text_handler(AppState& state, const MethodRow&, const JsonArgs& args) {
  return fn(state, arg_at(args, 0));
}

// A family of wire names that one subsystem claims by prefix: a name of
// the family without a row is answered with the subsystem's own sentence
// (followed by the name when `name_follows`), not the generic one. The
// longest matching prefix wins.
struct MethodFamily {
  std::string_view prefix = {};
  std::string_view unknown_message = {};
  bool name_follows = false;
};

// Publishes the joined table. Start-up calls it once, before any thread
// that looks names up is started; the rows' names must be static texts.
void install_method_table(std::vector<MethodRow> rows, std::vector<MethodFamily> families = {});

// The installed row of a wire name (exact, case-sensitive), or null.
const MethodRow* find_method(std::string_view name);

// The row of `name` among `rows`, or null: for the doors that accept the
// names of one subsystem only.
const MethodRow* find_row(MethodRows rows, std::string_view name);

// The answer to a name without a row: its family's sentence, else the
// generic one.
UserError unknown_method_error(std::string_view name);

// Runs a row for a door other than --worker: worker-only rows are refused.
Result<Json> run_method(AppState& state, const MethodRow& row, const JsonArgs& args);

}  // namespace tovi
