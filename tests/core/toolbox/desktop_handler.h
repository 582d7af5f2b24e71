// A desktop of a test's own (its XDG folders): one application, the
// default for the given MIME types, that notes the file it was asked to
// open, so a test sees what the core handed to the default application.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi::test {

struct DesktopHandler {
  DesktopHandler(const std::filesystem::path& root, const std::vector<std::string>& mime_types) : root(root) {
    std::filesystem::create_directories(root / "data-home" / "applications");
    std::filesystem::create_directories(root / "config");
    write_file(handler, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened.string() + ".tmp\"\nmv \"" + opened.string() +
                            ".tmp\" \"" + opened.string() + "\"\n");
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    std::string types, defaults = "[Default Applications]\n";
    for (const std::string& type : mime_types) {
      types += type + ";";
      defaults += type + "=tovi-test-viewer.desktop\n";
    }
    write_file(root / "data-home" / "applications" / "tovi-test-viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nNoDisplay=true\nExec=" + handler.string() +
                   " %f\nMimeType=" + types + "\n");
    write_file(root / "config" / "mimeapps.list", defaults);
  }
  EnvChanges env() const {
    return {{"XDG_DATA_HOME", (root / "data-home").string()},
            {"XDG_DATA_DIRS", "/usr/share"},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CONFIG_DIRS", (root / "none").string()}};
  }
  std::filesystem::path root;
  std::filesystem::path handler = root / "viewer.sh";
  std::filesystem::path opened = root / "opened";
};

}  // namespace tovi::test
