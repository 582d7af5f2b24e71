// The selection summary through the real service, over a library made by
// addPaths: one table of selections with the summary each must answer.
#include <gtest/gtest.h>

#include "tests/core/library/library_methods_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

TEST(SelectionSummary, AnswersWhatTheSelectedAssetsShare) {
  TempDir dir;
  LibraryService lib(dir / "data");
  auto ids = add_sample_media(lib, dir.path());
  const int64_t a = ids["海报_V1.png"], b = ids["海报_V2.png"], c = ids["square.png"], d = ids["clip.mp4"],
                e = ids["tone.wav"];
  // Whatever the ingest stored is cleared first, so every sum and shared value below comes from
  // the updates that follow. Asset c gets a model only, and keeps NULL as its type and size.
  lib.exec("UPDATE assets SET atype=NULL,model=NULL,size=NULL");
  lib.exec("UPDATE assets SET atype='海报',model='Flux',size=100 WHERE id=?", {a});
  lib.exec("UPDATE assets SET atype='海报',model='Flux',size=200 WHERE id=?", {b});
  lib.exec("UPDATE assets SET model='Flux' WHERE id=?", {c});
  // The empty text is set on purpose, to be told from NULL: d and e share the type "", while an
  // asset with NULL has no type to share.
  lib.exec("UPDATE assets SET atype='',size=300 WHERE id IN(?,?)", {d, e});
  // Assets count whatever their state: e is in the trash.
  lib.exec("UPDATE assets SET missing=2 WHERE id=?", {e});
  const Json p1 = lib.result("createProject", Json::array({"p1"}));
  const Json p2 = lib.result("createProject", Json::array({"p2"}));
  // The tags are added as all, two, also two, but the answers expect them by name, so a list in
  // order of adding would fail.
  lib.result("addTag", Json::array({{a, b, c}, "all"}));
  lib.result("addTag", Json::array({{a, b}, "two"}));
  lib.result("addTag", Json::array({{a, b}, "also two"}));
  lib.result("addToProject", Json::array({{a, b, c}, p1}));
  lib.result("addToProject", Json::array({{a}, p2}));

  // Type and model are passed as Json so that null can stand for a value the selection does not
  // share.
  const auto summary = [](int count, int size, Json atype, Json model, Json tags, Json projects) {
    return Json{{"count", count}, {"size", size}, {"atype", atype},
                {"model", model}, {"tags", tags}, {"projects", projects}};
  };
  const Json project1 = Json::array({{{"id", p1}, {"name", "p1"}}});
  struct Case {
    const char* what;
    Json ids;
    Json answer;
  };
  // The answer is null as a whole when the selection names no asset, and an id given as text is
  // not converted even if its digits fit one. For a and b the sizes give 100 + 200 = 300. Adding c
  // leaves 300, since its size is unknown, but the type becomes null and only the tag and the
  // project that all three have remain.
  const Case cases[] = {
      {"an empty list", Json::array(), nullptr},
      {"ids that name no asset", Json::array({999999, 999998}), nullptr},
      {"no array", "1", nullptr},
      {"no integer in it", Json::array({std::to_string(a), 1.5}), nullptr},
      {"two of one type and model", Json::array({a, b}),
       summary(2, 300, "海报", "Flux", Json::array({"all", "also two", "two"}), project1)},
      {"one without a type", Json::array({a, b, c}), summary(3, 300, nullptr, "Flux", Json::array({"all"}), project1)},
      {"repeats and unknown ids count once or not at all", Json::array({a, a, b, b, 999999}),
       summary(2, 300, "海报", "Flux", Json::array({"all", "also two", "two"}), project1)},
      {"the empty type is a type, no model is none", Json::array({d, e}),
       summary(2, 600, "", nullptr, Json::array(), Json::array())},
      {"one asset alone shares all it has", Json::array({a}),
       summary(1, 100, "海报", "Flux", Json::array({"all", "also two", "two"}),
               Json::array({{{"id", p1}, {"name", "p1"}}, {{"id", p2}, {"name", "p2"}}}))},
      {"sizes that are all unknown sum to 0", Json::array({c}),
       summary(1, 0, nullptr, "Flux", Json::array({"all"}), project1)},
  };
  for (const Case& k : cases) EXPECT_EQ(lib.result("summary", Json::array({k.ids})), k.answer) << k.what;
  // A call without any argument answers like an empty selection.
  EXPECT_EQ(lib.result("summary", Json::array()), nullptr);
}

}  // namespace
}  // namespace tovi::test
