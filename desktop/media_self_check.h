// The media self-check (`ToviDesign --media-self-check VIDEO` with
// TOVI_SELF_TEST=1): one window whose small test page plays the video,
// served by range through the `tovi` scheme's file responder, and reports
// back; the outcome is one line on standard output (pass, exit 0) or
// standard error (fail or timeout, exit 1). No core, no library.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/tovi_scheme.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The one host the self-check's page and video live on.
inline constexpr const char kSelfCheckHost[] = "selfcheck";

// Every request for the video, as the fail or pass line shows it.
struct SelfCheckLog {
  std::mutex mutex;
  std::vector<Json> entries;  // {method, range, status, bytes}
};

// Answers one request for the video and logs it: without a range, a video
// above 64 MiB gets 413 (the page must fetch by ranges).
// `stream_open_ranges` as serve_file_response takes it (the loopback road).
SchemeResponse serve_self_check_media(const SchemeRequest& request, const std::filesystem::path& video, uint64_t size,
                                      SelfCheckLog& log, bool stream_open_ranges = false);

// The outcome of an event of the self-check's loop.
struct SelfCheckOutcome {
  std::string line;  // with its line end
  bool to_stdout = false;
  int exit_code = 1;
};

// What the loop does with a report the page posted (or, with no report,
// with the deadline having passed): the pass, fail or timeout line.
SelfCheckOutcome self_check_report(const std::string& report, SelfCheckLog& log, uint64_t size);
SelfCheckOutcome self_check_timeout();

// Whether a page address may report: the check host (or its "tovi." form)
// at the path "/index.html".
bool is_self_check_page(const std::string& address);

// Runs the mode to its end; returns only an error of start-up.
Status run_media_self_check(const std::string& video_path);

}  // namespace tovi
