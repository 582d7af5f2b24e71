/*
 * Executes the steps of a flow in order over a working list of asset ids, and reverses the record
 * that such a run leaves behind. run_flow fills the list from the selection and hands each step to
 * run_step; a tool step may swap the list for the assets it created, so later steps act on those.
 * Changes to tags, projects and ratings commit together with the updated record, while exported
 * files are never recorded. A run and an undo share that one stored record, so each store first
 * checks whether an undo came in between. undo_flow_run walks the record from its end and then
 * sets it to null.
 */
#include "core/toolbox/toolbox_flow_runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/library/fts.h"
#include "core/runtime/jobs.h"
#include "core/toolbox/tool_inputs.h"
#include "core/toolbox/tool_state.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_process.h"
#include "core/toolbox/toolbox_runs.h"
#include "core/toolbox/toolbox_workflows.h"
#include "shared/files.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

// One key serves all flows: the first store of a run replaces the record of the run before it. A
// run that stores nothing, such as one with export steps only, leaves the earlier record in place.
constexpr const char* kUndoKey = "undo";

// What one run holds in memory between its steps.
struct FlowRun {
  // The asset ids the next step works on: the selection at first, then whatever the latest tool
  // step created.
  std::vector<int64_t> current;
  Json messages = Json::array();
  // The entries this run made that no undo has taken back yet.
  Json entries = Json::array();
  // The record this run stored last, to tell whether an undo came since.
  std::optional<Json> stored;
};

Json id_array(const std::vector<int64_t>& ids) {
  Json list = Json::array();
  for (const int64_t id : ids) list.push_back(id);
  return list;
}

// Called first inside a step's transaction. An undo taken since this run
// last stored its record has already taken back those entries: they are
// dropped for good, so a later store never brings them back for a second
// undo to act on what the user has restored or redone by hand.
Status forget_undone_entries(AppState& state, FlowRun& run) {
  // Before the first store the record in the tool state belongs to an earlier run, so there is
  // nothing to compare it with.
  if (!run.stored) return {};
  auto current = get_tool_state(state, kUndoKey);
  if (!current) return std::move(current).error();
  // The comparison is by value. An undo leaves null, which never equals the array this run stored,
  // and so empties the list.
  if (*current != *run.stored) run.entries = Json::array();
  return {};
}

// Writes the whole list, not just the entries of the current step, so that one undo covers all the
// steps done so far. The copy kept in `stored` is what forget_undone_entries compares at the next
// step.
Status store_entries(AppState& state, FlowRun& run) {
  TOVI_TRY(set_tool_state(state, kUndoKey, run.entries));
  run.stored = run.entries;
  return {};
}

// SQLite reports the count for the latest INSERT, UPDATE or DELETE on the connection, so it must
// be read before another statement runs. An INSERT OR IGNORE that was ignored counts 0.
Result<bool> step_changed_a_row(Stmt& statement) {
  TOVI_TRY(statement.run());
  return sqlite3_changes64(sqlite3_db_handle(statement.get())) > 0;
}

// Links the tag named exactly by `value` to each current asset.
Status tag_assets(AppState& state, FlowRun& run, const Json& value) {
  if (!value.is_string()) return UserError("标签名无效");
  const std::string name = value.get<std::string>();
  for (const int64_t asset : run.current) {
    auto add_tag = prepare(state.db, "INSERT OR IGNORE INTO tags(name) VALUES(?)");
    if (!add_tag) return std::move(add_tag).error();
    add_tag->bind(1, name);
    TOVI_TRY(add_tag->run());
    // An ignored insert yields no new row id, so the id is looked up by name whether the tag is
    // new or old. Only the link is recorded below: an undo unlinks the asset but leaves the tag
    // itself.
    auto find = prepare(state.db, "SELECT id FROM tags WHERE name=?");
    if (!find) return std::move(find).error();
    find->bind(1, name);
    auto row = find->step();
    if (!row) return std::move(row).error();
    if (!*row) return no_row_error();
    const int64_t tag = find->int64(0);
    auto link = prepare(state.db, "INSERT OR IGNORE INTO asset_tags VALUES(?,?)");
    if (!link) return std::move(link).error();
    link->bind(1, asset).bind(2, tag);
    auto linked = step_changed_a_row(*link);
    if (!linked) return std::move(linked).error();
    // A link that was there before the run is not recorded, so an undo does not remove it. The
    // asset's tags did not change either, so its index row needs no update.
    if (!*linked) continue;
    run.entries.push_back(Json::array({"tag", asset, tag}));
    // Tags are searched as text: the asset's index row follows its tags.
    TOVI_TRY(reindex_asset_fts(state.db, asset));
  }
  return {};
}

