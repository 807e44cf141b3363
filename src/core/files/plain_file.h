#pragma once

// Opening the user's own files so that what lies at their paths cannot stop the program. A path
// may name a named pipe (opening it for reading waits for a writer, reading it waits for bytes),
// a socket, or a link to a terminal or a device; none of them is a file the program keeps
// anything in. Types are looked at before anything is opened, and files are opened without
// blocking.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// What lies at a path, links followed.
enum class FileKind { kMissing, kRegular, kFolder, kOther };

FileKind file_kind(const std::filesystem::path& path);

// "NAME is not a regular file", NAME being the path's last part.
std::string not_regular_text(const std::filesystem::path& path);

// Opens a regular file (`flags` as for open(2); `mode` when it creates one), never waiting on
// what lies there, close-on-exec and never becoming a controlling terminal. Anything but a
// regular file is refused with not_regular_text, before it is opened where it can be seen
// beforehand. Answers the descriptor, or the error's text.
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path, int flags,
                                                  mode_t mode = 0600);

// The bytes of a regular file, at most `limit` + 1 of them so that a larger one shows as such;
// none when it is missing, is no regular file, or cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace velmora
