#include "shared/paths.h"

#include <stdlib.h>

#include <memory>
#include <vector>

#include "shared/json.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// "." and ".." applied to the names alone; a ".." never climbs above the
// root (or the start of a relative path).
fs::path lexical_form(const fs::path& path) {
  fs::path out = path.root_path();
  std::vector<fs::path> names;
  for (const fs::path& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  for (const fs::path& name : names) out /= name;
  return out;
}

std::optional<fs::path> canonical_form(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// A path text split the way the path type of the system sees it: whether it
// starts at the root, and its names with empty and inner "." parts dropped.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> names;
};

PathParts split_path(std::string_view text) {
  PathParts parts;
  parts.absolute = !text.empty() && text.front() == '/';
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(pos, end - pos);
    // A leading "." of a relative path is a name of its own; elsewhere it is noise.
    const bool leading_dot = name == "." && pos == 0;
    if (!name.empty() && (name != "." || leading_dot)) parts.names.push_back(name);
    pos = end + 1;
  }
  return parts;
}

bool same_parts(const PathParts& a, const PathParts& b) { return a.absolute == b.absolute && a.names == b.names; }

std::string join_parts(const PathParts& parts) {
  std::string out = parts.absolute ? "/" : "";
  for (size_t i = 0; i < parts.names.size(); ++i) {
    if (i) out += '/';
    out += parts.names[i];
  }
  return out;
}

// The last name, unless the path ends at its root or in "..".
std::optional<std::string_view> final_name(const PathParts& parts) {
  if (parts.names.empty()) return std::nullopt;
  const std::string_view last = parts.names.back();
  if (last == ".." || last == ".") return std::nullopt;
  return last;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Drive roots ("D:/...") and network roots ("//server/...") come from
// libraries made on Windows, whose file names ignore case.
bool is_windows_style_root(std::string_view root) {
  return root.size() > 1 && (root[1] == ':' || starts_with(root, "//"));
}

}  // namespace

std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

fs::path normalize_path(const fs::path& path) {
  const fs::path lexical = lexical_form(path);
  std::vector<fs::path> missing;  // last name first
  fs::path probe = lexical;
  for (;;) {
    if (auto canonical = canonical_form(probe)) {
      fs::path out = std::move(*canonical);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out;
    }
    if (!probe.has_filename()) return lexical;
    missing.push_back(probe.filename());
    probe = probe.parent_path();
  }
}

std::string path_slash_form(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  if (starts_with(out, "//?/UNC/")) return "//" + out.substr(8);
  if (starts_with(out, "//?/")) return out.substr(4);
  return out;
}

std::optional<std::string> rebase_path(std::string_view path, std::string_view old_root, std::string_view new_root) {
  const std::string p = path_slash_form(path);
  std::string r = path_slash_form(old_root);
  while (!r.empty() && r.back() == '/') r.pop_back();

  std::string_view remainder;
  if (r.empty()) {
    if (p.empty()) {
      remainder = {};
    } else if (p.front() == '/') {
      remainder = std::string_view(p).substr(1);
    } else {
      return std::nullopt;
    }
  } else {
    if (p.size() < r.size()) return std::nullopt;
    const std::string_view head = std::string_view(p).substr(0, r.size());
    const bool match = is_windows_style_root(r) ? equal_ignoring_ascii_case(head, r) : head == r;
    if (!match) return std::nullopt;
    // A cut inside a multi-byte character is not a prefix.
    if (p.size() > r.size() && (static_cast<unsigned char>(p[r.size()]) & 0xC0) == 0x80) return std::nullopt;
    if (p.size() > r.size()) {
      if (p[r.size()] != '/') return std::nullopt;  // D:/Photos against D:/Photos2
      remainder = std::string_view(p).substr(r.size() + 1);
    }
  }

  std::string out(new_root);
  size_t pos = 0;
  while (pos <= remainder.size()) {
    size_t end = remainder.find('/', pos);
    if (end == std::string_view::npos) end = remainder.size();
    const std::string_view segment = remainder.substr(pos, end - pos);
    if (!segment.empty()) {
      if (!out.empty() && out.back() != '/') out += '/';
      out += segment;
    }
    pos = end + 1;
  }
  return out;
}

bool same_location(std::string_view a, std::string_view b) {
  const auto rebased = rebase_path(a, b, b);
  return rebased && same_parts(split_path(*rebased), split_path(b));
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (same_location(a.native(), b.native())) return true;
  PathParts pa = split_path(a.native());
  PathParts pb = split_path(b.native());
  if (final_name(pa) != final_name(pb)) return false;
  // The root alone (or an empty path) has no parent folder.
  if (pa.names.empty() || pb.names.empty()) return false;
  pa.names.pop_back();
  pb.names.pop_back();
  const fs::path parent_a = normalize_path(join_parts(pa));
  const fs::path parent_b = normalize_path(join_parts(pb));
  return same_location(parent_a.native(), parent_b.native());
}

std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (!starts_with(path, kVerbatim)) return std::string(path);
  const std::string_view rest = path.substr(kVerbatim.size());
  if (rest.size() >= 4 && equal_ignoring_ascii_case(rest.substr(0, 4), "UNC\\"))
    return "\\\\" + std::string(rest.substr(4));
  const bool drive = rest.size() >= 3 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
                     rest[1] == ':' && rest[2] == '\\';
  return drive ? std::string(rest) : std::string(path);
}

}  // namespace tovi
