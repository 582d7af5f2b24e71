// How ffmpeg and ffprobe are told to read their input. Every run of them in
// the tree, over a library file, a file made from one, raw pixels the core
// wrote or bytes on standard input, takes its input arguments from here, so
// that no file name is read as an option, a protocol, a playlist or an
// image sequence (tests/layers/check_media_inputs.py refuses a bare "-i"
// elsewhere).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovi {

// "file:" and the absolute path, so that a name beginning with "-" is no
// option and a name holding ":" names no protocol. Also names the files
// ffmpeg writes.
std::string media_file_url(const std::filesystem::path& path);

// The input options and the input of `path`, the same for ffmpeg and
// ffprobe: local files only ("-protocol_whitelist file"), read by a reader
// that opens no other file ("-format_whitelist", shared/media_demuxers.h:
// a playlist or list naming other files fails), and for a path the
// image-file reader would take as a numbered sequence or a glob
// ("img%03d.png", "%d.png", "a*.png") that reader with its literal-name
// mode, then "-i" and media_file_url(path).
std::vector<std::string> media_input_args(const std::filesystem::path& path);

// Raw pixels the caller wrote itself: "-f rawvideo" with their pixel format
// ("rgba") and size, local files only, then "-i" and media_file_url(path).
std::vector<std::string> media_raw_input_args(const std::filesystem::path& path, const std::string& pixel_format,
                                              int64_t width, int64_t height);

// Bytes fed on standard input ("pipe:0"), the only protocol the run may
// open, read by the same readers as a file.
std::vector<std::string> media_pipe_input_args();

}  // namespace tovi
