// Model manifests and the checks that hold a model folder to one: the exact
// list of files of an install job or a published version (name, size,
// SHA-256), as the compact JSON text stored in library.db; the quick check
// before a version is used (hashing only when a file's place, size or
// write time changed since the last full check in this process), the full
// hash check before publishing, flushing staged files, and deleting exactly
// the files a manifest names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tovi {

// One file of a model: its path below the version folder ("/" between
// folders), its length (> 0) and its lower-case hex SHA-256.
struct ModelFileEntry {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};

// The manifest text: compact, sorted by name, at most 128 entries, names of
// at most 512 bytes made of valid store names, no two equal ignoring ASCII
// case. No entries give "[]", the open file list of a job.
Result<std::string> build_model_manifest(std::vector<ModelFileEntry> entries);
// The entries in the order of the text; "[]" is refused.
Result<std::vector<ModelFileEntry>> parse_model_manifest(std::string_view text);

// The entry's file (folder joined with its name, not canonicalised) when it
// is a plain file of the listed size lying inside the folder, whose
// canonical path is `canonical_folder`.
Result<std::filesystem::path> check_model_file(const std::filesystem::path& folder,
                                               const std::filesystem::path& canonical_folder,
                                               const ModelFileEntry& entry);

// The write time of every listed file (nanoseconds), in manifest order.
Result<std::vector<int64_t>> model_files_fingerprint(const std::filesystem::path& folder, std::string_view manifest);

// Hashes the files only when their fingerprint differs from the one this
// process recorded after the last full check of the same folder and
// manifest (at most 32 folders are remembered).
Status quick_verify_model_files(const std::filesystem::path& folder, std::string_view manifest);
// Hashes every listed file and compares it with the manifest.
Status verify_model_file_hashes(const std::filesystem::path& folder, std::string_view manifest);
// Flushes every listed file, and the folders that hold them, to disk.
Status persist_model_files(const std::filesystem::path& folder, std::string_view manifest);
// Deletes the listed files and the folders they leave empty (the folder
// itself included); files the manifest does not name are never touched.
Status remove_manifest_files(const std::filesystem::path& folder, const std::filesystem::path& canonical_folder,
                             std::string_view manifest);

}  // namespace tovi
