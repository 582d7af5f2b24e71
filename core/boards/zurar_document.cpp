/*
 * Builds a fresh board document from JSON input by copying known keys one at a time, so unknown
 * keys are dropped. normalize_zurar_document sends each node through normalize_node, which fills
 * the common keys and lets add_type_keys add those of its type; check_layout_parents then looks at
 * the nodes together. A bad single value gets its default or the nearest allowed value, while
 * broken structure, such as a repeated id or an overlong list, refuses the whole document. The set
 * of ids seen so far is shared from node to node.
 */
#include "core/boards/zurar_document.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "shared/text.h"

namespace tovi {
namespace {

// Bounds that keep the work and the size of one document bounded.
constexpr size_t kMaxNodes = 30000;
// Counted in bytes, while the keys that refer to ids are cut at 80 characters; an id that passes
// therefore always fits whole in "parent", "from" and "to".
constexpr size_t kMaxIdBytes = 80;
constexpr size_t kMaxPoints = 20000;
constexpr size_t kMaxMarks = 10000;
constexpr size_t kMaxRects = 10000;
constexpr int kMaxLayoutDepth = 64;

// Names are matched exactly, case included. Sticker, shape and frame nodes carry the common keys
// alone; the other types get more in add_type_keys.
constexpr std::array<std::string_view, 10> kNodeTypes = {"asset",  "text",  "note", "sticker", "shape",
                                                         "stroke", "arrow", "line", "frame",   "layout"};

// The readings of one key. A missing key or one of another type gives the
// default; the output always holds the key.

double number_of(const Json& object, const char* key, double fallback) {
  const Json& value = json_member(object, key);
  if (!value.is_number()) return fallback;
  const double number = value.get<double>();
  return std::isfinite(number) ? number : fallback;
}

// The fallback is clamped like a given value. number_of has already replaced NaN and infinity,
// which matters because std::clamp would let NaN through.
double number_within(const Json& object, const char* key, double fallback, double low, double high) {
  return std::clamp(number_of(object, key, fallback), low, high);
}

int64_t integer_of(const Json& object, const char* key, int64_t fallback) {
  return json_int(json_member(object, key)).value_or(fallback);
}

std::string text_of(const Json& object, const char* key, size_t max_chars) {
  const Json& value = json_member(object, key);
  if (!value.is_string()) return {};
  return first_chars(value.get_ref<const std::string&>(), max_chars);
}

// Just a JSON true counts; 1 or "true" reads as false.
bool flag_of(const Json& object, const char* key) {
  const Json& value = json_member(object, key);
  return value.is_boolean() && value.get<bool>();
}

// The text when it is exactly one of `choices`, else `fallback`.
std::string choice_of(const Json& object, const char* key, std::initializer_list<std::string_view> choices,
                      std::string_view fallback) {
  const Json& value = json_member(object, key);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::string_view choice : choices)
      if (text == choice) return text;
  }
  return std::string(fallback);
}

bool is_node_type(const std::string& type) {
  return std::find(kNodeTypes.begin(), kNodeTypes.end(), type) != kNodeTypes.end();
}

// A mark's page: integers from 1 up are kept, anything else is page 1.
int64_t mark_page(const Json& mark) {
  const auto page = json_int(json_member(mark, "page"));
  return page && *page >= 1 ? *page : 1;
}

// A position as a share from 0 to 1: 1.7 becomes 1, -0.2 becomes 0, and a value that is not a
// finite number becomes 0.
double fraction(const Json& value) {
  if (!value.is_number()) return 0.0;
  const double number = value.get<double>();
  return std::isfinite(number) ? std::clamp(number, 0.0, 1.0) : 0.0;
}

// The shape of the selection is strict but its numbers are lenient: no rectangles, or one without
// exactly four elements, is an error, while [0.1, 0.2, 1.5, "a"] is stored as [0.1, 0.2, 1, 0].
Result<Json> text_mark(const Json& input) {
  const Json& rects = json_member(input, "rects");
  if (!rects.is_array()) return UserError("PDF 文字标注无效");
  if (rects.empty() || rects.size() > kMaxRects) return UserError("PDF 选区长度无效");
  Json out_rects = Json::array();
  for (const Json& rect : rects) {
    if (!rect.is_array() || rect.size() != 4) return UserError("PDF 选区位置无效");
    out_rects.push_back(Json::array({fraction(rect[0]), fraction(rect[1]), fraction(rect[2]), fraction(rect[3])}));
  }
  Json mark = Json::object();
  mark["type"] = "text";
  mark["page"] = mark_page(input);
  mark["color"] = normalize_color(json_member(input, "color"), "#ffcd35");
  mark["style"] = choice_of(input, "style", {"underline"}, "highlight");
  mark["text"] = text_of(input, "text", 100000);
  mark["rects"] = std::move(out_rects);
  return mark;
}

