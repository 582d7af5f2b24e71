/*
 * Builds and flattens cause chains; the helpers for system errors take the errno value as an
 * argument, so callers save it first.
 */
#include "shared/error.h"

#include <cstring>

namespace tovi {

// Wrapping "a" around an error "b" with cause "c" gives message "a" and causes "b", "c", which
// joined() shows as "a: b: c".
UserError UserError::wrap(std::string msg, const UserError& inner) {
  UserError out(std::move(msg));
  out.causes.reserve(inner.causes.size() + 1);
  out.causes.push_back(inner.message);
  out.causes.insert(out.causes.end(), inner.causes.begin(), inner.causes.end());
  return out;
}

std::string UserError::joined() const {
  std::string text = message;
  for (const auto& cause : causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

UserError os_error(int err, std::string message) { return UserError(std::move(message), {std::strerror(err)}); }

std::string os_error_code_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

UserError os_code_error(int err) { return UserError(os_error_code_text(err)); }

}  // namespace tovi
