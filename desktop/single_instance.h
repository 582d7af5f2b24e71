// One desktop program per user session and per state folder. Each name
// ("ToviDesign.Desktop", "ToviDesign.Workspace.<hash>") is a lock file
// held with flock for the whole run and a Unix-domain socket beside it, in
// a 0700 folder "ToviDesign" of the user's runtime folder. The holder
// listens on the socket; a second start that cannot take the lock connects
// and writes one byte, which the holder turns into ActivateWorkspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/user_event.h"
#include "shared/error.h"

namespace tovi {

enum class NamedEventOutcome { kCreated, kAlreadyRunning };

// A name this run holds: the locked file and the listening socket. Moving
// hands both over; destruction closes them (the lock goes with them).
struct NamedEvent {
  NamedEventOutcome outcome = NamedEventOutcome::kAlreadyRunning;
  int lock_fd = -1;
  int listen_fd = -1;

  NamedEvent() = default;
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();
};

// The folder that holds the lock files and sockets: "ToviDesign" in
// $XDG_RUNTIME_DIR, else "ToviDesign-<uid>" in the temporary folder; made
// 0700 when missing, refused when it is a link, not a folder or another
// user's.
Result<std::filesystem::path> instance_folder();

// Takes the name (a leading "Local\" is dropped): `kCreated` with the lock
// held and the socket listening, or `kAlreadyRunning` once the holder has
// been sent its byte (retrying the connection for up to 2 s while the
// holder is between its lock and its listen).
Result<NamedEvent> create_named_event(std::string_view name);

// 64-bit FNV-1a of `bytes`.
uint64_t fnv1a_64(std::string_view bytes);

// "Local\ToviDesign.Workspace." and 16 lowercase hex digits of the FNV-1a
// hash of the folder's real path (links resolved, case kept).
Result<std::string> workspace_event_name(const std::filesystem::path& folder);

// Starts the "workspace-activation" thread, which takes over `event`:
// every connection of a peer of this user posts ActivateWorkspace; the
// thread stops when a post fails or accepting fails.
Status spawn_activation_listener(NamedEvent event, LoopProxy proxy);

}  // namespace tovi