// Unlike a text mark, an ink mark is stored without a "type", and pdf_marks reads a mark without
// one as ink again, so a saved document keeps its kinds when it is normalized once more. An empty
// point list is accepted.
Result<Json> ink_mark(const Json& input) {
  const Json& points = json_member(input, "points");
  if (!points.is_array()) return UserError("PDF 笔画无效");
  if (points.size() > kMaxPoints) return UserError("PDF 笔画太长");
  Json mark = Json::object();
  mark["page"] = mark_page(input);
  mark["color"] = normalize_color(json_member(input, "color"), "#fa6b66");
  mark["weight"] = number_within(input, "weight", 3, 0.001, 0.05);
  mark["points"] = normalize_points(points);
  return mark;
}

// Input that is not an array counts as no marks, but one bad mark inside an array fails the whole
// document.
Result<Json> pdf_marks(const Json& input) {
  Json marks = Json::array();
  if (!input.is_array()) return marks;
  if (input.size() > kMaxMarks) return UserError("PDF 标注过多");
  for (const Json& element : input) {
    const Json& type = json_member(element, "type");
    auto mark =
        type.is_string() && type.get_ref<const std::string&>() == "text" ? text_mark(element) : ink_mark(element);
    if (!mark) return std::move(mark).error();
    marks.push_back(std::move(*mark));
  }
  return marks;
}

// The keys that only some node types carry, added to `node`.
Status add_type_keys(const Json& input, const std::string& type, Json& node) {
  if (type == "asset") {
    const std::string& kind = node["kind"].get_ref<const std::string&>();
    if (kind == "image") node["imageSticker"] = flag_of(input, "imageSticker");
    // A duration that is missing or not a number leaves the key out, so this key does not follow
    // the rule of always being present. Zero, negative and non-finite numbers are stored as 0.
    const Json& duration = json_member(input, "duration");
    if (duration.is_number()) {
      const double seconds = duration.get<double>();
      node["duration"] = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
    }
    if (kind == "pdf") {
      node["page"] = std::clamp<int64_t>(integer_of(input, "page", 1), 1, 100000);
      node["pages"] = std::clamp<int64_t>(integer_of(input, "pages", 1), 1, 100000);
      auto marks = pdf_marks(json_member(input, "annotations"));
      if (!marks) return std::move(marks).error();
      node["annotations"] = std::move(*marks);
    }
  } else if (type == "line" || type == "arrow") {
    node["reverse"] = flag_of(input, "reverse");
    node["from"] = text_of(input, "from", 80);
    node["to"] = text_of(input, "to", 80);
  } else if (type == "text" || type == "note") {
    node["bold"] = flag_of(input, "bold");
    node["italic"] = flag_of(input, "italic");
  } else if (type == "layout") {
    node["layout"] = choice_of(input, "layout", {"grid", "column"}, "row");
    node["gap"] = number_within(input, "gap", 12, 0, 500);
    node["padding"] = number_within(input, "padding", 16, 0, 500);
    // Negative or unreadable counts become 0 and large ones stop at 100: -2 gives 0, 250 gives
    // 100.
    const auto cols = json_int(json_member(input, "cols"));
    node["cols"] = cols && *cols >= 0 ? std::min<int64_t>(*cols, 100) : 0;
  } else if (type == "stroke") {
    const Json& points = json_member(input, "points");
    if (!points.is_array()) return UserError("笔画数据无效");
    if (points.size() > kMaxPoints) return UserError("笔画过长");
    node["points"] = normalize_points(points);
  }
  return {};
}

// One node; `seen` holds the ids of the nodes before it.
Result<Json> normalize_node(const Json& input, std::unordered_set<std::string>& seen) {
  const std::string type = text_or_empty(json_member(input, "type"));
  const std::string id = text_or_empty(json_member(input, "id"));
  // The insert stands last so that an id is recorded only once the other checks pass; its false
  // result is what catches a duplicate.
  if (!is_node_type(type) || id.empty() || id.size() > kMaxIdBytes || !seen.insert(id).second)
    return UserError("画板节点无效");
  Json node = Json::object();
  node["id"] = id;
  node["type"] = type;
  // Position and angle have no range, only the demand to be finite; the size below is held to at
  // least 1, so a width of 0 becomes 1.
  node["x"] = number_of(input, "x", 0);
  node["y"] = number_of(input, "y", 0);
  node["w"] = number_within(input, "w", 160, 1, 100000);
  node["h"] = number_within(input, "h", 80, 1, 100000);
  node["angle"] = number_of(input, "angle", 0);
  node["color"] = normalize_color(json_member(input, "color"), "#57b9ab");
  node["label"] = text_of(input, "label", 20000);
  node["group"] = text_of(input, "group", 80);
  node["lock"] = flag_of(input, "lock");
  node["hidden"] = flag_of(input, "hidden");
  node["shape"] = text_of(input, "shape", 20);
  node["weight"] = number_within(input, "weight", 3, 1, 100);
  node["asset"] = integer_of(input, "asset", 0);
  node["kind"] = text_of(input, "kind", 16);
  node["highlight"] = flag_of(input, "highlight");
  node["parent"] = text_of(input, "parent", 80);
  node["order"] = integer_of(input, "order", 0);
  // Must come after "kind" is set, because the asset branch reads the shortened kind back from
  // node rather than from the input.
  TOVI_TRY(add_type_keys(input, type, node));
  return node;
}

