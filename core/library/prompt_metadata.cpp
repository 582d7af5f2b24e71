#include "core/library/prompt_metadata.h"

#include <expat.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>

#include "core/media/aigc_labels.h"
#include "shared/formats/png_chunks.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSidecarMaxBytes = 200000;
constexpr size_t kXmpSearchBytes = 1048576;
constexpr size_t kPngChunkTextMax = 2097152;
constexpr size_t kPngTextBudget = 8388608;
// Inflated bytes a file may cost in all, kept or not. Text that is kept is
// already bounded by the budget above; this bounds the work spent on chunks
// that inflate to something too long and are dropped, so a file full of
// small deflate bombs costs a few hundred milliseconds, not minutes.
constexpr size_t kPngInflateWork = 4 * kPngTextBudget;
constexpr size_t kPromptMinChars = 4;
constexpr size_t kPromptMaxChars = 20000;
// Prompt graphs nest about five levels and sidecars little more; anything far
// deeper is not metadata a generator wrote.
constexpr int kJsonMaxDepth = 64;

const char* const SOURCE_SIDECAR = "同名文本文件";
const char* const SOURCE_FILE_INFO = "文件信息";
const char* const SOURCE_FILE_NAME = "文件名";

const std::array<const char*, 11> PNG_PROMPT_KEYWORDS = {"title",       "model",       "prompt",           "author",
                                                         "comment",     "caption",     "software",         "parameters",
                                                         "description", "usercomment", "xml:com.adobe.xmp"};

const std::array<const char*, 7> TEXT_PROMPT_KEYS = {"description", "comment",  "usercomment", "caption",
                                                     "title",       "synopsis", "lyrics"};

#define UUID_PATTERN "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"

// Compiled once, on first use, and shared read-only by every scan thread.
const RE2& job_id_suffix_re() {
  static const RE2 re("(?i)\\s*Job ID:\\s*" UUID_PATTERN "\\s*$");
  return re;
}

const RE2& midjourney_name_re() {
  static const RE2 re("(?i)^[^_]+_(.+?)[_ ]" UUID_PATTERN "(?:[_ -]\\d+)?$");
  return re;
}

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading the asset file

// A forward reader over a descriptor with a small buffer, so that walking
// many tiny PNG chunks does not cost two system calls each, and skipping a
// large chunk is a seek, not a read.
struct FdReader {
  int fd;
  std::vector<char> buf = std::vector<char>(65536);
  size_t pos = 0;
  size_t end = 0;
};

Result<size_t> read_some(int fd, char* out, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, out, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return os_error(errno);
  }
}

Status read_exact(FdReader& r, char* out, size_t n) {
  const size_t buffered = std::min(n, r.end - r.pos);
  std::memcpy(out, r.buf.data() + r.pos, buffered);
  r.pos += buffered;
  out += buffered;
  n -= buffered;
  while (n > 0) {
    if (n >= r.buf.size()) {
      auto got = read_some(r.fd, out, n);
      if (!got) return std::move(got).error();
      if (*got == 0) return UserError("文件意外结束");
      out += *got;
      n -= *got;
      continue;
    }
    auto got = read_some(r.fd, r.buf.data(), r.buf.size());
    if (!got) return std::move(got).error();
    if (*got == 0) return UserError("文件意外结束");
    r.pos = 0;
    r.end = *got;
    const size_t take = std::min(n, r.end);
    std::memcpy(out, r.buf.data(), take);
    r.pos = take;
    out += take;
    n -= take;
  }
  return {};
}

Status skip_bytes(FdReader& r, uint64_t n) {
  const size_t buffered = r.end - r.pos;
  if (n <= buffered) {
    r.pos += static_cast<size_t>(n);
    return {};
  }
  n -= buffered;
  r.pos = r.end = 0;
  if (::lseek(r.fd, static_cast<off_t>(n), SEEK_CUR) < 0) return os_error(errno);
  return {};
}

