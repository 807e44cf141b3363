#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmora {

// Starts `program` (without arguments, in this environment) once this process has ended, so
// that the new version never runs beside the old one: a child in a session of its own waits for
// its parent to be gone (20 s at most) and then becomes the program.
std::expected<void, std::string> relaunch_after_exit(const std::filesystem::path& program);

}  // namespace velmora
