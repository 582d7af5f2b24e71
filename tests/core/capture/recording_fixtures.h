// Recording sessions in tests: small real recordings made by ffmpeg and a
// session of a running tovi-core to put them in.
#pragma once

#include <string>

#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {

// One second of sine as AAC in MP4: a recording without a picture.
inline bool make_audio_mp4(const fs::path& out) { return ffmpeg_make(out, "sine=d=1", {"-c:a", "aac"}); }
// Matroska audio under whatever name `out` has.
inline bool make_matroska_audio(const fs::path& out) {
  return ffmpeg_make(out, "sine=d=1", {"-c:a", "pcm_s16le", "-f", "matroska"});
}

// The sentence of an error line, without the causes that follow it.
inline std::string sentence(const std::string& error) { return error.substr(0, error.find(": ")); }

// Reserves a session of `kind`; its folder, or empty on failure.
inline fs::path reserve(LibraryService& t, const std::string& kind) {
  const Json reply = t.result("captureRecordingReserve", Json::array({{{"kind", kind}}}));
  return reply.is_object() ? fs::path(reply.value("dir", std::string())) : fs::path();
}

}  // namespace tovi::test
