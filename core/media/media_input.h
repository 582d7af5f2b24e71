// How ffmpeg and ffprobe are told to read one local file. Every run over a
// library file, or over a file made from one, takes its input arguments
// from here, so that no file name is read as an option, a protocol or an
// image sequence. The probe, the poster measures and frame extraction call it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovi {

// "file:" and the absolute path, so that a name beginning with "-" is no
// option and a name holding ":" names no protocol. Also names the files
// ffmpeg writes.
std::string media_file_url(const std::filesystem::path& path);

// The input options and the input of `path`, the same for ffmpeg and
// ffprobe: local files only ("-protocol_whitelist file"), and for a path
// the image-file reader would take as a numbered sequence ("img%03d.png",
// "%d.png") that reader with its literal-name mode, then "-i" and
// media_file_url(path).
std::vector<std::string> media_input_args(const std::filesystem::path& path);

}  // namespace tovi
