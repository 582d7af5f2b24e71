// Projects of the asset library: finding or creating one by name.
// Called by createProject, the folder modes of addPaths and project copies.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/db.h"

namespace tovi {

// The id of the project called `name` (trimmed), created when absent. Ids
// are never reused: a new id is above every id still referenced by a
// membership or a removal undo record. Opens no transaction of its own.
Result<int64_t> ensure_project(Connection& db, const std::string& name);

// `text` without Unicode white space at either end.
std::string trim_unicode_space(const std::string& text);

}  // namespace tovi