// Up to `limit` bytes from the descriptor's current position.
Result<std::string> read_head(int fd, size_t limit) {
  std::string out(limit, '\0');
  size_t have = 0;
  while (have < limit) {
    auto got = read_some(fd, out.data() + have, limit - have);
    if (!got) return std::move(got).error();
    if (*got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

// ---------------------------------------------------------------------------
// PNG text chunks

// Inflates a zlib stream; none when it is corrupt or truncated, when it
// yields more than `limit` bytes, or when the file's inflate work runs out.
std::optional<std::string> inflate_bounded(std::string_view in, size_t limit, size_t& work_left) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = buf.size() - zs.avail_out;
    if (produced > work_left) {
      work_left = 0;
      return std::nullopt;
    }
    work_left -= produced;
    out.append(buf.data(), produced);
    if (out.size() > limit) return std::nullopt;
    if (rc == Z_STREAM_END) return out;
    // Z_BUF_ERROR here means the input ended before the stream did.
    if (rc != Z_OK) return std::nullopt;
  }
}

struct TextChunk {
  std::string keyword;  // ASCII-lowercased
  std::string text;
};

bool is_prompt_keyword(const std::string& lowered) {
  return std::find_if(PNG_PROMPT_KEYWORDS.begin(), PNG_PROMPT_KEYWORDS.end(),
                      [&](const char* k) { return lowered == k; }) != PNG_PROMPT_KEYWORDS.end();
}

std::optional<TextChunk> decode_text_chunk(std::string_view type, std::string_view data, size_t limit,
                                           size_t& inflate_work) {
  const size_t nul = data.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view keyword = data.substr(0, nul);
  if (!is_valid_utf8(keyword)) return std::nullopt;
  TextChunk chunk{ascii_lower(keyword), {}};
  if (!is_prompt_keyword(chunk.keyword)) return std::nullopt;
  const std::string_view rest = data.substr(nul + 1);
  std::string bytes;
  if (type == "tEXt") {
    if (rest.size() > limit) return std::nullopt;
    bytes = rest;
  } else if (type == "zTXt") {
    if (rest.empty() || rest[0] != 0) return std::nullopt;
    auto inflated = inflate_bounded(rest.substr(1), limit, inflate_work);
    if (!inflated) return std::nullopt;
    bytes = std::move(*inflated);
  } else {  // iTXt
    if (rest.size() < 2) return std::nullopt;
    const char flag = rest[0];
    const char method = rest[1];
    if ((flag != 0 && flag != 1) || method != 0) return std::nullopt;
    std::string_view tail = rest.substr(2);
    for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
      const size_t zero = tail.find('\0');
      if (zero == std::string_view::npos) return std::nullopt;
      tail = tail.substr(zero + 1);
    }
    if (flag == 1) {
      auto inflated = inflate_bounded(tail, limit, inflate_work);
      if (!inflated) return std::nullopt;
      bytes = std::move(*inflated);
    } else {
      if (tail.size() > limit) return std::nullopt;
      bytes = tail;
    }
  }
  chunk.text = is_valid_utf8(bytes) ? std::move(bytes) : latin1_to_utf8(bytes);
  return chunk;
}

// ---------------------------------------------------------------------------
// XMP

// The three (name, key) pairs, tried in this order for every element.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> XMP_FIELDS = {
    {{"description", "description"}, {"title", "title"}, {"CreatorTool", "software"}}};

// Visiting elements in document order while the parser streams: a value is a
// candidate numbered in visiting order, and per key the lowest-numbered
// candidate that has a value wins. An element named like a field is a
// candidate whose value (its first non-blank text) arrives later, so it waits
// on a stack until a text resolves it or the element closes without one.
struct XmpWalk {
  XML_Parser parser = nullptr;
  bool refused = false;
  struct Found {
    uint64_t order;
    std::string value;
  };
  std::array<std::optional<Found>, 3> best;
  struct Waiting {
    size_t field;
    uint64_t order;
    size_t depth;
  };
  std::vector<Waiting> waiting;  // deepest last
  size_t depth = 0;
  uint64_t next_order = 0;
  std::string text;  // the current text node, kept only while someone waits

  void offer(size_t field, uint64_t order, std::string value) {
    if (!best[field] || order < best[field]->order) best[field] = Found{order, std::move(value)};
  }

  void flush_text() {
    if (text.empty()) return;
    std::string trimmed = trim_unicode_space(text);
    text.clear();
    if (trimmed.empty()) return;
    // Every waiting element is open, so this text lies in its subtree and is
    // its first non-blank one.
    for (const auto& w : waiting) offer(w.field, w.order, trimmed);
    waiting.clear();
  }
};

std::string_view local_name(const XML_Char* name) {
  std::string_view full(name);
  const size_t sep = full.rfind('\x01');
  return sep == std::string_view::npos ? full : full.substr(sep + 1);
}

