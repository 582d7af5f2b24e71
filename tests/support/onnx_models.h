// The small ONNX models of the ONNX programs' tests and benchmarks, written
// by onnx_models.py (beside this file) on Debian's python3-onnx: what each
// model computes is described there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovi::test {

// Writes <folder>/<name>.onnx for each of `names` (every model when empty).
// Empty text on success, else what the generator printed.
std::string write_onnx_models(const std::filesystem::path& folder, const std::vector<std::string>& names = {});

}  // namespace tovi::test
