// The staging folder of media handed over by the web view: checked bytes
// become a new file under collected/web-drops of the library folder, named
// from the page's name, a random token and the detected type. The folders
// are checked before and after the write, so a name is only ever created
// in the real staging folder, and never replaces a file. Both web media
// methods end here; the staged file is then added like any other file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

// Detects the media (detect_web_media) and stores it as
// <library>/collected/web-drops/<stem>-<token>.<ext>; answers that path
// with the library folder as given.
Result<std::filesystem::path> sniff_web_media(const std::filesystem::path& library, std::string_view bytes,
                                              std::string_view name, std::string_view declared_type);

// Exposed for tests only; not part of this module's interface.
// Nothing when `folder` is a real folder whose canonical path is `folder`
// itself: "素材暂存目录必须是普通文件夹" for a link or anything but a folder,
// "素材暂存目录已移动" when it is reached by another route.
Status check_staging_dir(const std::filesystem::path& folder);
// <parent>/<name>, created when missing, with both checked.
Result<std::filesystem::path> ensure_staging_subdir(const std::filesystem::path& parent, const std::string& name);
// The stem of a staged name: the last piece of `name` without its
// extension, only letters, numbers, "-" and "_", at most 40 of them; "image"
// when nothing is left.
std::string staged_stem(std::string_view name);

}  // namespace tovi
