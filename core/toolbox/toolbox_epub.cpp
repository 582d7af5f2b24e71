/*
 * Reads an EPUB into JSON chapters of plain text and stores the reader's place in a book.
 * index_book checks the ZIP directory and maps names to entries, and epub_zip_entry extracts one
 * entry on demand and verifies it. read_epub follows the chain from the container file to the
 * package file, its manifest and its spine, parsing each document into an index-linked tree from
 * which titles and text are taken. Paths found in a book go through resolve_book_path before any
 * lookup, and sizes are bounded at every stage because each number comes from the book itself.
 */
#include "core/toolbox/toolbox_epub.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "core/media/formats/zip_directory.h"
#include "core/toolbox/tool_state.h"
#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/json.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

// Holds for the entry count declared in the ZIP end record, folders included, and is tested before
// the directory is walked.
constexpr uint16_t kMaxBookFiles = 10000;

// What the UTF-8 check and the two-digit escape parse say when they fail.
constexpr const char* kInvalidUtf8 = "invalid utf-8 sequence";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kDoctypeRefused = "XML with DTD detected";
// The tree's walks recurse once per level; real books nest a few dozen
// levels, and a crafted one of tens of thousands would end the process on
// its stack.
constexpr size_t kMaxBookNesting = 256;
constexpr const char* kNestingRefused = "XML nested too deeply";

// Raw DEFLATE into at most `cap` bytes of output.
Result<std::string> inflate_raw(std::string_view input, size_t cap) {
  z_stream stream{};
  // Negative window bits select raw DEFLATE, the form ZIP uses, with no zlib header or checksum;
  // the caller checks the CRC instead.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return UserError("corrupt deflate stream");
  std::string out;
  // A first guess of four times the input, at least 4096 bytes and at most `cap`: 1000 bytes of
  // input start with 4096, 2000 with 8000.
  out.resize(std::min<size_t>(cap, std::max<size_t>(input.size() * 4, 4096)));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  size_t produced = 0;
  int status = Z_OK;
  // Reaching `cap` ends the loop without an error, so the caller must compare the length to notice
  // a stream that had more to give.
  while (produced < cap) {
    // Doubling keeps the number of reallocations small. next_out is set again on each pass because
    // resize may move the buffer.
    if (produced == out.size()) out.resize(std::min(cap, out.size() * 2));
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    status = inflate(&stream, Z_NO_FLUSH);
    produced = out.size() - stream.avail_out;
    if (status == Z_STREAM_END) break;
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // cut short: the length check tells
    if (status != Z_OK && status != Z_BUF_ERROR) {
      inflateEnd(&stream);
      return UserError("corrupt deflate stream");
    }
  }
  inflateEnd(&stream);
  // Drops the unused tail, so the size is exactly what was decoded.
  out.resize(produced);
  return out;
}

// A parsed XML document as a tree: node 0 is the document, elements keep
// their local name and attributes, text nodes their text (CDATA included).
struct XmlNode {
  // False for text nodes and also for the document node, so code that looks for text must rule out
  // index 0 as well.
  bool element = false;
  std::string name;  // local name of an element
  std::string text;  // text of a text node
  std::vector<std::pair<std::string, std::string>> attributes;
  // Indices into XmlTree::nodes rather than pointers, because that vector reallocates while the
  // tree grows.
  std::vector<size_t> children;
  size_t parent = 0;
};

// Doubles as the state shared by the expat handlers during a parse. `current` is the innermost
// open element, to which new nodes are attached, and `depth` counts the open elements; tree_start
// and tree_end must move both together.
struct XmlTree {
  std::vector<XmlNode> nodes;
  size_t current = 0;
  size_t depth = 0;
  bool doctype = false;
  bool too_deep = false;
  // Lets a handler stop its own parse; set to null once parse_book_xml has freed the parser.
  XML_Parser parser = nullptr;

  // The pointer leads into the tree and lasts only as long as the tree does; null means the
  // attribute is absent, while an empty value is still found.
  const std::string* attribute(size_t node, std::string_view name) const {
    for (const auto& [key, value] : nodes[node].attributes)
      if (key == name) return &value;
    return nullptr;
  }
};

// Expat joins namespace and name with the separator byte given to XML_ParserCreateNS, so a
// prefixed and an unprefixed "item" compare equal here. The view borrows expat's buffer and must
// be copied to outlive the handler.
std::string_view local_part(const XML_Char* name) {
  std::string_view full(name);
  const size_t sep = full.rfind('\x01');
  return sep == std::string_view::npos ? full : full.substr(sep + 1);
}

