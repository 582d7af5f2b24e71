// Where problem reports may go. The release carries a small configuration
// text and an allowlist (the feedback service host and the one DSN it may
// use); load_feedback_config turns them into a FeedbackTarget or into
// nothing, and every feedback operation loads it afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

inline constexpr const char* kFeedbackAppName = "ToviDesign";
inline constexpr const char* kFeedbackRelease = "tovidesign@1.0.58";
inline constexpr const char* kFeedbackClient = "ToviDesign/1.0.58";

struct FeedbackTarget {
  std::string dsn;
  std::string host;     // the feedback service host, also of the archive address
  std::string project;  // 1 to 12 digits
  std::string envelope_url;
  std::string public_key;  // 32 characters
  std::string label;       // shown to the user and stored with each entry
  std::string target_key;  // 64 hex digits; entries prepared for another key are never sent
  std::string environment;
  bool attachments = false;
};

// The configured target, or none for any fault of the configuration.
std::optional<FeedbackTarget> load_feedback_config();

// The target of the allowlisted DSN, or the reason it cannot be one.
Result<FeedbackTarget> parse_feedback_dsn(bool attachments);

// The first 16 hex digits of the SHA-256 of the running tovi-core file,
// computed once per process; none when the file cannot be read.
const std::optional<std::string>& core_build_digest();

}  // namespace tovi
