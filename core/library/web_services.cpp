/*
 * Keeps the fixed table of outside platforms and the web site address, and opens a platform's home
 * page by scanning that table for its id.
 */
#include "core/library/web_services.h"

#include "shared/platform_desktop.h"

#ifndef TOVI_WEBSITE_URL
#define TOVI_WEBSITE_URL "https://tovi.app/"
#endif

namespace tovi {
namespace {

constexpr WebService kWebServices[] = {
    {"jimeng", "即梦 AI", "https://jimeng.jianying.com/"},
    {"tapnow", "TapNow", "https://www.tapnow.ai/"},
    {"runninghub", "RunningHub", "https://www.runninghub.ai/"},
    {"workrally", "WorkRally", "https://www.workrally.com/"},
    {"higgsfield", "Higgsfield", "https://higgsfield.ai/"},
};

}  // namespace

std::span<const WebService> web_services() { return kWebServices; }

std::string_view tovi_website_url() { return TOVI_WEBSITE_URL; }

Status find_web_service(std::string_view id) {
  for (const WebService& service : kWebServices) {
    // The comparison is exact, case included, so "Jimeng" falls through to the error after the
    // loop.
    if (service.id != id) continue;
    auto opened = open_external(service.home_page);
    if (!opened) return std::move(opened).error();
    return {};
  }
  return UserError("未知服务");
}

}  // namespace tovi