Status add_to_project(AppState& state, FlowRun& run, const Json& value) {
  const auto project = json_int(value);
  if (!project) return UserError("没有项目 ID");
  // A saved flow can outlive its project. The check runs inside the immediate transaction of
  // library_step, so no other connection can delete the project between this answer and the
  // inserts.
  auto exists = prepare(state.db, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?)");
  if (!exists) return std::move(exists).error();
  exists->bind(1, *project);
  auto row = exists->step();
  if (!row) return std::move(row).error();
  if (!*row || exists->int64(0) == 0) return UserError("项目已被删除");
  for (const int64_t asset : run.current) {
    auto link = prepare(state.db, "INSERT OR IGNORE INTO asset_projects VALUES(?,?)");
    if (!link) return std::move(link).error();
    link->bind(1, asset).bind(2, *project);
    auto linked = step_changed_a_row(*link);
    if (!linked) return std::move(linked).error();
    if (*linked) run.entries.push_back(Json::array({"project", asset, *project}));
  }
  return {};
}

Status rate_assets(AppState& state, FlowRun& run, const Json& value) {
  const auto rating = json_int(value);
  if (!rating) return UserError("评分无效");
  for (const int64_t asset : run.current) {
    auto read = prepare(state.db, "SELECT value FROM tool_asset_ratings WHERE asset_id=?");
    if (!read) return std::move(read).error();
    read->bind(1, asset);
    auto row = read->step();
    if (!row) return std::move(row).error();
    // Null marks an asset that had no rating, which an undo must tell apart from a rating of 0.
    // Rating asset 7 with 5 records ["rating",7,5,2] if it had 2, and ["rating",7,5,null] if it
    // had none.
    const Json old = *row ? Json(read->int64(0)) : Json(nullptr);
    auto write = prepare(state.db, "INSERT OR REPLACE INTO tool_asset_ratings VALUES(?,?)");
    if (!write) return std::move(write).error();
    write->bind(1, asset).bind(2, *rating);
    TOVI_TRY(write->run());
    run.entries.push_back(Json::array({"rating", asset, *rating, old}));
  }
  return {};
}

// A tag, project or rating step: one immediate transaction holding the
// step's changes and the stored record, or nothing at all.
template <class Step>
Status library_step(AppState& state, FlowRun& run, const Json& value, Step step) {
  // An immediate transaction takes the write lock at once, so no undo from another connection can
  // slip in between reading the record and storing it again.
  auto transaction = begin_immediate(state.db);
  if (!transaction) return std::move(transaction).error();
  TOVI_TRY(forget_undone_entries(state, run));
  // Must follow the check above, which may empty the list and would drop the new entries too. If
  // the step fails, its entries stay in memory, but run_flow ends on the error and never stores
  // them.
  TOVI_TRY(step(state, run, value));
  TOVI_TRY(store_entries(state, run));
  return transaction->commit();
}

// Runs the tool over the current assets; true when its errors end the run.
Result<bool> tool_step(AppState& state, FlowRun& run, const Json& step) {
  const Json& value = json_member(step, "value");
  if (!value.is_string()) return UserError("工具无效");
  auto result = run_tool_batch(state, value.get<std::string>(), id_array(run.current), json_member(step, "options"));
  if (!result) return std::move(result).error();
  const std::vector<int64_t> created = id_list(json_member(*result, "created"));
  {
    // Opened only after the tool has finished, so this function holds no write lock while the tool
    // works.
    auto transaction = begin_immediate(state.db);
    if (!transaction) return std::move(transaction).error();
    TOVI_TRY(forget_undone_entries(state, run));
    // Recorded before the errors are looked at, so an undo can also hide what a partly failed
    // batch created.
    for (const int64_t id : created) run.entries.push_back(Json::array({"created", id}));
    TOVI_TRY(store_entries(state, run));
    TOVI_TRY(transaction->commit());
  }
  const Json& errors = json_member(*result, "errors");
  for (const Json& message : args_of(json_member(*result, "messages"))) run.messages.push_back(message);
  for (const Json& error : args_of(errors)) run.messages.push_back(error);
  // Tool errors end the run but do not fail it: run_flow still answers with the messages gathered
  // so far, these errors among them.
  if (errors.is_array() && !errors.empty()) return true;
  // With assets 3 and 4 current and 9 and 10 created, a following tag step tags 9 and 10. A tool
  // that creates nothing leaves the list as it was.
  if (!created.empty()) run.current = created;
  return false;
}

