// The outside creation platforms the page offers and the product's own web
// site: one table, read by webServices (ids and names), openWebService
// (the platform's home page) and openToviWebsite (the site).
#pragma once

#include <span>
#include <string_view>

#include "shared/error.h"

namespace tovi {

struct WebService {
  std::string_view id;
  std::string_view name;
  std::string_view home_page;  // a public https address
};

// The five platforms, in the order the page shows them.
std::span<const WebService> web_services();

// The product's web site: the build setting TOVI_WEBSITE_URL.
std::string_view tovi_website_url();

// openWebService: opens the home page of the platform whose id is exactly
// `id` with the desktop's browser; "未知服务" for any other id. Whether a
// browser took the address is not reported, only a failure to ask.
Status find_web_service(std::string_view id);

}  // namespace tovi
