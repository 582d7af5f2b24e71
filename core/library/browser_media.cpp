/*
 * Checks the page's arguments and hands the media on for staging: Base64 text is size-limited and
 * decoded here, while an address goes straight to fetch_web_media, so the 16 MiB limits below
 * apply to the first path alone.
 */
#include "core/library/browser_media.h"

#include "core/library/web_drops.h"
#include "core/library/web_fetch.h"
#include "shared/base64.h"

namespace tovi {
namespace {

// The Base64 length of 16 MiB: a longer text is refused before decoding,
// so an oversized drop never costs its decoded copy.
constexpr size_t kMaxBlobBase64 = 22369624;
constexpr size_t kMaxBlobBytes = 16777216;

Json staged_answer(const std::filesystem::path& path) { return Json::array({path.string()}); }

}  // namespace

Result<Json> save_web_blob(const AppState& state, const JsonArgs& args) {
  const Json& data = arg_at(args, 2);
  // Must come before get_ref, which throws on a value that is no string.
  if (!data.is_string()) return UserError("缺少网页图片内容");
  const std::string& encoded = data.get_ref<const std::string&>();
  if (encoded.size() > kMaxBlobBase64) return UserError("网页素材超过 16 MiB");
  auto bytes = base64_decode_strict(encoded);
  if (!bytes) return UserError::wrap("网页素材编码无效", bytes.error());
  // Still needed after the length check: 22369624 characters without padding decode to 16777218
  // bytes, two over the limit.
  if (bytes->size() > kMaxBlobBytes) return UserError("网页素材超过 16 MiB");
  auto staged = sniff_web_media(state.data_dir, *bytes, text_or_empty(arg_at(args, 0)), text_or_empty(arg_at(args, 1)));
  if (!staged) return std::move(staged).error();
  return staged_answer(*staged);
}

Result<Json> fetch_web_url(const AppState& state, const JsonArgs& args) {
  const Json& address = arg_at(args, 0);
  if (!address.is_string()) return UserError("缺少网页图片地址");
  auto staged = fetch_web_media(state.data_dir, state.resources_dir, address.get_ref<const std::string&>());
  if (!staged) return std::move(staged).error();
  return staged_answer(*staged);
}

}  // namespace tovi
