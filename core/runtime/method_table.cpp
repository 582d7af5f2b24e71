/*
 * Holds the process-wide table of methods and finds, refuses or runs its rows. Start-up installs
 * the table through one atomic pointer; before that, find_method answers null and
 * unknown_method_error falls back to the generic sentence.
 */
#include "core/runtime/method_table.h"

#include <atomic>
#include <string>
#include <unordered_map>

namespace tovi {
namespace {

struct MethodTable {
  std::vector<MethodRow> rows;
  std::unordered_map<std::string_view, size_t> by_name;
  std::vector<MethodFamily> families;
};

// Published once and never freed: lookups on any thread need no lock, and a
// row handed out stays valid for the life of the process.
std::atomic<const MethodTable*> g_installed{nullptr};

}  // namespace

void install_method_table(std::vector<MethodRow> rows, std::vector<MethodFamily> families) {
  auto* table = new MethodTable{std::move(rows), {}, std::move(families)};
  // emplace keeps the first row of a repeated name. The keys are views of the rows' names, and the
  // rows must not move once indexed.
  for (size_t i = 0; i < table->rows.size(); ++i) table->by_name.emplace(table->rows[i].name, i);
  // Stored last, with release order, so a thread that loads the pointer with acquire sees the
  // finished index.
  g_installed.store(table, std::memory_order_release);
}

const MethodRow* find_method(std::string_view name) {
  const MethodTable* table = g_installed.load(std::memory_order_acquire);
  if (!table) return nullptr;
  auto it = table->by_name.find(name);
  return it == table->by_name.end() ? nullptr : &table->rows[it->second];
}

const MethodRow* find_row(MethodRows rows, std::string_view name) {
  for (const MethodRow& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

UserError unknown_method_error(std::string_view name) {
  const MethodTable* table = g_installed.load(std::memory_order_acquire);
  const MethodFamily* family = nullptr;
  if (table) {
    // With prefixes "ab" and "abc", the name "abcd" picks "abc" in either order; of two equal
    // prefixes the first stays.
    for (const MethodFamily& f : table->families)
      if (name.starts_with(f.prefix) && (!family || f.prefix.size() > family->prefix.size())) family = &f;
  }
  if (family) {
    std::string message(family->unknown_message);
    if (family->name_follows) message += name;
    return UserError(std::move(message));
  }
  return UserError("当前原生版本未提供该操作：" + std::string(name));
}

Result<Json> run_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  // The refusal comes before the handler is touched, so a worker-only method has no effect here.
  if (row.worker_only) return UserError("此方法仅供后台进程使用");
  return row.run(state, row, args);
}

}  // namespace tovi
