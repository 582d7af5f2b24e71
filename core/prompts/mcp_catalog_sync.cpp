/*
 * Drives one catalogue pull as a fixed chain of steps that share a single run record. Prompts come
 * from listings or single fetches; tool results and JSON resources are walked into a batch and
 * merged; both routes drop repeats before the store. Earlier steps feed later ones: category names
 * shape the listing calls, and the references those calls leave behind are completed by the detail
 * calls. Steps hand back nothing to go on, or a finished failed result that the entry function
 * returns at once. Storage is touched once, after the last step, so a run that fails midway stores
 * no items.
 */
#include "core/prompts/mcp_catalog_sync.h"

#include "core/media/aigc_labels.h"
#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "core/prompts/catalog_tools.h"
#include "core/prompts/mcp_transport.h"
#include "core/prompts/prompt_categories.h"
#include "core/prompts/prompt_endpoints.h"
#include "core/prompts/prompt_sync_state.h"
#include "shared/text.h"

namespace tovi {
namespace {

using Kind = PromptMcpReply::Kind;

// Fills the required arguments of prompts/get, for which a catalogue run has no real values.
constexpr const char* kRequiredArgumentPlaceholder = "[主体描述]";
// Detail and read loops report at i = 0, 10, 20 and so on. Reporting is also how they notice a
// cancelled run, so a larger value delays cancellation.
constexpr size_t kProgressEvery = 10;
// Least length, in characters after trimming, of a plain-text detail answer; it equals the minimum
// the walk applies to texts inside JSON.
constexpr size_t kMinDetailChars = 6;
constexpr size_t kMinResourceChars = 12;

// A listed prompt whose listing gave no text, or only an AIGC label; get_pending_prompts asks for
// it by name.
struct PendingPrompt {
  std::string name;
  std::string title;
  std::string parent_category;
  std::string category;
  Json arguments;  // each required argument with the placeholder
};

// A tool that fetches one entry, with the argument names read from its input schema.
struct DetailTool {
  std::string name;
  DetailToolArgs args;
};

// The label is the resource's name, or its URI when unnamed. A plain-text resource uses it as
// title, category and skill name alike.
struct ReadableResource {
  std::string uri;
  std::string label;
};

// One run's connection, place for progress and everything gathered.
struct CatalogRun {
  // References, not copies: the app state and the request must outlive the run.
  AppState& app;
  const McpSyncRequest& request;
  PromptMcpConnection conn;
  CatalogSource source;
  // Shared by the steps: walk_listing_tools reads the categories and fetch_details the references
  // that earlier steps merged here.
  CatalogAccumulators acc;
};

// The error alone makes ok() false; the counters stay as constructed.
McpSyncResult run_failed(UserError error, bool needs_authorization = false) {
  McpSyncResult out;
  out.error = std::move(error);
  out.needs_authorization = needs_authorization;
  return out;
}

std::string model_or_default(const std::string& model, const std::string& root) {
  return model.empty() ? "TOVI MCP · " + root : model;
}

// The first item with a given title and text wins; a later twin is dropped even if its category or
// thumbnail differs. The key must be taken before the move empties the item.
bool add_item(CatalogAccumulators& acc, CatalogItem item) {
  if (!acc.item_keys.emplace(item.title, item.text).second) return false;
  acc.items.push_back(std::move(item));
  return true;
}

// Sets only the title, text and placement. Callers add the model, thumbnail and skill fields, and
// some need the resolved root to build the model name.
CatalogItem placed_item(std::string title, std::string text, std::string_view parent, std::string_view category) {
  CategoryPlacement place = place_prompt_category(parent, category);
  CatalogItem item;
  item.title = std::move(title);
  item.text = std::move(text);
  item.root = std::move(place.root);
  item.child = std::move(place.child);
  return item;
}

// A value of another type counts as absent, so a numeric name such as 5 reads as "".
std::string string_or_empty(const Json& object, const char* key) {
  const Json& value = json_member(object, key);
  return value.is_string() ? value.get<std::string>() : "";
}

// The first page is asked for with an empty object rather than an empty cursor.
Json cursor_params(const std::optional<std::string>& cursor) {
  Json params = Json::object();
  if (cursor) params["cursor"] = *cursor;
  return params;
}

// A failed report (the run was cancelled) ends the run with its error.
std::optional<McpSyncResult> report(CatalogRun& run, const std::string& message) {
  // A returned value is the complete failed result, which callers pass up unchanged; nothing
  // returned means carry on.
  if (auto reported = report_sync_progress(run.app, run.request.ticket, message); !reported)
    return run_failed(std::move(reported).error());
  return std::nullopt;
}

// Whether a listing goes on to another page: a new cursor, remembered.
bool advance_cursor(const Json& result, std::set<std::string>& seen, std::optional<std::string>& cursor) {
  cursor = next_page_cursor(result);
  // A cursor seen before ends the listing, so a service answering A, B, A is left after the third
  // page instead of looping up to the page ceiling.
  return cursor && seen.insert(*cursor).second;
}

// The elements of an array member; nothing for any other value.
const Json& elements(const Json& value) {
  // Static because a reference is returned; a local array would be gone before the caller's loop
  // reads it.
  static const Json none = Json::array();
  return value.is_array() ? value : none;
}

// A tool can fail inside a successful RPC reply, so callers test this besides the reply kind.
bool is_tool_error(const Json& result) { return member_bool(result, "isError", false); }

// Puts a blank line between texts: "a" and "b" give "a\n\nb", and an empty list gives "".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "\n\n" : "") + texts[i];
  return out;
}

// Step: the prompts family. A refusal for lack of authorization fails the
// run; any other failure only ends the listing.
std::optional<McpSyncResult> list_prompts(CatalogRun& run, std::vector<PendingPrompt>& pending) {
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (size_t page = 0; page < kMaxPromptListPages; ++page) {
    // Counts the prompts still waiting for their text too, so the figure can exceed what is
    // finally kept.
    const size_t found = run.acc.items.size() + pending.size();
    if (auto failed = report(run, "正在拉取 MCP 提示词目录（已发现 " + std::to_string(found) + " 条）…")) return failed;
    PromptMcpReply reply = prompt_mcp_rpc(run.conn, "prompts/list", cursor_params(cursor));
    if (reply.kind == Kind::AuthRequired)
      return run_failed(UserError("读取 MCP 提示词需要授权（HTTP " + std::to_string(reply.status) + "）"), true);
    // Pages already read stay in the accumulators and the run goes on with them.
    if (reply.kind != Kind::Ok) break;
    const Json& prompts = json_member(reply.result, "prompts");
    for (const Json& prompt : elements(prompts)) {
      const std::string name = string_or_empty(prompt, "name");
      // The name is what prompts/get is called with and what the item is stored under as skill
      // name, so an unnamed prompt is unusable.
      if (name.empty()) continue;
      std::string text;
      // The first key holding a string decides, even an empty one: "text": "" beside a filled
      // "template" leaves the text empty and sends the prompt to the pending list.
      for (const char* key : {"text", "template", "prompt"}) {
        if (const Json& value = json_member(prompt, key); value.is_string()) {
          text = value.get<std::string>();
          break;
        }
      }
      const std::string title_value = string_or_empty(prompt, "title");
      std::string title = title_value.empty() ? name : title_value;
      const std::string parent = string_or_empty(prompt, "parentCategory");
      const std::string category = string_or_empty(prompt, "category");
      if (text.empty() || is_aigc_label(text)) {
        // Optional arguments are left out, so the service receives only those it declared as
        // required.
        Json arguments = Json::object();
        const Json& declared = json_member(prompt, "arguments");
        for (const Json& argument : elements(declared)) {
          const std::string arg_name = string_or_empty(argument, "name");
          if (member_bool(argument, "required", false) && !arg_name.empty())
            arguments[arg_name] = kRequiredArgumentPlaceholder;
        }
        // Moves the title away, which is fine only because the loop continues before the direct
        // item below would use it.
        pending.push_back(PendingPrompt{name, std::move(title), parent, category, std::move(arguments)});
        continue;
      }
      CatalogItem item = placed_item(std::move(title), std::move(text), parent, category);
      const Json& model = json_member(prompt, "model");
      item.model = model.is_string() ? model.get<std::string>() : "TOVI MCP · " + item.root;
      // An empty string means the reference was refused, so the item is left without a thumbnail
      // instead of with an empty URL.
      if (auto thumb = item_thumbnail_url(prompt, run.source); thumb && !thumb->empty()) item.thumb_url = *thumb;
      item.skill_name = name;
      add_item(run.acc, std::move(item));
    }
    if (!advance_cursor(reply.result, seen, cursor)) break;
  }
  return std::nullopt;
}

std::optional<McpSyncResult> get_pending_prompts(CatalogRun& run, const std::vector<PendingPrompt>& pending) {
  // Prompts beyond the ceiling are left out of this run.
  const size_t total = std::min(pending.size(), kMaxPromptGets);
  for (size_t i = 0; i < total; ++i) {
    if (i % kProgressEvery == 0) {
      if (auto failed =
              report(run, "正在读取 MCP 提示词详情（" + std::to_string(i) + "/" + std::to_string(total) + "）…"))
        return failed;
    }
    const PendingPrompt& prompt = pending[i];
    PromptMcpReply reply =
        prompt_mcp_rpc(run.conn, "prompts/get", Json{{"name", prompt.name}, {"arguments", prompt.arguments}});
    // A failure here, even for lack of authorization, costs only this prompt, unlike in the
    // listing.
    if (reply.kind != Kind::Ok) continue;
    std::string text = joined(collect_message_texts(json_member(reply.result, "messages")));
    // The top-level keys are a fallback for replies whose messages are missing or blank; again the
    // first string found decides.
    if (trim_unicode_space(text).empty()) {
      text.clear();
      for (const char* key : {"prompt", "text", "description"}) {
        if (const Json& value = json_member(reply.result, key); value.is_string()) {
          text = value.get<std::string>();
          break;
        }
      }
    }
    // Trimming serves only the blank test; the text itself is kept with its outer whitespace.
    if (trim_unicode_space(text).empty() || is_aigc_label(text)) continue;
    CatalogItem item = placed_item(trim_unicode_space(prompt.title), std::move(text),
                                   trim_unicode_space(prompt.parent_category), trim_unicode_space(prompt.category));
    item.model = "TOVI MCP · " + item.root;
    if (auto thumb = item_thumbnail_url(reply.result, run.source); thumb && !thumb->empty()) item.thumb_url = *thumb;
    item.skill_name = prompt.name;
    add_item(run.acc, std::move(item));
  }
  return std::nullopt;
}

// The tools a run may call: named, and not announced as writing.
std::optional<McpSyncResult> list_tools(CatalogRun& run, std::vector<Json>& tools) {
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (size_t page = 0; page < kMaxToolListPages; ++page) {
    PromptMcpReply reply = prompt_mcp_rpc(run.conn, "tools/list", cursor_params(cursor));
    if (reply.kind == Kind::AuthRequired)
      return run_failed(UserError("读取 MCP 工具列表需要授权（HTTP " + std::to_string(reply.status) + "）"), true);
    if (reply.kind != Kind::Ok) break;
    const Json& listed = json_member(reply.result, "tools");
    for (const Json& tool : elements(listed)) {
      // The later steps choose from this list alone, so this filter is what keeps tools announced
      // as writing from being called. The whole tool object is kept because those steps also read
      // its description and schema.
      if (!string_or_empty(tool, "name").empty() && !has_write_annotations(tool)) tools.push_back(tool);
    }
    if (!advance_cursor(reply.result, seen, cursor)) break;
  }
  return std::nullopt;
}

// A reply of kind Ok may still hold a tool error, so callers check is_tool_error as well.
PromptMcpReply call_tool(CatalogRun& run, const std::string& name, Json arguments) {
  return prompt_mcp_rpc(run.conn, "tools/call", Json{{"name", name}, {"arguments", std::move(arguments)}});
}

// Must run before walk_listing_tools, which builds its call variants from the names gathered here.
// A tool that fails is passed over.
std::optional<McpSyncResult> discover_categories(CatalogRun& run, const std::vector<Json>& tools) {
  for (const Json& tool : tools) {
    const std::string name = string_or_empty(tool, "name");
    if (!is_category_tool(name, string_or_empty(tool, "description"))) continue;
    if (auto failed = report(run, "正在发现全部分类（" + name + "）…")) return failed;
    PromptMcpReply reply = call_tool(run, name, Json::object());
    if (reply.kind != Kind::Ok || is_tool_error(reply.result)) continue;
    const Json& result = reply.result;
    CatalogCollector batch;
    // Names are taken from the structured content, from JSON inside the texts and from the whole
    // result. The overlap is harmless because the merge drops repeated names.
    if (const Json& structured = json_member(result, "structuredContent"); !structured.is_null())
      collect_category_names(structured, batch.categories);
    for (const std::string& text : collect_content_texts(json_member(result, "content"))) {
      if (auto parsed = parse_network_json(trim_unicode_space_view(text)))
        collect_category_names(*parsed, batch.categories);
    }
    collect_category_names(result, batch.categories);
    // A category answer may also carry prompts or references, so it is walked like a listing, with
    // no inherited category.
    walk_tool_result(result, "", batch, run.source);
    merge_catalog_batch(run.acc, std::move(batch));
  }
  return std::nullopt;
}

std::optional<McpSyncResult> walk_listing_tools(CatalogRun& run, const std::vector<Json>& tools) {
  // Shared by all tools and variants. Reaching the ceiling ends this step without an error, and
  // the run goes on to the details.
  size_t calls = 0;
  for (const Json& tool : tools) {
    const std::string name = string_or_empty(tool, "name");
    const Json& schema = json_member(tool, "inputSchema");
    if (!is_listing_tool(name, string_or_empty(tool, "description"), schema)) continue;
    const ListingArgsPlan plan = listing_args_plan(schema);
    const bool numbered = plan.page_key || plan.offset_key;
    // The variants are fixed before the tool's first call; category names merged during its calls
    // can only affect the tools after it.
    for (const ListingCallVariant& variant : listing_call_variants(plan, run.request.categories, run.acc.categories)) {
      // Cursor memory starts afresh for each variant, since each one is a listing of its own.
      std::set<std::string> seen;
      std::optional<std::string> cursor;
      for (size_t k = 0; k < kMaxPagesPerVariant; ++k) {
        if (calls >= kMaxListingCalls) return std::nullopt;
        Json arguments = variant.arguments;
        const auto page = static_cast<int64_t>(k);
        // A page number is preferred to an offset, and an offset to a cursor. With first page 1
        // the calls ask for 1, 2, 3; with page size 20 the offsets are 0, 20, 40.
        if (plan.page_key) {
          arguments[*plan.page_key] = plan.first_page + page;
        } else if (plan.offset_key) {
          arguments[*plan.offset_key] = plan.page_size * page;
        } else if (plan.cursor_key && k >= 1) {
          if (!cursor) break;
          arguments[*plan.cursor_key] = *cursor;
        } else if (k >= 1) {
          break;  // no way to ask for a next page
        }
        if (auto failed = report(run, "正在通过 MCP 工具同步提示词（" + name + " · 已获取 " +
                                          std::to_string(run.acc.items.size()) + " 条，待补全 " +
                                          std::to_string(run.acc.refs.size()) + " 条）…"))
          return failed;
        // Counted before the reply is known, so failed calls use up the ceiling too.
        ++calls;
        PromptMcpReply reply = call_tool(run, name, std::move(arguments));
        if (reply.kind != Kind::Ok || is_tool_error(reply.result)) break;
        CatalogCollector batch;
        walk_tool_result(reply.result, variant.label, batch, run.source);
        // A page with no new item or reference ends the variant, which stops a service that
        // ignores the page argument and repeats its first page. New category names alone do not
        // keep it going.
        if (merge_catalog_batch(run.acc, std::move(batch)) == 0) break;
        // Tested after the merge, so the entries of the last page are kept.
        if (has_more_flag(reply.result) == false) break;
        // A repeated cursor ends numbered listings too. A missing one ends only those without page
        // or offset, as the others can compute their next request.
        if (auto next = next_page_cursor(reply.result)) {
          if (!seen.insert(*next).second) break;
          cursor = std::move(next);
        } else if (!numbered) {
          break;
        }
      }
    }
  }
  return std::nullopt;
}

// Takes the first tool whose name fits the reference's kind: with get_skill and get_prompt, an
// ordinary reference gets the second. Without a fit the first tool is used, so the list must not
// be empty; fetch_details returns early in that case.
const DetailTool& detail_tool_for(const std::vector<DetailTool>& tools, const CatalogItemRef& ref) {
  for (const DetailTool& tool : tools) {
    const std::string lower = ascii_lower(tool.name);
    if (ref.is_skill ? lower.find("skill") != std::string::npos
                     : tool.name == "get_material" || lower.find("prompt") != std::string::npos)
      return tool;
  }
  return tools.front();
}

std::optional<McpSyncResult> fetch_details(CatalogRun& run, const std::vector<Json>& tools) {
  std::vector<DetailTool> detail_tools;
  for (const Json& tool : tools) {
    const std::string name = string_or_empty(tool, "name");
    const Json& schema = json_member(tool, "inputSchema");
    if (!is_detail_tool(name, schema)) continue;
    // A tool whose schema yields no usable arguments is left out, since there would be no key to
    // send the id under.
    if (auto args = detail_tool_args(schema)) detail_tools.push_back(DetailTool{name, std::move(*args)});
  }
  if (detail_tools.empty()) return std::nullopt;
  // Detail calls add no references, so the list is fixed from here on.
  const std::vector<CatalogItemRef> refs = run.acc.refs;
  const size_t total = std::min(refs.size(), kMaxDetailCalls);
  for (size_t i = 0; i < total; ++i) {
    if (i % kProgressEvery == 0) {
      if (auto failed = report(run, "正在读取 MCP 提示词详情（" + std::to_string(i) + "/" + std::to_string(total) +
                                        " · 已累计 " + std::to_string(run.acc.items.size()) + " 条）…"))
        return failed;
    }
    const CatalogItemRef& ref = refs[i];
    const DetailTool& tool = detail_tool_for(detail_tools, ref);
    Json arguments = Json::object();
    if (tool.args.action) arguments["action"] = *tool.args.action;
    arguments[tool.args.id_key] = ref.id;
    PromptMcpReply reply = call_tool(run, tool.name, std::move(arguments));
    if (reply.kind != Kind::Ok || is_tool_error(reply.result)) continue;
    CatalogCollector batch;
    // Entries without labels of their own are filed under the category of the reference.
    walk_tool_result(reply.result, ref.category, batch, run.source);
    // Only when the walk found no item is the answer tried as plain text. The reference then
    // supplies the title, category, model and thumbnail that such text lacks.
    if (batch.items.empty()) {
      std::string text = trim_unicode_space(joined(collect_content_texts(json_member(reply.result, "content"))));
      // Text opening like JSON is refused here, so a structured answer without items is not stored
      // raw as a prompt.
      if (char_count(text) >= kMinDetailChars && !text.starts_with("{") && !text.starts_with("[") &&
          !is_aigc_label(text)) {
        CatalogItem item = placed_item(ref.title, std::move(text), ref.parent, ref.category);
        item.model = model_or_default(ref.model, item.root);
        item.skill_name = ref.id;
        item.thumb_url = ref.thumb_url;
        item.is_skill = ref.is_skill;
        batch.items.push_back(std::move(item));
      }
    }
    // The reference list was copied before the loop, so references added now would never be
    // fetched.
    batch.refs.clear();
    merge_catalog_batch(run.acc, std::move(batch));
  }
  return std::nullopt;
}

// Resources whose type is text-like, with the label their items take.
std::vector<ReadableResource> list_resources(CatalogRun& run) {
  std::vector<ReadableResource> out;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (size_t page = 0; page < kMaxResourceListPages; ++page) {
    PromptMcpReply reply = prompt_mcp_rpc(run.conn, "resources/list", cursor_params(cursor));
    // Any failure, lack of authorization included, just ends the listing; this step has no way to
    // fail the run.
    if (reply.kind != Kind::Ok) break;
    const Json& listed = json_member(reply.result, "resources");
    for (const Json& resource : elements(listed)) {
      const std::string uri = string_or_empty(resource, "uri");
      if (uri.empty() || is_binary_resource_mime(string_or_empty(resource, "mimeType"))) continue;
      const std::string name = string_or_empty(resource, "name");
      out.push_back(ReadableResource{uri, name.empty() ? uri : name});
    }
    if (!advance_cursor(reply.result, seen, cursor)) break;
  }
  return out;
}

std::optional<McpSyncResult> read_resources(CatalogRun& run, const std::vector<ReadableResource>& resources) {
  const size_t total = std::min(resources.size(), kMaxResourceReads);
  for (size_t i = 0; i < total; ++i) {
    if (i % kProgressEvery == 0) {
      if (auto failed =
              report(run, "正在读取 MCP 资源列表（" + std::to_string(i) + "/" + std::to_string(total) + "）…"))
        return failed;
    }
    const ReadableResource& resource = resources[i];
    PromptMcpReply reply = prompt_mcp_rpc(run.conn, "resources/read", Json{{"uri", resource.uri}});
    if (reply.kind != Kind::Ok) continue;
    const Json& contents = json_member(reply.result, "contents");
    // One resource may return several contents, and each text is handled by itself.
    for (const Json& content : elements(contents)) {
      const Json& value = json_member(content, "text");
      if (!value.is_string()) continue;
      std::string text = trim_unicode_space(value.get<std::string>());
      // JSON that parses is only walked, even if that finds nothing. Text that merely looks like
      // it, such as "[Style] soft light", fails to parse and goes on as plain text.
      if (text.starts_with("{") || text.starts_with("[")) {
        if (auto parsed = parse_network_json(text)) {
          CatalogCollector batch;
          walk_catalog_value(*parsed, "", batch, run.source);
          // The detail step has already run, so references found here could no longer be
          // completed.
          batch.refs.clear();
          merge_catalog_batch(run.acc, std::move(batch));
          continue;
        }
      }
      if (char_count(text) < kMinResourceChars || is_aigc_label(text)) continue;
      // Judged by "skill" in the URI or label, in any case, or by text that opens with a name
      // header. It has to come before the item is built, which moves the text away.
      const bool skill = ascii_lower(resource.uri + " " + resource.label).find("skill") != std::string::npos ||
                         text.starts_with("---\nname:");
      CatalogItem item = placed_item(resource.label, std::move(text), "", resource.label);
      item.model = "TOVI MCP · " + item.root;
      item.skill_name = resource.label;
      item.is_skill = skill;
      add_item(run.acc, std::move(item));
    }
  }
  return std::nullopt;
}

}  // namespace

