// The events other threads post to the UI thread, with their payloads, and
// the proxy they post through. Whatever a page asks of windows, dialogs,
// the shell or the capture engines travels as one of these; the event
// loop's handler (event_loop) answers it on the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/capture/screenshot.h"
#include "desktop/event_queue.h"
#include "desktop/native_dialogs.h"
#include "desktop/shell_transfer.h"
#include "desktop/tool_inspector.h"
#include "desktop/window_table.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// Who a deferred answer goes to: the page's tab and its request id.
struct ReplyTarget {
  TabId tab = 0;
  int64_t request_id = 0;
};

enum class TabCommandKind { MergeAll = 0, Detach = 1, ToggleBar = 2 };

enum class PinAction { Unpin = 0, Pin = 1, Query = 2, Toggle = 3 };

// The source byte of a recording.
inline constexpr uint8_t kRecordScreen = 255;
inline constexpr uint8_t kRecordSystemSound = 0;
inline constexpr uint8_t kRecordMicrophone = 1;

// A recording the core has reserved a folder and an id for.
struct RecordingStart {
  std::filesystem::path dir;
  Json options;  // the page's argument object, null when absent
  int64_t id = 0;
  uint8_t source = kRecordScreen;
};

struct RecordingCommand {
  enum class Kind { Start, Status, Stop, Cancel } kind = Kind::Status;
  RecordingStart start;  // Start only
};

// The user gave up a screenshot or a recording.
struct CaptureCancelled {};

// How a screenshot picker ended: the PNG with its size, cancelled, or an
// error.
using SnapshotOutcome = std::variant<SnapshotPng, CaptureCancelled, UserError>;

// How a capture ended: its result (with the recorded file's "path"),
// cancelled, or an error.
using RecordingEnd = std::variant<Json, CaptureCancelled, UserError>;

namespace user_event {
struct IpcMessage {
  TabId sender = 0;
  std::string text;
};
struct EvalScript {
  std::string script;
  TabId target = 0;
};
struct CrashFeedbackReady {};
struct LibraryChanged {
  bool skip_sender = false;
  TabId sender = 0;
};
struct OpenWindow {
  std::string query;
  std::string title;
  bool as_tab = false;
  ReplyTarget reply;
};
struct OpenInAppWeb {
  std::string address;
  std::string title;
  bool new_window = false;
  bool in_sender_window = false;
  ReplyTarget reply;
};
struct TabStripMessage {
  TabStripAction action;
  WindowId window = 0;
};
struct TabCommand {
  TabCommandKind kind = TabCommandKind::MergeAll;
  ReplyTarget reply;
};
struct NativeDialog {
  NativeDialogRequest request;
  ReplyTarget reply;
};
struct ExportOriginals {
  std::vector<std::filesystem::path> paths;
  ReplyTarget reply;
};
struct ShareFiles {
  PreparedShare share;
  ReplyTarget reply;
};
struct OpenInspector {
  InspectorRequest request;
  ReplyTarget reply;
};
struct PinWindow {
  PinAction action = PinAction::Query;
  ReplyTarget reply;
};
struct CaptureSnapshot {
  ReplyTarget reply;
};
struct SnapshotCaptured {
  SnapshotOutcome outcome;
  ReplyTarget reply;
};
struct Recording {
  RecordingCommand command;
  ReplyTarget reply;
};
struct CaptureOutcome {
  RecordingEnd outcome;
  int64_t id = 0;
};
struct RecordingFinalized {
  Json result;
  int64_t id = 0;
};
struct NativeDrag {
  std::vector<std::filesystem::path> paths;
  ReplyTarget reply;
};
struct SetAppearance {
  std::optional<std::string> text;
};
struct CloseWindow {
  TabId sender = 0;
};
struct CloseWorkspaceWindow {
  TabId sender = 0;
};
struct ActivateWorkspace {};
struct HideMainWindow {};
struct QuitApplication {};
struct DragWindow {
  std::string text;
  TabId sender = 0;
};
}  // namespace user_event

using UserEvent = std::variant<
    user_event::IpcMessage, user_event::EvalScript, user_event::CrashFeedbackReady, user_event::LibraryChanged,
    user_event::OpenWindow, user_event::OpenInAppWeb, user_event::TabStripMessage, user_event::TabCommand,
    user_event::NativeDialog, user_event::ExportOriginals, user_event::ShareFiles, user_event::OpenInspector,
    user_event::PinWindow, user_event::CaptureSnapshot, user_event::SnapshotCaptured, user_event::Recording,
    user_event::CaptureOutcome, user_event::RecordingFinalized, user_event::NativeDrag, user_event::SetAppearance,
    user_event::CloseWindow, user_event::CloseWorkspaceWindow, user_event::ActivateWorkspace,
    user_event::HideMainWindow, user_event::QuitApplication, user_event::DragWindow>;

using LoopProxy = EventProxy<UserEvent>;

}  // namespace tovi