void XMLCALL tree_start(void* user, const XML_Char* name, const XML_Char** atts) {
  auto& tree = *static_cast<XmlTree*>(user);
  // Expat may still deliver a few events after XML_StopParser; they must not touch the tree.
  if (tree.too_deep) return;
  // Level 256 is accepted and level 257 stops the parse.
  if (++tree.depth > kMaxBookNesting) {
    tree.too_deep = true;
    XML_StopParser(tree.parser, XML_FALSE);
    return;
  }
  XmlNode node;
  node.element = true;
  node.name = local_part(name);
  node.parent = tree.current;
  // A namespaced attribute arrives as "uri\x01name" and so never matches a
  // plain name: attributes are looked up without a namespace.
  for (const XML_Char** a = atts; a && a[0]; a += 2) node.attributes.emplace_back(a[0], a[1]);
  tree.nodes.push_back(std::move(node));
  // The index is taken after the push, and the parent is reached through nodes[] again because the
  // push may have moved it.
  const size_t index = tree.nodes.size() - 1;
  tree.nodes[tree.current].children.push_back(index);
  tree.current = index;
}

void XMLCALL tree_end(void* user, const XML_Char*) {
  auto& tree = *static_cast<XmlTree*>(user);
  // The refused element was never added, so its end event must not close the parent in its place.
  if (tree.too_deep) return;
  --tree.depth;
  tree.current = tree.nodes[tree.current].parent;
}

void XMLCALL tree_text(void* user, const XML_Char* s, int len) {
  auto& tree = *static_cast<XmlTree*>(user);
  if (tree.too_deep) return;
  const auto& children = tree.nodes[tree.current].children;
  // Expat may split one run of text into several calls, for example around an entity such as
  // "&amp;". Joining the pieces keeps adjacent text in one node.
  if (!children.empty() && !tree.nodes[children.back()].element) {
    tree.nodes[children.back()].text.append(s, static_cast<size_t>(len));
    return;
  }
  XmlNode node;
  node.text.assign(s, static_cast<size_t>(len));
  node.parent = tree.current;
  // Adding a node may move every node, so the parent is looked up again.
  tree.nodes.push_back(std::move(node));
  tree.nodes[tree.current].children.push_back(tree.nodes.size() - 1);
}

void XMLCALL tree_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& tree = *static_cast<XmlTree*>(user);
  tree.doctype = true;
  XML_StopParser(tree.parser, XML_FALSE);
}

