/*
 * Turns a JSON request into a self-contained HTML page that lists labelled values, and serves it
 * at a fixed address. parse_inspector_request checks the title and passes each row to
 * validate_inspector_rows; build_inspector_page then escapes the checked text and puts it between
 * a constant head and tail. serve_inspector_page returns the finished page. The limits are
 * enforced only while parsing, so the builder relies on a parsed request.
 */
#include "desktop/tool_inspector.h"

#include "shared/text.h"

namespace tovi {

namespace {

// The address the page has in the other web engine's form; accepted alike.
constexpr const char kAltPageAddress[] = "http://tovi-inspector.window/index.html";
// The error text in parse_inspector_request spells out 256, so it must change together with this
// limit.
constexpr size_t kMaxRows = 256;
constexpr size_t kMaxTitle = 256;
constexpr size_t kMaxLabel = 256;
// Applies to the text as shown, after a value that is not a string has become compact JSON, and
// before HTML escaping lengthens it.
constexpr size_t kMaxValue = 4096;

constexpr const char kPageHead[] = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>%TITLE%</title>
<style>
:root{color-scheme:light dark;font:14px/1.5 "Segoe UI","Microsoft YaHei UI","WenQuanYi Micro Hei",sans-serif;
--bg:#f2f4f7;--fg:#22272e;--line:#ccd3dd;--btn-line:#abb6c5;--btn:#fff;--list:#fff;--sep:#e0e4eb}
@media (prefers-color-scheme:dark){:root{--bg:#1d2025;--fg:#e7ebf1;--line:#3a414d;--btn-line:#596273;--btn:#2a313b;
--list:#252a33;--sep:#343c48}}
body{margin:0;background:var(--bg);color:var(--fg)}
header{position:sticky;top:0;display:flex;align-items:center;justify-content:space-between;gap:20px;
padding:14px 22px;background:var(--bg);border-bottom:1px solid var(--line);user-select:none}
h1{font-size:16px;line-height:1.4;margin:0;overflow-wrap:anywhere}
button{flex:none;font:inherit;padding:3px 14px;border:1px solid var(--btn-line);border-radius:5px;
background:var(--btn);color:var(--fg)}
dl{display:grid;grid-template-columns:minmax(100px,1fr) minmax(150px,3fr);margin:18px 22px;background:var(--list);
border-radius:7px}
dt,dd{margin:0;padding:10px 12px;border-bottom:1px solid var(--sep);overflow-wrap:anywhere}
dt{font-weight:600}
dd{white-space:pre-wrap;user-select:text}
</style></head>
<body><header><h1>%TITLE%</h1><button id="close" type="button">关闭</button></header>
<main><dl>
)HTML";

// The script stands after the elements it looks up, since they must exist when it runs. A press on
// the close button is left out of dragging, so that it stays a click.
constexpr const char kPageTail[] = R"HTML(</dl></main>
<script>
'use strict';
document.getElementById('close').addEventListener('click', function () { window.ipc.postMessage('close'); });
document.addEventListener('keydown', function (e) { if (e.key === 'Escape') window.ipc.postMessage('close'); });
document.querySelector('header').addEventListener('mousedown', function (e) {
  if (e.button !== 0 || e.target.closest('button')) return;
  e.preventDefault();
  window.ipc.postMessage('drag');
});
</script>
</body></html>
)HTML";

// The search resumes behind the inserted text, so a title that itself contains %TITLE% is not
// expanded again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

bool is_inspector_page_address(std::string_view uri) { return uri == kInspectorPageAddress || uri == kAltPageAddress; }

Result<InspectorRow> validate_inspector_rows(const Json& row) {
  const Json* label = row.is_object() ? find_member(row, "label") : nullptr;
  if (!label || !label->is_string()) return UserError("检查结果缺少字段名");
  const std::string text = label->get<std::string>();
  // Trimming serves only to detect a blank label; the length check and the stored row use the
  // label as given.
  if (trim_unicode_space(text).empty() || char_count(text) > kMaxLabel)
    return UserError("检查结果字段名不符合长度要求");
  const Json* value = find_member(row, "value");
  if (!value) return UserError("检查结果缺少字段值");
  // A null value shows as a dash, a string appears without quotes, and anything else becomes JSON,
  // so true reads "true". An absent value was refused above, while an empty string is accepted.
  std::string shown = value->is_null() ? "—" : value->is_string() ? value->get<std::string>() : to_compact(*value);
  if (char_count(shown) > kMaxValue) return UserError("检查结果字段值过长");
  return InspectorRow{text, std::move(shown)};
}

Result<InspectorRequest> parse_inspector_request(const Json& value) {
  const Json* title = value.is_object() ? find_member(value, "title") : nullptr;
  if (!title || !title->is_string()) return UserError("缺少结果窗口名称");
  InspectorRequest request;
  // Unlike a row's label, the title is stored trimmed, and its length is measured after that.
  request.title = trim_unicode_space(title->get<std::string>());
  if (request.title.empty() || char_count(request.title) > kMaxTitle) return UserError("结果窗口名称不符合长度要求");
  const Json* rows = find_member(value, "rows");
  if (!rows || !rows->is_array()) return UserError("缺少检查结果");
  if (rows->empty() || rows->size() > kMaxRows) return UserError("检查结果必须有 1 至 256 行");
  for (const Json& row : *rows) {
    auto checked = validate_inspector_rows(row);
    // The first bad row fails the whole request, so no partial list is returned.
    if (!checked) return std::move(checked).error();
    request.rows.push_back(std::move(*checked));
  }
  return request;
}

std::string build_inspector_page(const InspectorRequest& request) {
  // The title is filled in before the rows are added, so a row that contains %TITLE% shows it
  // literally.
  std::string page = replace_all(kPageHead, "%TITLE%", html_escape(request.title));
  for (const auto& row : request.rows)
    page += "<dt>" + html_escape(row.label) + "</dt><dd>" + html_escape(row.value) + "</dd>\n";
  return page + kPageTail;
}

SchemeResponse serve_inspector_page(const std::string& page, const std::string& uri) {
  // The address must match in full; a query or fragment added to it gives 404.
  if (!is_inspector_page_address(uri)) return status_response(404);
  return own_page_response(page);
}

}  // namespace tovi