void XMLCALL xmp_start(void* user, const XML_Char* name, const XML_Char** atts) {
  auto& walk = *static_cast<XmpWalk*>(user);
  walk.flush_text();
  ++walk.depth;
  const std::string_view local = local_name(name);
  for (size_t field = 0; field < XMP_FIELDS.size(); ++field) {
    const std::string_view wanted = XMP_FIELDS[field].first;
    if (local == wanted) {
      const uint64_t order = walk.next_order++;
      // A value already found came earlier and beats this element anyway.
      if (!walk.best[field]) walk.waiting.push_back({field, order, walk.depth});
    }
    for (const XML_Char** a = atts; a && a[0]; a += 2) {
      if (local_name(a[0]) != wanted) continue;
      walk.offer(field, walk.next_order++, a[1]);
    }
  }
}

void XMLCALL xmp_end(void* user, const XML_Char*) {
  auto& walk = *static_cast<XmpWalk*>(user);
  walk.flush_text();
  while (!walk.waiting.empty() && walk.waiting.back().depth == walk.depth) walk.waiting.pop_back();
  if (walk.depth > 0) --walk.depth;
}

void XMLCALL xmp_chars(void* user, const XML_Char* s, int len) {
  auto& walk = *static_cast<XmpWalk*>(user);
  if (!walk.waiting.empty() && len > 0) walk.text.append(s, static_cast<size_t>(len));
}

void XMLCALL xmp_comment(void* user, const XML_Char*) { static_cast<XmpWalk*>(user)->flush_text(); }

void XMLCALL xmp_pi(void* user, const XML_Char*, const XML_Char*) { static_cast<XmpWalk*>(user)->flush_text(); }

// Document type declarations are refused outright: they are how entity
// expansion attacks and external fetches get in, and XMP never needs one.
void XMLCALL xmp_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& walk = *static_cast<XmpWalk*>(user);
  walk.refused = true;
  XML_StopParser(walk.parser, XML_FALSE);
}

void XMLCALL xmp_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                             const XML_Char*, const XML_Char*) {
  auto& walk = *static_cast<XmpWalk*>(user);
  walk.refused = true;
  XML_StopParser(walk.parser, XML_FALSE);
}

// The packet from the first <x:xmpmeta (or <rdf:RDF) through its end marker.
std::optional<std::string_view> find_xmp_packet(std::string_view text) {
  size_t start = text.find("<x:xmpmeta");
  if (start == std::string_view::npos) start = text.find("<rdf:RDF");
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view from = text.substr(start);
  const std::string_view marker = from.rfind("<rdf:RDF", 0) == 0 ? "</rdf:RDF>" : "</x:xmpmeta>";
  const size_t end = from.find(marker);
  if (end == std::string_view::npos) return std::nullopt;
  return from.substr(0, end + marker.size());
}

// ---------------------------------------------------------------------------
// Sidecars

std::optional<std::string> read_sidecar_text(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kSidecarMaxBytes)) {
    // One byte past the limit tells a file that grew since fstat.
    auto head = read_head(fd, kSidecarMaxBytes + 1);
    if (head && head->size() <= kSidecarMaxBytes && is_valid_utf8(*head)) text = std::move(*head);
  }
  ::close(fd);
  return text;
}

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<PromptMetadata> read_sidecar(const fs::path& path, const std::string& default_model) {
  auto text = read_sidecar_text(path);
  if (!text) return std::nullopt;
  if (path.extension() != ".json") {
    auto prompt = clean_metadata_text(*text);
    if (!prompt) return std::nullopt;
    return PromptMetadata{std::move(*prompt), default_model, SOURCE_SIDECAR};
  }
  const auto doc = parse_bounded_json(*text);
  if (!doc) return std::nullopt;
  std::optional<std::string> prompt;
  for (const char* key : {"prompt", "text", "description"}) {
    if (const auto* value = string_member(*doc, key)) prompt = clean_metadata_text(*value);
    if (prompt) break;
  }
  if (!prompt) {
    if (const auto* input = find_member(*doc, "input")) {
      if (const auto* value = string_member(*input, "prompt")) prompt = clean_metadata_text(*value);
    }
  }
  if (!prompt) return std::nullopt;
  const auto* model = string_member(*doc, "model");
  return PromptMetadata{std::move(*prompt), model && !model->empty() ? *model : default_model, SOURCE_SIDECAR};
}

