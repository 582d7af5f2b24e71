#include "core/prompts/prompt_site_steps.h"

namespace tovi {

Result<Json> sync_site_shards(AppState&, const std::string&, const std::vector<std::string>&, const std::string&) {
  return UserError("本版本暂不支持同步 TOVI 官方站点的提示词分片");
}

Result<Json> match_prompt_thumbnails(AppState&, const std::string&, const std::vector<std::string>&, int64_t,
                                     const std::string&) {
  return UserError("本版本暂不支持匹配提示词缩略图");
}

}  // namespace tovi
