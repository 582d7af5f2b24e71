// Storing one catalogue sync of 5,000 items into a library that already
// holds 20,000 prompts: a quarter of the items repeat a stored text, a
// quarter change the text of a stored title, half are new. Shows the plan
// of the two duplicate lookups, then times the batch with the schema's
// indexes and once more with them dropped. Prints figures, asserts nothing.
//
//   build/bench/prompt_store_bench [stored prompts] [items]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/prompts/prompt_categories.h"
#include "core/prompts/prompt_store.h"
#include "tests/support/test_support.h"

using namespace tovi;

namespace {

// The number makes each text unique, and the same number gives the same text again, so sync_items
// can repeat a text that fill_library stored.
std::string text_of(long i) { return "一段足够长的提示词文本，编号 " + std::to_string(i) + "，描述光影、构图与色彩。"; }

// Consecutive numbers cycle through the roots. A number's category is fixed, so a title built from
// it meets its stored row under the same cat_id. Expects i to be zero or more.
const PromptCategoryRoot& root_of(long i) { return PROMPT_CATEGORY_TREE[i % PROMPT_CATEGORY_TREE.size()]; }

void fill_library(AppState& app, long stored) {
  std::vector<CatalogItem> items;
  for (long i = 0; i < stored; ++i) {
    const PromptCategoryRoot& root = root_of(i);
    CatalogItem item;
    item.root = std::string(root.name);
    item.child = std::string(root.children[i % root.children.size()]);
    item.title = "标题 " + std::to_string(i);
    item.text = text_of(i);
    item.model = "bench";
    items.push_back(std::move(item));
  }
  // The whole list goes over in one call, as in the timed batch.
  auto stored_items = store_catalog_items(app, items, {}, false);
  if (!stored_items) bench::fail("fill", stored_items.error().joined());
}

std::vector<CatalogItem> sync_items(long stored, long count) {
  std::vector<CatalogItem> items;
  for (long n = 0; n < count; ++n) {
    // With 20,000 stored, n = 4 gives 4, a stored text; n = 5 gives 35, a stored title whose text
    // changes below; n = 6 gives 20006, past every stored number and so new.
    const long i = n % 4 == 0 ? n % stored : n % 4 == 1 ? (n * 7) % stored : stored + n;
    const PromptCategoryRoot& root = root_of(i);
    CatalogItem item;
    item.root = std::string(root.name);
    item.child = std::string(root.children[i % root.children.size()]);
    item.title = "标题 " + std::to_string(i);
    // The suffix makes the text lookup miss, leaving title and category to find the row.
    item.text = n % 4 == 1 ? text_of(i) + " 新版" : text_of(i);
    item.model = "bench";
    item.thumb_url = "https://cdn.example/tovi-v3/" + std::to_string(i) + ".webp";
    items.push_back(std::move(item));
  }
  return items;
}

void print_plan(AppState& app, const char* sql) {
  // EXPLAIN QUERY PLAN reports how SQLite would search without running the query, so the library
  // can still be empty and the bound "x" need not match a row.
  auto plan = prepare(app.db, std::string("EXPLAIN QUERY PLAN ") + sql);
  if (!plan) bench::fail("plan", plan.error().joined());
  for (int i = 1; i <= plan->param_count(); ++i) plan->bind(i, "x");
  std::printf("  %s\n", sql);
  for (;;) {
    auto row = plan->step();
    // Column 3 is the plan's readable detail.
    if (!row || !*row) break;
    std::printf("    %s\n", plan->text(3).c_str());
  }
}

void run(long stored, long count, bool indexes) {
  // Each run fills a fresh library, so the second never sees the first one's rows. Declared before
  // app, the folder outlives it.
  test::TempDir dir;
  AppState app = test::open_test_library(dir.path());
  // Dropped before the fill, so the fill time also lacks the indexes.
  if (!indexes && !exec_batch(app.db, "DROP INDEX prompts_text; DROP INDEX prompts_title_cat;"))
    bench::fail("drop", "indexes");
  std::printf("%s:\n", indexes ? "with the schema's indexes" : "without them");
  print_plan(app, "SELECT id FROM prompts WHERE text=?");
  print_plan(app, "SELECT id,coalesce(text,''),coalesce(model,'') FROM prompts WHERE title=? AND cat_id=?");
  const auto fill_start = std::chrono::steady_clock::now();
  fill_library(app, stored);
  const double fill_s = bench::seconds_since(fill_start);
  // Built before the clock starts; the fill time, by contrast, includes building its items.
  const std::vector<CatalogItem> items = sync_items(stored, count);
  const auto start = std::chrono::steady_clock::now();
  auto result = store_catalog_items(app, items, {}, false);
  const double ms = bench::ms_since(start);
  if (!result) bench::fail("store", result.error().joined());
  std::printf("  %ld prompts stored in %.2f s; %ld items in %.1f ms (added %llu, updated %llu)\n", stored, fill_s,
              count, ms, static_cast<unsigned long long>(result->added),
              static_cast<unsigned long long>(result->updated));
}

}  // namespace

int main(int argc, char** argv) {
  const long stored = argc > 1 ? std::atol(argv[1]) : 20000;
  const long count = argc > 2 ? std::atol(argv[2]) : 5000;
  // atol turns text without a leading number into 0, which stops here before sync_items would take
  // a remainder by zero.
  if (stored <= 0 || count <= 0) bench::fail("arguments", "counts must be positive");
  run(stored, count, true);
  run(stored, count, false);
  return 0;
}