// Replaces the extension the way paths usually do: after the last dot of the
// name, a dot added when there is none, a leading-dot-only name kept whole.
fs::path with_extension(const fs::path& path, const char* extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

UserError file_error(const fs::path& path, const UserError& inner) {
  return UserError::wrap("无法读取素材文件：" + path_text(path), inner);
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> clean_metadata_text(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\0') text += c;
  }
  RE2::Replace(&text, job_id_suffix_re(), "");
  text = trim_unicode_space(text);
  if (is_aigc_label(text)) return std::nullopt;
  const size_t chars = count_chars(text);
  if (chars < kPromptMinChars || chars > kPromptMaxChars) return std::nullopt;
  return text;
}

std::vector<std::string> prompt_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with(line, "Negative prompt:") || starts_with(line, "Steps:")) break;
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return lines;
}

MetadataMap lowercase_string_map(const Json& object) {
  MetadataMap map;
  if (!object.is_object()) return map;
  // Members come in ascending name order (stored probe facts are sorted), so
  // of names that differ only in case the later one overwrites the earlier.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it->is_string()) continue;
    map[ascii_lower(it.key())] = it->get<std::string>();
  }
  return map;
}

MetadataMap format_tag_map(const Json& tags) {
  MetadataMap map = lowercase_string_map(tags);
  // A container title is usually the file's name or an album name, not a prompt.
  map.erase("title");
  return map;
}