// The reader refuses any document type declaration, so no entity can be
// declared or expanded; a leading byte-order mark is accepted.
Result<XmlTree> parse_book_xml(const std::string& text) {
  // XML_Parse takes its length as an int, so a larger size would be mangled by the cast below.
  if (text.size() > static_cast<size_t>(INT_MAX)) return UserError("document too large");
  XmlTree tree;
  // The document node must exist before parsing, since `current` starts at 0 and the root element
  // attaches there.
  tree.nodes.emplace_back();
  tree.parser = XML_ParserCreateNS("UTF-8", '\x01');
  if (!tree.parser) return UserError("out of memory");
  // The handlers keep this address, so the tree must stay in place until the parser is freed; only
  // then is it returned.
  XML_SetUserData(tree.parser, &tree);
  XML_SetElementHandler(tree.parser, tree_start, tree_end);
  XML_SetCharacterDataHandler(tree.parser, tree_text);
  XML_SetStartDoctypeDeclHandler(tree.parser, tree_doctype);
  XML_SetParamEntityParsing(tree.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const auto status = XML_Parse(tree.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  std::string error;
  // Our own reasons for stopping come first, because a stopped parse also reports failure and
  // expat would merely say it was aborted. Expat's message and line number are read before the
  // parser is freed.
  if (tree.doctype) {
    error = kDoctypeRefused;
  } else if (tree.too_deep) {
    error = kNestingRefused;
  } else if (status != XML_STATUS_OK) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(tree.parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(tree.parser));
  }
  XML_ParserFree(tree.parser);
  tree.parser = nullptr;
  if (!error.empty()) return UserError(std::move(error));
  return tree;
}

// A missing or damaged entry keeps its own error; only an XML failure is wrapped in the caller's
// message.
Result<XmlTree> parse_entry(const BookArchive& archive, const std::string& name, const char* invalid) {
  auto text = epub_zip_entry(archive, name);
  if (!text) return std::move(text).error();
  auto tree = parse_book_xml(*text);
  if (!tree) return UserError::wrap(invalid, tree.error());
  return tree;
}

// Every element of the tree in document order.
template <class Visit>
void each_element(const XmlTree& tree, size_t node, Visit&& visit) {
  // Visits a parent before its children and never `node` itself. The visitor must not add nodes,
  // as the loop holds a reference into the tree.
  for (const size_t child : tree.nodes[node].children) {
    if (!tree.nodes[child].element) continue;
    visit(child);
    each_element(tree, child, visit);
  }
}

// The first element in document order with one of these names; the walk
// stops there.
std::optional<size_t> first_element(const XmlTree& tree, std::initializer_list<std::string_view> names,
                                    size_t node = 0) {
  // The document's order decides, not the order of the names: given "title", "h1" and "h2", an h2
  // that comes before an h1 wins. `node` itself is not tested.
  for (const size_t child : tree.nodes[node].children) {
    if (!tree.nodes[child].element) continue;
    for (const std::string_view name : names)
      if (tree.nodes[child].name == name) return child;
    if (const auto found = first_element(tree, names, child)) return found;
  }
  return std::nullopt;
}

void append_node_text(const XmlTree& tree, size_t node, std::string& out) {
  const XmlNode& n = tree.nodes[node];
  // The document node is not an element either, so it is let through here to have its children
  // walked.
  if (!n.element && node != 0) {
    out += n.text;
    return;
  }
  if (n.element && (n.name == "style" || n.name == "script")) return;
  if (n.element && n.name == "br") {
    out += '\n';
    return;
  }
  for (const size_t child : n.children) append_node_text(tree, child, out);
}

// The text of a node as the reader shows it: scripts and styles dropped,
// line breaks kept, everything else concatenated.
std::string book_node_text(const XmlTree& tree, size_t node) {
  std::string out;
  append_node_text(tree, node, out);
  return out;
}

// Runs of white space become one blank; none is left at either end.
std::string collapse_space(std::string_view text) {
  // Works like a pending separator: the blank is added only when a visible character follows
  // earlier output, so "  a \n b " gives "a b".
  std::string out;
  bool pending = false;
  for (size_t at = 0; at < text.size();) {
    const auto [c, length] = utf8_char_at(text, at);
    if (is_unicode_space(c)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

bool is_block(const XmlNode& node) {
  return node.element &&
         (node.name == "p" || node.name == "li" || node.name == "h1" || node.name == "h2" || node.name == "h3");
}

void collect_blocks(const XmlTree& tree, size_t node, std::vector<std::string>& blocks) {
  for (const size_t child : tree.nodes[node].children) {
    if (!tree.nodes[child].element) continue;
    // A block is taken whole and not searched further, so a paragraph inside a list item appears
    // once, as part of the item. Collapsing also turns the line breaks from br into blanks.
    if (is_block(tree.nodes[child])) {
      std::string text = collapse_space(book_node_text(tree, child));
      if (!text.empty()) blocks.push_back(std::move(text));
    } else {
      // Text directly inside other elements is not collected; only blocks below them are.
      collect_blocks(tree, child, blocks);
    }
  }
}

// `number` counts from 1 and is used only to name a chapter that has no title or heading.
Json build_chapter(const XmlTree& tree, size_t number) {
  std::string title;
  if (const auto heading = first_element(tree, {"title", "h1", "h2"}))
    title = book_node_text(tree, *heading);
  else
    title = "第 " + std::to_string(number) + " 章";
  std::vector<std::string> blocks;
  collect_blocks(tree, 0, blocks);
  std::string text;
  for (const std::string& block : blocks) {
    if (!text.empty()) text += "\n\n";
    text += block;
  }
  // A chapter without any non-empty block falls back to the whole body text, with its white space
  // left as it is. Without a body the text stays empty.
  if (blocks.empty())
    if (const auto body = first_element(tree, {"body"})) text = book_node_text(tree, *body);
  return Json{{"title", std::move(title)}, {"text", std::move(text)}};
}

Result<std::string> read_book_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  // Refuses an oversized file before any of it is read; the check after reading covers a file that
  // changed in between.
  if (static_cast<uint64_t>(info.st_size) > kMaxBookBytes) {
    ::close(fd);
    return UserError("电子书超过内置阅读器 64 MiB 大小上限");
  }
  std::string bytes;
  const int err = read_all_capped(fd, kMaxBookBytes, bytes);
  ::close(fd);
  if (err != 0) return os_error(err);
  if (bytes.size() > kMaxBookBytes) return UserError("电子书过大");
  return bytes;
}

}  // namespace

// Takes over the whole file's bytes. The entries hold offsets into archive.bytes, so that string
// must stay unchanged for as long as entries are read from it.
Result<BookArchive> index_book(std::string bytes) {
  BookArchive archive;
  archive.bytes = std::move(bytes);
  const auto end = find_zip_end(archive.bytes);
  if (!end) return UserError("无法读取电子书 ZIP 目录");
  if (end->disk != 0 || end->directory_disk != 0) return UserError("不支持分卷电子书");
  if (end->entries == 0 || end->entries > kMaxBookFiles || end->entries_on_disk != end->entries)
    return UserError("电子书文件数量超出限制");
  ZipDirectoryWalk walk = walk_zip_directory(archive.bytes, *end);
  if (walk.end > end->offset) return UserError("电子书 ZIP 目录越界");

  for (;;) {
    const auto entry = walk.next();
    // An empty entry can mean the regular end or one of several failures, so walk.stop has to be
    // consulted before the entry is used.
    if (!entry && walk.stop == WalkStop::kEnd) break;
    if (!entry && walk.stop == WalkStop::kMalformed) return UserError("电子书 ZIP 目录损坏");
    // An encrypted entry is refused as such even when the rest of its
    // header is damaged.
    if (!entry && (le16_at(archive.bytes, walk.at + 8).value_or(0) & 1)) return UserError("不支持加密电子书");
    if (!entry && walk.stop == WalkStop::kOverrun) return UserError("电子书 ZIP 目录越界");
    if (!entry) return UserError("电子书 ZIP 结构损坏");
    if (entry->flags & 1) return UserError("不支持加密电子书");
    std::string name(entry->name);
    if (!is_valid_utf8(name)) return UserError(kInvalidUtf8);
    // Folder entries carry no content and are skipped, but only after the encryption and UTF-8
    // checks.
    if (name.ends_with('/')) continue;
    auto canonical = resolve_book_path("", name);
    if (!canonical) return std::move(canonical).error();
    // Only names already in resolved form are accepted, so a resolved reference can be looked up
    // by plain equality. "a//b", "./a" and "%41" are all refused, the last because it resolves to
    // "A".
    if (*canonical != name) return UserError("书内文件路径不规范");
    const BookEntry book_entry{.local_offset = entry->local_offset,
                               .compressed_size = entry->compressed_size,
                               .size = entry->size,
                               .method = entry->method,
                               .crc32 = entry->crc32};
    // emplace leaves an existing entry alone and reports it, so two files of one name are an error
    // rather than a silent choice between them.
    if (!archive.entries.emplace(std::move(name), book_entry).second) return UserError("电子书包含重复文件");
  }
  // The walk must use up exactly the directory size that the end record declared.
  if (walk.at != walk.end) return UserError("电子书 ZIP 目录大小不符");
  return archive;
}

Result<std::string> epub_zip_entry(const BookArchive& archive, const std::string& name) {
  const auto found = archive.entries.find(name);
  if (found == archive.entries.end()) return UserError("电子书缺少资源：" + name);
  const BookEntry& entry = found->second;
  // The declared size is checked before any work; the length check further down then holds the
  // real data to that figure.
  if (entry.size > kMaxBookEntryBytes) return UserError("电子书章节超过 6 MiB 大小上限");
  WalkStop why = WalkStop::kNone;
  const auto local = read_zip_local_header(archive.bytes, entry.local_offset, why);
  if (!local && why == WalkStop::kMalformed) return UserError("电子书资源头损坏");
  // A method that differs is named as such even when the rest of the header is cut.
  const auto method = le16_at(archive.bytes, uint64_t{entry.local_offset} + 8);
  if (!local && method && *method != entry.method) return UserError("电子书压缩方法不一致");
  if (!local) return UserError("电子书 ZIP 结构损坏");
  if (local->method != entry.method) return UserError("电子书压缩方法不一致");
  const uint64_t data_end = local->data_offset + entry.compressed_size;
  // Needed before substr, which would return a shorter piece without complaint.
  if (data_end > archive.bytes.size()) return UserError("电子书资源不完整");
  const std::string_view data = std::string_view(archive.bytes).substr(local->data_offset, entry.compressed_size);
  std::string text;
  if (entry.method == 0) {
    if (entry.compressed_size > kMaxBookEntryBytes) return UserError("电子书章节过大");
    text.assign(data);
  } else if (entry.method == 8) {
    // One byte above the limit: a stream that yields more than the limit then ends up longer than
    // any accepted entry.size and fails the length check, instead of being cut to a size that
    // matches.
    auto inflated = inflate_raw(data, size_t{kMaxBookEntryBytes} + 1);
    if (!inflated) return std::move(inflated).error();
    text = std::move(*inflated);
  } else {
    return UserError("不支持此电子书的压缩方法");
  }
  // Catches both a truncated stream and one that inflates past its declared size.
  if (text.size() != entry.size) return UserError("电子书资源长度不符");
  const uLong crc =
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  if (crc != entry.crc32) return UserError("电子书资源校验失败");
  if (!is_valid_utf8(text)) return UserError::wrap("电子书章节必须使用 UTF-8 编码", UserError(kInvalidUtf8));
  return text;
}

Result<std::string> resolve_book_path(std::string_view base, std::string_view href) {
  // Rejects absolute paths and, through the colon, anything with a URL scheme. The explicit length
  // of 3 is needed because the set contains a NUL, which would otherwise end it.
  if (href.starts_with('/') || href.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
    return UserError("书内路径无效");
  // Query and fragment are cut before decoding, so an escaped "#" stays in the name:
  // "a%23b.html#x" resolves to "a#b.html".
  href = href.substr(0, href.find_first_of("?#"));
  std::string decoded;
  for (size_t at = 0; at < href.size(); ++at) {
    if (href[at] != '%') {
      decoded += href[at];
      continue;
    }
    if (href.size() - at < 3) return UserError("书内路径编码无效");
    std::string_view digits = href.substr(at + 1, 2);
    if (!is_valid_utf8(digits)) return UserError(kInvalidUtf8);
    // One leading plus sign is tolerated: "%+5" decodes to byte 5, while "%+" has no digit left
    // and is refused.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int value = 0;
    if (digits.empty()) return UserError(kInvalidDigit);
    for (const char c : digits) {
      const int digit = hex_digit_value(c);
      if (digit < 0) return UserError(kInvalidDigit);
      // For "%2F" this gives 2 * 16 + 15 = 47, the slash.
      value = value * 16 + digit;
    }
    decoded += static_cast<char>(value);
    at += 2;
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%E4%B8%AD".
  if (!is_valid_utf8(decoded)) return UserError(kInvalidUtf8);
  // The same test again after decoding, because "%2F", "%5C" or "%3A" could bring in what the
  // first test refused.
  if (decoded.starts_with('/') || decoded.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos)
    return UserError("书内路径无效");
  // The views point into `base` and `decoded`, both of which outlive the join below.
  std::vector<std::string_view> stack;
  auto push_segments = [&](std::string_view path, bool fold) -> Status {
    size_t start = 0;
    // `start` becomes size + 1 after the last segment, which ends the loop; an empty path makes a
    // single pass and adds nothing.
    while (start <= path.size()) {
      const size_t slash = std::min(path.find('/', start), path.size());
      const std::string_view segment = path.substr(start, slash - start);
      start = slash + 1;
      if (segment.empty()) continue;
      if (fold && segment == ".") continue;
      if (fold && segment == "..") {
        // Climbing above the book's root is an error, not ignored.
        if (stack.empty()) return UserError("书内路径越界");
        stack.pop_back();
        continue;
      }
      stack.push_back(segment);
    }
    return {};
  };
  // The base's segments are taken literally, the reference's dots are folded: base "OEBPS/text"
  // with "../img/a.png" gives "OEBPS/img/a.png".
  TOVI_TRY(push_segments(base, false));
  TOVI_TRY(push_segments(decoded, true));
  if (stack.empty()) return UserError("书内路径为空");
  std::string joined;
  for (const std::string_view segment : stack) {
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined;
}

// Any failure fails the whole book; there is no partial result with the readable chapters.
Result<Json> read_epub(const fs::path& path) {
  auto bytes = read_book_file(path);
  if (!bytes) return std::move(bytes).error();
  auto archive = index_book(std::move(*bytes));
  if (!archive) return std::move(archive).error();

  std::string package_path;
  {
    // The inner scope frees the container's tree as soon as the package path has been taken from
    // it.
    auto container = parse_entry(*archive, "META-INF/container.xml", "电子书容器 XML 无效");
    if (!container) return std::move(container).error();
    const auto rootfile = first_element(*container, {"rootfile"});
    const std::string* full_path = rootfile ? container->attribute(*rootfile, "full-path") : nullptr;
    if (!full_path) return UserError("电子书未声明内容清单");
    auto resolved = resolve_book_path("", *full_path);
    if (!resolved) return std::move(resolved).error();
    package_path = std::move(*resolved);
  }
  // References in the manifest are relative to the package file's folder: "OEBPS/content.opf"
  // gives "OEBPS", and a package at the root gives an empty base.
  const size_t slash = package_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : package_path.substr(0, slash);

  std::unordered_map<std::string, std::string> manifest;
  std::vector<std::optional<std::string>> spine;  // idrefs; none where missing
  {
    auto package = parse_entry(*archive, package_path, "电子书内容清单 XML 无效");
    if (!package) return std::move(package).error();
    // One walk gathers both lists, and the spine is resolved only afterwards, so items and
    // references may come in any order. If an id repeats, the last item wins.
    each_element(*package, 0, [&](size_t node) {
      const std::string& name = package->nodes[node].name;
      if (name == "item") {
        const std::string* id = package->attribute(node, "id");
        const std::string* href = package->attribute(node, "href");
        if (id && href) manifest[*id] = *href;
      } else if (name == "itemref") {
        const std::string* idref = package->attribute(node, "idref");
        spine.push_back(idref ? std::optional<std::string>(*idref) : std::nullopt);
      }
    });
  }

  Json chapters = Json::array();
  uint64_t text_bytes = 0;
  for (const auto& idref : spine) {
    // Tested before adding, so exactly kMaxBookChapters chapters are allowed and one more is
    // refused.
    if (chapters.size() == kMaxBookChapters) return UserError("电子书章节超过 1000 章上限");
    if (!idref) return UserError("电子书章节引用缺失");
    const auto href = manifest.find(*idref);
    if (href == manifest.end()) return UserError("电子书章节不存在");
    auto chapter_path = resolve_book_path(folder, href->second);
    if (!chapter_path) return std::move(chapter_path).error();
    auto text = epub_zip_entry(*archive, *chapter_path);
    if (!text) return std::move(text).error();
    // Counts the XHTML as extracted, markup included, and counts a chapter again each time the
    // spine repeats it.
    text_bytes += text->size();
    if (text_bytes > kMaxBookTextBytes) return UserError("电子书章节总量超过 32 MiB 上限");
    auto tree = parse_book_xml(*text);
    if (!tree) return UserError::wrap("电子书章节 XHTML 无效", tree.error());
    chapters.push_back(build_chapter(*tree, chapters.size() + 1));
  }
  if (chapters.empty()) return UserError("电子书没有可阅读的章节");
  // The title shown is the file's name with its extension, not one taken from the package
  // metadata.
  return Json{{"title", to_valid_utf8(path.filename().string())}, {"chapters", std::move(chapters)}};
}

// Stores chapter and text size under "book:" plus the id, which must be 64 hexadecimal digits;
// arguments that are not text read as an empty id and are refused.
Result<Json> save_reader_position(AppState& state, const JsonArgs& args) {
  const Json& id_arg = arg_at(args, 0);
  const std::string id = id_arg.is_string() ? id_arg.get<std::string>() : std::string();
  bool hex = id.size() == 64;
  for (const char c : id) hex = hex && hex_digit_value(c) >= 0;
  if (!hex) return UserError("书籍标识无效");
  // Integers only: a float, a text or an integer past the signed 64-bit
  // range takes the default; a negative chapter reads as the first.
  const auto chapter_arg = json_int(arg_at(args, 1));
  // Chapters count from 0 here, so 1200 becomes 999; a size of 50 likewise becomes 36, and a
  // missing size becomes 16.
  const int64_t chapter = chapter_arg ? std::clamp<int64_t>(*chapter_arg, 0, 999) : 0;
  const auto size_arg = json_int(arg_at(args, 2));
  const int64_t size = size_arg ? std::clamp<int64_t>(*size_arg, 12, 36) : 16;
  TOVI_TRY(set_tool_state(state, "book:" + id, Json{{"chapter", chapter}, {"size", size}}));
  return Json(true);
}

}  // namespace tovi
