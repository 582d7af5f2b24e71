/*
 * Compares the entries of a database's sqlite_master with a reference list, which is read from an
 * empty in-memory database after apply_library_schema has run on it. The reference is built at the
 * first request and then shared by the whole process behind a mutex. Objects pass from read_schema
 * through is_foreign, which picks out the ones that do not fit and marks redefined triggers as it
 * goes. drop_redefined_triggers acts on that mark alone, so it needs the list that
 * foreign_schema_objects returned.
 */
#include "core/runtime/schema_guard.h"

#include <map>
#include <mutex>
#include <optional>

#include "core/runtime/schema.h"
#include "shared/json.h"

namespace tovi {

namespace {

Result<std::vector<SchemaObject>> read_schema(Connection& conn) {
  // The escaped underscore matches only itself; a bare one in LIKE stands for any character, and a
  // name like "sqliteXlog" would be skipped as if it were SQLite's own.
  auto stmt = prepare(conn,
                      "SELECT type,name,tbl_name,coalesce(sql,'') FROM sqlite_master "
                      "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
  if (!stmt) return std::move(stmt).error();
  std::vector<SchemaObject> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    out.push_back({stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3)});
  }
}

// The schema a new library gets from this build, made once in memory.
Result<std::map<std::string, SchemaObject>> build_reference() {
  auto conn = open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, 0);
  if (!conn) return std::move(conn).error();
  TOVI_TRY(apply_library_schema(*conn));
  auto objects = read_schema(*conn);
  if (!objects) return std::move(objects).error();
  std::map<std::string, SchemaObject> by_name;
  // emplace takes both arguments by reference and builds the key first, so the name is copied
  // before the object is moved from.
  for (SchemaObject& object : *objects) by_name.emplace(object.name, std::move(object));
  return by_name;
}

Result<const std::map<std::string, SchemaObject>*> reference_schema() {
  static std::mutex mutex;
  static std::optional<std::map<std::string, SchemaObject>> reference;
  std::lock_guard lock(mutex);
  // A failed build leaves the optional empty, and the next call tries again. Once set, the map
  // never changes, so callers may read through the pointer after the lock is released.
  if (!reference) {
    auto built = build_reference();
    if (!built) return std::move(built).error();
    reference = std::move(*built);
  }
  return &*reference;
}

// SQLite lists virtual tables under the type "table" as well; only the stored SQL tells them
// apart.
bool is_virtual_table(const SchemaObject& object) {
  return object.type == "table" && object.sql.starts_with("CREATE VIRTUAL TABLE");
}

// For a name the reference lacks, only a plain table passes: a table "notes" does, a trigger
// "notes" does not. The object is not const because a trigger whose text differs is marked here.
bool is_foreign(SchemaObject& object, const std::map<std::string, SchemaObject>& reference) {
  const auto known = reference.find(object.name);
  if (known == reference.end()) return !(object.type == "table" && !is_virtual_table(object));
  const SchemaObject& expected = known->second;
  // This return comes before the mark is set, so a trigger that uses a known name on another table
  // is reported but not dropped later.
  if (object.type != expected.type || object.table != expected.table) return true;
  // `expected` is tested too because a plain table under a virtual table's name has the same type
  // and tbl_name; only the SQL comparison catches it.
  if (object.type == "trigger" || object.type == "view" || is_virtual_table(object) || is_virtual_table(expected)) {
    if (object.sql == expected.sql) return false;
    object.redefined = object.type == "trigger";
    return true;
  }
  // Plain tables and indexes are not compared by text, so a table whose stored SQL was changed by
  // ALTER TABLE still passes.
  return false;
}

}  // namespace

Result<std::vector<SchemaObject>> foreign_schema_objects(Connection& conn) {
  auto reference = reference_schema();
  if (!reference) return std::move(reference).error();
  auto objects = read_schema(conn);
  if (!objects) return std::move(objects).error();
  std::vector<SchemaObject> foreign;
  for (SchemaObject& object : *objects)
    if (is_foreign(object, **reference)) foreign.push_back(std::move(object));
  return foreign;
}

Status drop_redefined_triggers(Connection& conn, const std::vector<SchemaObject>& objects) {
  // The first failure ends the loop, and no transaction is opened here: drops already made stand
  // unless the caller's own transaction undoes them.
  for (const SchemaObject& object : objects)
    if (object.redefined) TOVI_TRY(exec_batch(conn, "DROP TRIGGER " + quote_identifier(object.name)));
  return {};
}

std::string schema_object_label(const SchemaObject& object) {
  std::string kind = "表";
  if (object.type == "trigger")
    kind = "触发器";
  else if (object.type == "view")
    kind = "视图";
  else if (object.type == "index")
    kind = "索引";
  return kind + " " + to_valid_utf8(object.name);
}

}  // namespace tovi