// Copies one file to `destination`, which must not exist yet; a failed
// copy removes the partial file.
Status export_copy(const fs::path& source, const fs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error(errno);
  // O_EXCL refuses any existing name, even a dangling link. The unlink at the end therefore
  // concerns a file this call created, not one the user already had.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(in);
    return UserError::wrap("导出位置已有同名文件或不可写", os_error(err));
  }
  std::vector<char> buffer(size_t{1} << 20);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    err = write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (err != 0) break;
  }
  ::close(in);
  // Some file systems report a failed write only on close, so its result counts too; an earlier
  // error takes precedence.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0) return {};
  ::unlink(destination.c_str());
  return os_error(err);
}

Status export_step(AppState& state, FlowRun& run, const Json& options) {
  const Json& directory = json_member(options, "exportDirectory");
  auto picked = pick_path("folder", {}, directory.is_string() ? &directory : nullptr);
  if (!picked) return std::move(picked).error();
  if (!*picked) return UserError(kFilePickerMissing);
  auto inputs = resolve_tool_inputs(state, id_array(run.current));
  if (!inputs) return std::move(inputs).error();
  for (const ToolInput& input : *inputs) {
    // Only the last part of the name is used, so "a/b.png" is exported as "b.png" directly inside
    // the chosen folder. A name ending in "/" gives an empty part and is refused below.
    const fs::path name = fs::path(input.name).filename();
    if (name.empty() || name == "." || name == "..") return UserError("素材名称无效");
    const fs::path destination = **picked / name;
    // The first failure ends the step; files copied before it stay in the folder.
    TOVI_TRY(export_copy(input.path, destination));
    run.messages.push_back("已导出 " + destination.string());
  }
  return {};
}

// Runs one step; true when the run ends after it.
Result<bool> run_step(AppState& state, FlowRun& run, const Json& step, const Json& options) {
  const std::string type = member_text(step, "type");
  const Json& value = json_member(step, "value");
  // Returned directly because a tool step is the one kind that can end the run without an error.
  if (type == "tool") return tool_step(state, run, step);
  Status done;
  if (type == "tag") {
    done = library_step(state, run, value, tag_assets);
  } else if (type == "project") {
    done = library_step(state, run, value, add_to_project);
  } else if (type == "rating") {
    done = library_step(state, run, value, rate_assets);
  } else if (type == "export") {
    done = export_step(state, run, options);
  } else {
    return UserError("未知步骤");
  }
  if (!done) return std::move(done).error();
  return false;
}

