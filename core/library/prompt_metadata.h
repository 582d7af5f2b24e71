// Reads the prompt and the generator of one media file: from text files saved
// beside it, PNG text chunks, the XMP packet of other images, the probe's
// container tags and finally the file name. Only reads; prompt_scan decides
// when a file is read and stores the result. Safe on any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct PromptMetadata {
  std::string prompt;  // empty when nothing was found
  std::string model;   // generator or model name, possibly empty
  std::string source;  // "同名文本文件", "文件信息", "文件名", or empty with no prompt
};

// Text key to text value, keys compared bytewise, one value per key.
using MetadataMap = std::map<std::string, std::string>;

// The prompt metadata of the file at `path` of the given kind ("image",
// "video", "audio"); `meta` is the stored probe result (null when absent) and
// `sidecars` the list from sidecar_paths. Fails only when the file itself
// cannot be opened or read; a bad sidecar, chunk or value is skipped.
Result<PromptMetadata> read_prompt_metadata(const std::filesystem::path& path, std::string_view kind, const Json& meta,
                                            const std::vector<std::filesystem::path>& sidecars);

// The prompt text files that may sit beside `path`, in the order they are tried.
std::vector<std::filesystem::path> sidecar_paths(const std::filesystem::path& path);

// The text input of one node of a ComfyUI prompt graph.
std::optional<std::string> comfy_prompt_text(const Json& node);
// The positive prompt of a whole ComfyUI prompt graph (an object of nodes).
std::optional<std::string> comfy_graph_prompt(const Json& graph);

// A raw metadata value as a prompt (job-id line and NULs removed, trimmed,
// 4 to 20,000 characters, not an AIGC label), or none.
std::optional<std::string> clean_metadata_text(std::string_view raw);

// Exposed for tests only; not part of this module's interface.
// The prompt (and model) held by a metadata map, or none.
std::optional<PromptMetadata> walk_metadata_value(const MetadataMap& map);

// "description", "title" and "software" of the first XMP packet in `text`.
MetadataMap read_xmp_fields(std::string_view text);

// The lines of a generation-parameters text before its "Negative prompt:"
// or "Steps:" line, carriage returns before line feeds removed.
std::vector<std::string> prompt_lines(std::string_view text);

// The string members of a JSON object under ASCII-lowercased names; of names
// that became equal the later one wins.
MetadataMap lowercase_string_map(const Json& object);
// The probe's container tags as a metadata map ("title" left out).
MetadataMap format_tag_map(const Json& tags);

// The text chunks of the PNG open on `fd` (read from its current position)
// whose keywords the reader uses. A file shorter than the signature, or a
// failing read of chunk data or seek, is an error; anything malformed in a
// chunk only skips that chunk.
Result<MetadataMap> read_png_text_chunks(int fd);

// Parses JSON that nests no deeper than the reader ever needs; deeper or
// malformed text gives none, so hostile files cannot make the parser build
// millions of nested values.
std::optional<Json> parse_bounded_json(std::string_view text);

}  // namespace tovi
