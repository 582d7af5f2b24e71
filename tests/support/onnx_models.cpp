/*
 * Runs the Python model generator as a child process with the output folder and the model names as
 * arguments, and turns its exit code and standard error into an empty-or-message result string.
 */
#include "tests/support/onnx_models.h"

#include "tests/support/test_support.h"

namespace tovi::test {

std::string write_onnx_models(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  // Debian's own interpreter: python3-onnx is installed for it alone.
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TOVI_SOURCE_DIR) + "/tests/support/onnx_models.py",
                                folder.string()};
  argv.insert(argv.end(), names.begin(), names.end());
  const ProcessResult r = run_process(argv);
  if (r.exit_code == 0) return "";
  return r.err.empty() ? "the model generator failed" : r.err;
}

}  // namespace tovi::test