// A node's parent must be a layout node, and following parents from it
// must leave the layouts within 64 steps without coming back to the node:
// otherwise the page would lay groups out forever.
Status check_layout_parents(Json& nodes) {
  // The map is a copy made before the loop, so clearing a parent in a node does not alter the
  // chains followed for later nodes.
  const auto parents = layout_parent_map(nodes);
  for (Json& node : nodes) {
    std::string& parent = node["parent"].get_ref<std::string&>();
    // A parent that names no layout is dropped silently instead of refused; this also covers the
    // empty text, as no node has an empty id.
    if (!parents.contains(parent)) {
      parent.clear();
      continue;
    }
    const std::string& id = node["id"].get_ref<const std::string&>();
    int steps = 0;
    // Each step moves to the next layout upward and ends at a parent that is not in the map. A
    // node that is its own parent fails on the first step; a loop further up that never meets this
    // node is ended by the step limit. A chain of 64 layouts passes and one of 65 fails.
    for (auto at = parents.find(parent); at != parents.end(); at = parents.find(at->second)) {
      if (++steps > kMaxLayoutDepth || at->first == id) return UserError("布局组循环或嵌套过深");
    }
  }
  return {};
}

}  // namespace

// Accepts "#" and six hex digits and keeps their case, so "#FFcd35" comes back as it is, while
// "#fff" or a colour name gives the fallback.
std::string normalize_color(const Json& value, std::string_view fallback) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const bool hex = text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    if (hex) return text;
  }
  return std::string(fallback);
}

// Gives exactly one pair for each input point, so the count never changes: [0.5, 2, 0.7] becomes
// [0.5, 1] and a point that is not an array becomes [0, 0]. The length is not limited here;
// callers in this file check it first.
Json normalize_points(const Json& points) {
  Json out = Json::array();
  for (const Json& point : points) {
    if (!point.is_array()) {
      out.push_back(Json::array({0.0, 0.0}));
      continue;
    }
    const double x = point.size() > 0 ? fraction(point[0]) : 0.0;
    const double y = point.size() > 1 ? fraction(point[1]) : 0.0;
    out.push_back(Json::array({x, y}));
  }
  return out;
}

// Maps each layout's id to its parent's id, which may be empty or name no layout. If an id
// repeats, the first entry stays.
std::unordered_map<std::string, std::string> layout_parent_map(const Json& nodes) {
  std::unordered_map<std::string, std::string> parents;
  for (const Json& node : nodes)
    if (member_text(node, "type") == "layout") parents.emplace(member_text(node, "id"), member_text(node, "parent"));
  return parents;
}

Result<Json> normalize_zurar_document(const Json& input) {
  const Json& nodes = json_member(input, "nodes");
  if (!nodes.is_array()) return UserError("画板节点无效");
  // Checked before any node is built, so an oversized list costs no work.
  if (nodes.size() > kMaxNodes) return UserError("节点过多");

  std::unordered_set<std::string> seen;
  seen.reserve(nodes.size());
  Json out_nodes = Json::array();
  for (const Json& element : nodes) {
    auto node = normalize_node(element, seen);
    if (!node) return std::move(node).error();
    out_nodes.push_back(std::move(*node));
  }
  // Needs the full list, since a node may name a layout that comes later in the array.
  TOVI_TRY(check_layout_parents(out_nodes));

  // The cut to 160 characters comes before the trim, and a name of nothing but white space ends up
  // as the default title.
  std::string name = trim_unicode_space(text_of(input, "name", 160));
  Json doc = Json::object();
  doc["name"] = name.empty() ? std::string("未命名画板") : std::move(name);
  doc["nodes"] = std::move(out_nodes);
  doc["x"] = number_of(input, "x", 0);
  doc["y"] = number_of(input, "y", 0);
  doc["zoom"] = number_within(input, "zoom", 1, 0.03, 12);
  doc["background"] = normalize_color(json_member(input, "background"), "#171819");
  doc["pattern"] = choice_of(input, "pattern", {"solid", "grid"}, "dots");
  doc["sticky"] = flag_of(input, "sticky");
  return doc;
}

}  // namespace tovi
