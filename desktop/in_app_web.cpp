#include "desktop/in_app_web.h"

namespace tovi {

Status open_in_app_web(EventLoopState&, const user_event::OpenInAppWeb&) {
  return UserError("此版本尚未提供内置浏览器");
}

}  // namespace tovi