std::optional<Json> parse_bounded_json(std::string_view text) {
  if (!json_nesting_within(text, kJsonMaxDepth)) return std::nullopt;
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<std::string> comfy_prompt_text(const Json& node) {
  const Json* inputs = find_member(node, "inputs");
  if (!inputs) return std::nullopt;
  for (const char* key : {"text", "prompt", "text_g"}) {
    if (const auto* value = string_member(*inputs, key)) return *value;
  }
  return std::nullopt;
}

namespace {

// A graph's link: an array whose first element is the id of the node it
// comes from.
const std::string* link_source(const Json* value) {
  if (!value || !value->is_array() || value->empty() || !(*value)[0].is_string()) return nullptr;
  return (*value)[0].get_ptr<const std::string*>();
}

// Encoders hold their text under the first three names, string and
// primitive nodes under the last two.
constexpr std::array<const char*, 5> kChainTextKeys = {"text", "prompt", "text_g", "string", "value"};
// Real graphs pass a text through one or two nodes (a primitive, a string
// node, a concatenation); a longer chain is not worth following.
constexpr int kMaxTextHops = 8;

// The text that reaches node `id`: its own text, or, when its text input is
// itself a link, the text of the node behind it, and so on. Every node
// passed is added to `passed`, which also stops a cycle.
std::optional<std::string> linked_text(const Json& graph, const std::string& id, std::set<std::string>& passed) {
  const std::string* next = &id;
  for (int hop = 0; next && hop < kMaxTextHops; ++hop) {
    if (!passed.insert(*next).second) return std::nullopt;
    const Json* node = find_member(graph, next->c_str());
    const Json* inputs = node ? find_member(*node, "inputs") : nullptr;
    if (!inputs) return std::nullopt;
    const std::string* link = nullptr;
    for (const char* key : kChainTextKeys) {
      const Json* value = find_member(*inputs, key);
      if (!value) continue;
      if (value->is_string()) return value->get<std::string>();
      if (!link) link = link_source(value);
    }
    next = link;
  }
  return std::nullopt;
}

// The ids of every node on the way to some node's "negative" input: none of
// them may be taken for the prompt.
std::set<std::string> negative_side(const Json& graph) {
  std::set<std::string> passed;
  for (const auto& node : graph) {
    const Json* inputs = find_member(node, "inputs");
    if (const std::string* from = inputs ? link_source(find_member(*inputs, "negative")) : nullptr)
      (void)linked_text(graph, *from, passed);
  }
  return passed;
}

}  // namespace

std::optional<std::string> comfy_graph_prompt(const Json& graph) {
  if (!graph.is_object()) return std::nullopt;
  std::optional<std::string> candidate;
  // Object members iterate in ascending bytewise order of the node ids.
  for (const auto& node : graph) {
    const Json* inputs = find_member(node, "inputs");
    const std::string* from = inputs ? link_source(find_member(*inputs, "positive")) : nullptr;
    if (!from) continue;
    std::set<std::string> passed;
    candidate = linked_text(graph, *from, passed);
    if (candidate) break;
  }
  if (!candidate) {
    // The one text node left is the prompt only when it is not the
    // negative prompt: a graph whose positive text cannot be traced gives
    // nothing rather than the text the user asked to avoid.
    const std::set<std::string> negative = negative_side(graph);
    int found = 0;
    for (auto it = graph.begin(); it != graph.end(); ++it) {
      if (negative.count(it.key())) continue;
      auto text = comfy_prompt_text(*it);
      if (!text) continue;
      if (++found > 1) return std::nullopt;
      candidate = std::move(text);
    }
  }
  if (!candidate) return std::nullopt;
  return clean_metadata_text(*candidate);
}

MetadataMap read_xmp_fields(std::string_view text) {
  const auto packet = find_xmp_packet(text);
  if (!packet || packet->size() > static_cast<size_t>(INT_MAX)) return {};
  XmpWalk walk;
  walk.parser = XML_ParserCreateNS("UTF-8", '\x01');
  if (!walk.parser) return {};
  XML_SetUserData(walk.parser, &walk);
  XML_SetElementHandler(walk.parser, xmp_start, xmp_end);
  XML_SetCharacterDataHandler(walk.parser, xmp_chars);
  XML_SetCommentHandler(walk.parser, xmp_comment);
  XML_SetProcessingInstructionHandler(walk.parser, xmp_pi);
  XML_SetStartDoctypeDeclHandler(walk.parser, xmp_doctype);
  XML_SetEntityDeclHandler(walk.parser, xmp_entity_decl);
  XML_SetParamEntityParsing(walk.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const auto status = XML_Parse(walk.parser, packet->data(), static_cast<int>(packet->size()), XML_TRUE);
  XML_ParserFree(walk.parser);
  if (status != XML_STATUS_OK || walk.refused) return {};
  MetadataMap map;
  for (size_t field = 0; field < XMP_FIELDS.size(); ++field) {
    if (walk.best[field]) map.emplace(XMP_FIELDS[field].second, std::move(walk.best[field]->value));
  }
  return map;
}

Result<MetadataMap> read_png_text_chunks(int fd) {
  FdReader reader{fd};
  char signature[8];
  TOVI_TRY(read_exact(reader, signature, sizeof signature));
  MetadataMap map;
  if (std::string_view(signature, sizeof signature) != kPngSignature) return map;
  size_t budget = kPngTextBudget;
  size_t inflate_work = kPngInflateWork;
  std::string data;
  for (;;) {
    char header[8];
    if (!read_exact(reader, header, sizeof header)) break;
    const auto head = read_png_chunk_head(std::string_view(header, sizeof header));
    if (!head) break;
    const uint32_t length = head->length;
    const std::string_view type = head->type;
    if (type == "IEND") break;
    const bool text_chunk =
        (type == "tEXt" || type == "zTXt" || type == "iTXt") && length <= kPngChunkTextMax && budget > 0;
    if (!text_chunk) {
      TOVI_TRY(skip_bytes(reader, uint64_t{length} + 4));
      continue;
    }
    data.resize(length);
    TOVI_TRY(read_exact(reader, data.data(), length));
    const size_t limit = std::min(budget, kPngChunkTextMax);
    if (auto chunk = decode_text_chunk(type, data, limit, inflate_work)) {
      budget -= std::min(budget, chunk->text.size());
      map[chunk->keyword] = std::move(chunk->text);
    }
    TOVI_TRY(skip_bytes(reader, 4));  // the CRC, not checked
  }
  return map;
}

std::optional<PromptMetadata> walk_metadata_value(const MetadataMap& map) {
  const auto get = [&](const char* key) -> const std::string* {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  if (const auto* parameters = get("parameters")) {
    std::string joined;
    const auto lines = prompt_lines(*parameters);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += lines[i];
    }
    if (auto prompt = clean_metadata_text(joined)) {
      return PromptMetadata{std::move(*prompt), "Stable Diffusion", SOURCE_FILE_INFO};
    }
  }
  std::string model;
  if (const auto* value = get("model"); value && !value->empty()) {
    model = *value;
  } else {
    static constexpr const char* kCreatorKeys[] = {"software", "author", "encoder", "artist"};
    std::string fields;
    for (size_t i = 0; i < std::size(kCreatorKeys); ++i) {
      if (i > 0) fields += ' ';
      if (const auto* v = get(kCreatorKeys[i])) fields += *v;
    }
    model = detect_generator(fields);
  }
  if (const auto* value = get("prompt")) {
    const std::string trimmed = trim_unicode_space(*value);
    if (!trimmed.empty() && trimmed[0] == '{') {
      const auto graph = parse_bounded_json(trimmed);
      if (graph && graph->is_object()) {
        if (auto prompt = comfy_graph_prompt(*graph)) {
          return PromptMetadata{std::move(*prompt), model, SOURCE_FILE_INFO};
        }
      }
    } else if (auto prompt = clean_metadata_text(trimmed)) {
      return PromptMetadata{std::move(*prompt), model, SOURCE_FILE_INFO};
    }
  }
  for (const char* key : TEXT_PROMPT_KEYS) {
    const auto* value = get(key);
    if (!value) continue;
    // Muxer signatures, video ids and links fill these fields more often
    // than prompts do.
    const std::string lowered = ascii_lower(value->substr(0, 8));
    if (starts_with(lowered, "lavf") || starts_with(lowered, "lavc") || starts_with(lowered, "vid:") ||
        starts_with(lowered, "http://") || starts_with(lowered, "https://")) {
      continue;
    }
    auto prompt = clean_metadata_text(*value);
    if (!prompt) continue;
    const bool job_id = RE2::PartialMatch(*value, job_id_suffix_re());
    return PromptMetadata{std::move(*prompt), job_id ? "Midjourney" : model, SOURCE_FILE_INFO};
  }
  if (const auto* xmp = get("xml:com.adobe.xmp")) return walk_metadata_value(read_xmp_fields(*xmp));
  return std::nullopt;
}

std::vector<fs::path> sidecar_paths(const fs::path& path) {
  std::vector<fs::path> candidates = {
      fs::path(path.native() + ".txt"),
      with_extension(path, "txt"),
      with_extension(path, "prompt.txt"),
      with_extension(path, "json"),
  };
  std::erase_if(candidates, [&](const fs::path& c) { return c == path; });
  return candidates;
}

Result<PromptMetadata> read_prompt_metadata(const fs::path& path, std::string_view kind, const Json& meta,
                                            const std::vector<fs::path>& sidecars) {
  // Non-blocking so that a FIFO left where a file was cannot stall the scan.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return file_error(path, os_error(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return file_error(path, os_error(errno));
  if (!S_ISREG(st.st_mode)) return file_error(path, UserError("不是普通文件"));

  const std::string stem = to_valid_utf8(path.stem().native());
  std::string midjourney_prompt;
  const bool midjourney_name = RE2::PartialMatch(stem, midjourney_name_re(), &midjourney_prompt);
  const std::string default_model = midjourney_name ? std::string("Midjourney") : detect_generator(path_text(path));

  for (const auto& sidecar : sidecars) {
    if (auto found = read_sidecar(sidecar, default_model)) return std::move(*found);
  }

  const auto with_default_model = [&](PromptMetadata found) {
    if (found.model.empty()) found.model = default_model;
    return found;
  };

  if (kind == "image") {
    MetadataMap map;
    if (ascii_lower(path.extension().native()) == ".png") {
      auto chunks = read_png_text_chunks(fd);
      if (!chunks) return file_error(path, chunks.error());
      map = std::move(*chunks);
    } else {
      auto head = read_head(fd, kXmpSearchBytes);
      if (!head) return file_error(path, head.error());
      map = read_xmp_fields(to_valid_utf8(*head));
    }
    if (auto found = walk_metadata_value(map)) return with_default_model(std::move(*found));
  }

  const Json* format = find_member(meta, "format");
  const Json* tags = format ? find_member(*format, "tags") : nullptr;
  if (tags && tags->is_object() && !tags->empty()) {
    if (auto found = walk_metadata_value(format_tag_map(*tags))) return with_default_model(std::move(*found));
  }

  if (midjourney_name) {
    std::replace(midjourney_prompt.begin(), midjourney_prompt.end(), '_', ' ');
    if (auto prompt = clean_metadata_text(midjourney_prompt)) {
      return PromptMetadata{std::move(*prompt), "Midjourney", SOURCE_FILE_NAME};
    }
  }
  return PromptMetadata{"", default_model, ""};
}

}  // namespace tovi
