// Fixtures of the board media tests: a resources folder whose native/bin
// holds the build's real PDF helpers (or stand-ins written by the test)
// and a stand-in file dialog that logs its arguments and prints the
// answer the test set, a tovi-core service on it, and small PDFs.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/core/boards/board_fixtures.h"
#include "tests/support/pdf_writer.h"

namespace tovi::test {

inline const fs::path kBuildBin = fs::path(TOVI_BINARY_DIR) / "native" / "bin";

// A PDF of `count` Letter pages, page n saying "Page n of the board".
inline std::string pages_pdf(int count) {
  std::vector<PdfPage> pages;
  for (int n = 1; n <= count; ++n)
    pages.push_back(PdfPage{.lines = {{72, 700, 12, "Page " + std::to_string(n) + " of the board"}}});
  return make_pdf(pages);
}

inline void write_program(const fs::path& path, const std::string& script) {
  write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

struct MediaResources {
  explicit MediaResources(const fs::path& root, bool real_pdf_helpers = true) : dir(root) {
    fs::create_directories(bin);
    if (real_pdf_helpers) {
      use_real("tovi-board-pdf");
      use_real("tovi-pdf-text");
    }
    // Each call appends its arguments, each ended by a NUL byte, and a line
    // feed; the answer file's bytes are printed as the dialog's choice.
    write_program(bin / "tovi-file-dialog",
                  "#!/bin/sh\n"
                  "d=\"$(dirname \"$0\")\"\n"
                  "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$d/dialog.log\"\n"
                  "printf '\\n' >> \"$d/dialog.log\"\n"
                  "if [ -f \"$d/dialog.fail\" ]; then cat \"$d/dialog.fail\" >&2; exit 1; fi\n"
                  "cat \"$d/dialog.answer\" 2>/dev/null\n");
  }

  void use_real(const std::string& name) {
    fs::remove(bin / name);
    fs::create_symlink(kBuildBin / name, bin / name);
  }
  void answer(const std::string& bytes) { write_file(bin / "dialog.answer", bytes); }
  // The arguments of every dialog shown so far, one list per dialog.
  std::vector<std::vector<std::string>> dialogs() const {
    std::vector<std::vector<std::string>> calls;
    const std::string log = read_file(bin / "dialog.log");
    std::vector<std::string> call;
    std::string arg;
    for (char c : log) {
      if (c == '\0') {
        call.push_back(arg);
        arg.clear();
      } else if (c == '\n' && arg.empty()) {
        calls.push_back(call);
        call.clear();
      } else {
        arg.push_back(c);
      }
    }
    return calls;
  }

  EnvChanges env() const { return {{"TOVI_RESOURCES", dir.string()}}; }

  fs::path dir;
  fs::path bin = dir / "native" / "bin";
};

}  // namespace tovi::test
