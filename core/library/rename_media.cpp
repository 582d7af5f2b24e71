/*
 * Works out the file name a rename gives and finds the local file behind a media request. A rename
 * reads the asset's row, joins the requested name with the extension to keep, and hands both paths
 * to file_op_rename, so no row or file is changed directly here. A media request takes one of two
 * ways: a prompt thumbnail comes from its own table and folder, while asset media must first pass
 * the trash check and is then mapped by kind to a path.
 */
#include "core/library/rename_media.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/library/file_layout.h"
#include "core/library/file_ops.h"
#include "core/library/trash.h"
#include "core/library/video_frames.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/file_ownership.h"
#include "shared/files.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Decodes the code point starting at `i` of well-formed UTF-8, with its length.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i) {
  // Plain char may be signed: without the cast, bytes from 0x80 up could turn negative and pass
  // for ASCII below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  // A sequence cut short by the end of the text gives its lead byte with length 1, here and at the
  // end, so no read passes the end and the caller's loop still advances.
  if (lead < 0x80 || i + 1 >= s.size()) return {lead, 1};
  // For "é", bytes C3 A9, this is (3 << 6) | 0x29 = 0xE9.
  if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (lead < 0xF0 && i + 2 < s.size())
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  if (i + 3 < s.size())
    return {static_cast<char32_t>(((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4};
  return {lead, 1};
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool valid_base(std::string_view base) {
  if (base.empty() || base.front() == '.') return false;
  for (size_t i = 0; i < base.size();) {
    // Whole code points are tested, not bytes: "À" is C3 80, and its second byte alone would look
    // like the control character U+0080.
    const auto [c, len] = code_point_at(base, i);
    if (c == '/' || c == ':' || c == '\\' || is_control(c)) return false;
    i += len;
  }
  return true;
}

// The text after the last dot of a file name; none without a dot or when
// the only dot starts the name.
std::optional<std::string> name_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and ".hidden" none, but "name." gives an empty extension, which is not
  // the same as none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// A board name as the page sends it: 1 to 128 ASCII letters, digits, "-", "_".
bool valid_board_id(const Json& board) {
  if (!board.is_string()) return false;
  const std::string& text = board.get_ref<const std::string&>();
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> prompt_thumbnail(AppState& state, int64_t prompt_id) {
  auto stmt = prepare(state.db, "SELECT local_rel FROM prompt_thumbs WHERE prompt_id=?1");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, prompt_id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  const UserError not_found("找不到提示词本地缩略图");
  if (!*row || stmt->is_null(0)) return not_found;
  const std::string rel = stmt->text(0);
  // The stored text must stay below prompt_thumbs. A leading "/" matters because joining an
  // absolute path would replace the folder before it; ".." is refused anywhere, even within a name
  // such as "a..b.png".
  if (rel.empty() || rel.find("..") != std::string::npos || rel.front() == '/' || rel.find('\\') != std::string::npos ||
      rel.find(':') != std::string::npos)
    return not_found;
  const fs::path path = state.data_dir / "prompt_thumbs" / rel;
  if (!is_plain_file(path)) return not_found;
  return path;
}

Result<fs::path> asset_media_path(AppState& state, const std::string& kind, int64_t id, const Json& variant) {
  // Thumbnails, frames and display copies are looked up under the owner's id, the original file
  // under the asset's own. The lookup comes first, so its failure ends a request of whatever kind.
  auto owner = shared_file_owner(state, id);
  if (!owner) return std::move(owner).error();
  if (kind == "file") return resolve_asset_path(state, id);
  if (kind == "display") {
    auto file = resolve_asset_path(state, id);
    if (!file) return std::move(file).error();
    return preview_cache_path(state, *owner, *file);
  }
  if (kind == "thumb") {
    const bool audio = variant.is_string() && variant.get_ref<const std::string&>() == "a";
    return thumbnail_path(state, *owner, audio ? "audio" : "image");
  }
  if (kind == "frame") return video_frame_path(state, *owner, int_or_zero(variant));
  return UserError("未知媒体");
}

}  // namespace

Result<std::string> renamed_file_name(const std::string& path_name, const std::string& stored_ext,
                                      const std::string& requested) {
  const auto path_ext = name_extension(path_name);
  std::string kept = stored_ext;
  // The path's spelling wins when only ASCII case differs: "Photo.JPG" stored as "jpg" keeps
  // "JPG".
  if (path_ext && is_valid_utf8(*path_ext) && (stored_ext.empty() || equal_ignoring_ascii_case(stored_ext, *path_ext)))
    kept = *path_ext;

  const std::string_view name = trim_unicode_space_view(requested);
  std::string_view base = name;
  if (!kept.empty()) {
    const auto dot = name.rfind('.');
    // Only the kept extension is taken off, so it isn't doubled: with "JPG" kept, " cat.jpg "
    // becomes "cat.JPG", but "cat.png" becomes "cat.png.JPG". A bare ".jpg" leaves an empty base
    // and is refused.
    if (dot != std::string_view::npos && equal_ignoring_ascii_case(name.substr(dot + 1), kept))
      base = trim_unicode_space_view(name.substr(0, dot));
  }
  if (!valid_base(base)) return UserError("文件名无效");
  return kept.empty() ? std::string(base) : std::string(base) + "." + kept;
}

Result<Json> rename_asset(AppState& state, int64_t id, const std::string& name) {
  std::string old_path, stored_ext, kind;
  {
    // The block ends the statement's life before file_op_rename begins its own work.
    auto stmt = prepare(state.db, "SELECT path,coalesce(ext,''),kind FROM assets WHERE id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return missing_error("素材 " + std::to_string(id));
    old_path = stmt->text(0);
    stored_ext = stmt->text(1);
    kind = stmt->text(2);
  }
  auto new_name = renamed_file_name(fs::path(old_path).filename().string(), stored_ext, name);
  if (!new_name) return std::move(new_name).error();
  const fs::path new_path = fs::path(old_path).parent_path() / *new_name;
  const Json answer{{"ok", true}, {"name", *new_name}};
  // An unchanged path answers success without a file operation. The comparison is case-sensitive,
  // so changing only the case of a name still goes through.
  if (new_path.compare(fs::path(old_path)) == 0) return answer;
  TOVI_TRY(file_op_rename(state, {old_path, new_path}, id, kind, *new_name, new_path.string(), old_path));
  return answer;
}

Result<Json> resolve_media(AppState& state, const JsonArgs& args) {
  const std::string kind = text_or_empty(arg_at(args, 0));
  const int64_t id = int_or_zero(arg_at(args, 1));
  const Json& variant = arg_at(args, 2);

  Result<fs::path> path = fs::path();
  // Here `id` is a prompt's, not an asset's, so the trash check below would test an unrelated
  // asset.
  if (kind == "thumb" && variant.is_string() && variant.get_ref<const std::string&>() == "p") {
    path = prompt_thumbnail(state, id);
  } else {
    // A staged file's thumbnail may still be shown; its file, frames and
    // display copy only to a board that holds the asset.
    auto trashed = is_in_trash(state, id, kind == "thumb");
    if (!trashed) return std::move(trashed).error();
    if (*trashed) {
      const Json& board = arg_at(args, 3);
      bool shown_on_board = false;
      // Checked before the conversion to a string below; a missing or malformed board counts as
      // one that doesn't hold the asset.
      if (valid_board_id(board)) {
        auto refs = zurar_media_refs(state, id, board.get<std::string>());
        if (!refs) return std::move(refs).error();
        shown_on_board = *refs;
      }
      if (!shown_on_board) return UserError("请先还原回收站里的素材");
    }
    path = asset_media_path(state, kind, id, variant);
  }
  if (!path) return std::move(path).error();
  // A file name on disk may be arbitrary bytes, but JSON text must be valid UTF-8.
  if (!is_valid_utf8(path->native())) return UserError("path contains invalid UTF-8 characters");
  return Json(path->string());
}

}  // namespace tovi