// Doubles as the cancellation check, which the steps reach through report().
Status report_sync_progress(AppState& app, const std::string& ticket, const std::string& message) {
  return update_prompt_sync_state(app, ticket, Json{{"state", "syncing"}, {"msg", message}});
}

// Three items of which one is already held, one new reference and four new category names answer
// 3. walk_listing_tools relies on 0 meaning that a page brought nothing new.
size_t merge_catalog_batch(CatalogAccumulators& acc, CatalogCollector batch) {
  size_t added = 0;
  for (CatalogItem& item : batch.items) added += add_item(acc, std::move(item)) ? 1 : 0;
  for (CatalogItemRef& ref : batch.refs) {
    // The key includes the title, so one id under two titles stays as two references.
    if (!acc.ref_keys.insert(ref.id + ":" + ref.title).second) continue;
    acc.refs.push_back(std::move(ref));
    ++added;
  }
  for (std::string& name : batch.categories) {
    if (acc.category_keys.insert(name).second) acc.categories.push_back(std::move(name));
  }
  return added;
}

McpSyncResult sync_mcp_catalog(AppState& app, const McpSyncRequest& request) {
  // The values follow the field order of CatalogRun. Relative thumbnails resolve against the
  // official site, while the loopback flag comes from the address of the service itself.
  CatalogRun run{app,
                 request,
                 PromptMcpConnection{request.url, "", request.token, 0},
                 CatalogSource{official_site_origin(), is_loopback_url(request.url)},
                 {}};

  // MCP requires this handshake before other requests, followed by the initialized notification. A
  // notification gets no answer, so its outcome is ignored.
  const Json initialize = {{"protocolVersion", "2025-06-18"},
                           {"capabilities", Json::object()},
                           {"clientInfo", {{"name", "ToviDesign"}, {"version", "1.0.58"}}}};
  PromptMcpReply hello = prompt_mcp_rpc(run.conn, "initialize", initialize);
  if (hello.kind == Kind::AuthRequired)
    return run_failed(UserError("MCP 服务需要授权访问（HTTP " + std::to_string(hello.status) + "）"), true);
  // This kind carries its reason in the message field, whereas Failed carries a ready error.
  if (hello.kind == Kind::MethodNotFound) return run_failed(UserError(hello.message));
  if (hello.kind == Kind::Failed) return run_failed(std::move(hello.error));
  (void)prompt_mcp_rpc(run.conn, "notifications/initialized", Json::object());

  // The order matters: the listing fills the pending prompts, and the tool list serves the
  // category, listing and detail steps, each using what the one before it merged.
  std::vector<PendingPrompt> pending;
  if (auto failed = list_prompts(run, pending)) return std::move(*failed);
  if (auto failed = get_pending_prompts(run, pending)) return std::move(*failed);
  std::vector<Json> tools;
  if (auto failed = list_tools(run, tools)) return std::move(*failed);
  if (auto failed = discover_categories(run, tools)) return std::move(*failed);
  if (auto failed = walk_listing_tools(run, tools)) return std::move(*failed);
  if (auto failed = fetch_details(run, tools)) return std::move(*failed);
  if (auto failed = read_resources(run, list_resources(run))) return std::move(*failed);

  // The first write of catalogue items; the steps above only gathered them in memory and reported
  // progress.
  auto stored = store_catalog_items(app, run.acc.items, request.categories, request.sync_skills, request.skills_folder);
  if (!stored) return run_failed(std::move(stored).error());
  McpSyncResult out;
  // The total leaves out skipped items: 5 added, 2 updated and 9 skipped give 7.
  out.counters = {{"ok", true},
                  {"added", stored->added},
                  {"updated", stored->updated},
                  {"skills", stored->skills},
                  {"skipped", stored->skipped},
                  {"totalFetched", stored->added + stored->updated}};
  return out;
}

}  // namespace tovi
