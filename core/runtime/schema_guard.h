// Which objects of a library.db that came from elsewhere (a backup being
// restored, a library chosen for import) this build's schema would not have
// made. A trigger or view runs code inside every statement that touches its
// table, so such a database is refused before any statement of ours writes
// to it. The restore and the library import call it.
#pragma once

#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "shared/error.h"

namespace tovi {

struct SchemaObject {
  std::string type;  // "table", "index", "trigger" or "view"
  std::string name;
  std::string table;  // sqlite_master.tbl_name
  std::string sql;
  // A trigger of a name the schema uses, on the same table, with another
  // definition: an older build's text, or a planted body. Dropping it is
  // safe, as the next start makes the schema's own again.
  bool redefined = false;
};

// The objects of `conn`'s main schema that the library schema (every base
// batch and migration up to the current version; no migration drops an
// object) does not create: a trigger, view or virtual table unless one of
// that name has exactly that definition; an index unless one of that name
// exists on that table; a known name held by an object of another type.
// Plain tables of other names pass: they hold data only, and a gateway the
// user adds makes tables of its own.
Result<std::vector<SchemaObject>> foreign_schema_objects(Connection& conn);

// Drops the redefined triggers among `objects`. Runs no other statement.
Status drop_redefined_triggers(Connection& conn, const std::vector<SchemaObject>& objects);

// "触发器 evil": the kind in words and the name, for messages.
std::string schema_object_label(const SchemaObject& object);

}  // namespace tovi
