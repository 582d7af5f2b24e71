// The file gate between file operations and the background readers of
// library files. A file operation closes it while it moves files (the
// journal engine does so); every background reader polls file_gate_closed
// before it opens an original, and a reader that keeps originals open for a
// while (video preview extraction) reads through a FileGateReading and lets
// go as soon as it sees the gate closed.
#pragma once

#include "shared/error.h"

namespace tovi {

// Closes the gate, then waits at most 2 s for every FileGateReading to end.
// On success the gate stays closed until the caller calls reopen_file_gate;
// on failure ("视频预览仍在释放原件，请稍后重试") it has been reopened already.
// Operations may overlap: the gate is open again when the last one ends.
Status close_file_gate();
// Ends the closure of a successful close_file_gate.
void reopen_file_gate();

// True while a file operation waits for the readers or moves files. Readers
// start nothing new while it holds, and stop what runs.
bool file_gate_closed();

// Held by a reader for as long as it may have an original open; a file
// operation that closes the gate waits until every one has ended.
class FileGateReading {
 public:
  FileGateReading();
  ~FileGateReading();
  FileGateReading(const FileGateReading&) = delete;
  FileGateReading& operator=(const FileGateReading&) = delete;
};

}  // namespace tovi