// Takes back one entry of the record; entries of another kind are skipped.
Status undo_entry(AppState& state, const Json& entry) {
  const std::optional<int64_t> asset = entry.is_array() && entry.size() > 1 ? json_int(entry[1]) : std::nullopt;
  if (!asset) return UserError("撤销记录无效");
  // The second id or the new rating; anything but an integer binds NULL,
  // which matches no row.
  const Json second = entry.size() > 2 && json_int(entry[2]) ? entry[2] : Json(nullptr);
  const std::string kind = entry[0].is_string() ? entry[0].get<std::string>() : std::string();
  if (kind == "created") {
    // Only an asset still marked 0 is hidden; one that has since got another mark is left alone,
    // along with the version rows below.
    auto hide = prepare(state.db, "UPDATE assets SET missing=2 WHERE id=? AND missing=0");
    if (!hide) return std::move(hide).error();
    hide->bind(1, *asset);
    auto hidden = step_changed_a_row(*hide);
    if (!hidden) return std::move(hidden).error();
    if (!*hidden) return {};
    // The import made the hidden file a version of its input: the input
    // must not keep offering a file that left the library.
    auto versions = prepare(
        state.db, "DELETE FROM asset_versions WHERE asset_id<>?1 AND path=(SELECT path FROM assets WHERE id=?1)");
    if (!versions) return std::move(versions).error();
    versions->bind(1, *asset);
    return versions->run();
  }
  if (kind == "tag" || kind == "project") {
    auto unlink = prepare(state.db, kind == "tag" ? "DELETE FROM asset_tags WHERE asset_id=? AND tag_id=?"
                                                  : "DELETE FROM asset_projects WHERE asset_id=? AND project_id=?");
    if (!unlink) return std::move(unlink).error();
    unlink->bind(1, *asset);
    unlink->bind_json(2, second);
    auto removed = step_changed_a_row(*unlink);
    if (!removed) return std::move(removed).error();
    // Only tags are part of the indexed text, so removing a project link needs no reindexing.
    if (kind == "tag" && *removed) return reindex_asset_fts(state.db, *asset);
    return {};
  }
  if (kind == "rating") {
    const std::optional<int64_t> old = entry.size() > 3 ? json_int(entry[3]) : std::nullopt;
    if (old) {
      // The old rating returns only where the run's own still stands. If the run changed 2 to 5
      // and the user later chose 4, the condition value=5 matches nothing and 4 stays.
      auto restore = prepare(state.db, "UPDATE tool_asset_ratings SET value=? WHERE asset_id=? AND value=?");
      if (!restore) return std::move(restore).error();
      restore->bind(1, *old).bind(2, *asset);
      restore->bind_json(3, second);
      return restore->run();
    }
    auto clear = prepare(state.db, "DELETE FROM tool_asset_ratings WHERE asset_id=? AND value=?");
    if (!clear) return std::move(clear).error();
    clear->bind(1, *asset);
    clear->bind_json(2, second);
    return clear->run();
  }
  return {};
}

}  // namespace

Result<Json> run_flow(AppState& state, const std::string& flow_id, const Json& selection, const Json& options) {
  auto flow = load_flow(state, flow_id);
  if (!flow) return std::move(flow).error();
  const bool picker = json_member(options, "exportDirectory").is_string();
  // Checks the needs of the whole flow before the first step, so a missing tool is reported before
  // anything has changed.
  TOVI_TRY(require_available(flow_step_requirements(state, *flow, picker)));
  auto inputs = resolve_tool_inputs(state, selection);
  if (!inputs) return std::move(inputs).error();
  const Json& steps = json_member(*flow, "steps");
  if (!steps.is_array()) return UserError("动作文件损坏");
  FlowRun run;
  for (const ToolInput& input : *inputs) run.current.push_back(input.id);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Cancelling takes effect here between steps: finished steps stay applied and recorded, and
    // the run still answers with its messages.
    auto cancelled = job_checkpoint(state, i, steps.size());
    if (!cancelled) return std::move(cancelled).error();
    if (*cancelled) break;
    auto ends = run_step(state, run, steps[i], options);
    // An error replaces the messages gathered so far, but the steps already committed remain in
    // the record and can be undone.
    if (!ends) return std::move(ends).error();
    if (*ends) break;
  }
  if (run.messages.empty()) return Json("动作已执行");
  std::string answer;
  // A flag rather than a test for an empty answer, so that an empty first message still gets its
  // line feed.
  bool first = true;
  for (const Json& message : run.messages) {
    if (!message.is_string()) continue;
    if (!first) answer += '\n';
    answer += message.get<std::string>();
    first = false;
  }
  return Json(answer);
}

Result<Json> undo_flow_run(AppState& state) {
  auto record = get_tool_state(state, kUndoKey);
  if (!record) return std::move(record).error();
  if (!record->is_array()) return UserError("没有可撤销的动作");
  auto transaction = begin_immediate(state.db);
  if (!transaction) return std::move(transaction).error();
  // Newest first, because each entry expects the state its own step left. With a rating changed
  // from 2 to 3 and then to 5, going backwards restores 3 and then 2; going forwards, the first
  // entry would look for 3, find 5 and do nothing.
  for (auto entry = record->rbegin(); entry != record->rend(); ++entry) TOVI_TRY(undo_entry(state, *entry));
  // Committed together with the reversals, so the record is cleared exactly when they take effect.
  // The null makes a second undo answer that there is nothing to undo, and tells a run still in
  // progress to drop its old entries.
  TOVI_TRY(set_tool_state(state, kUndoKey, nullptr));
  TOVI_TRY(transaction->commit());
  return Json("已撤销整理，派生件从库中隐藏，磁盘上的导出文件保留。");
}

}  // namespace tovi
