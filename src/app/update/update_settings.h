#pragma once

#include <string>

namespace velmora {

// Where the release manifest is and which key signs releases.
struct UpdaterSettings {
  std::string endpoint;
  // The minisign public-key file, wrapped in Base64 as one line.
  std::string public_key;
};

// The built-in endpoint and the project's release key.
UpdaterSettings default_updater_settings();

}  // namespace velmora
