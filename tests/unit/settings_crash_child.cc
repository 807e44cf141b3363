// Saves settings.json over and over, alternating between two records, until it is killed.
// Usage: settings_crash_child PATH RECORD_A RECORD_B, the records as compact JSON.

#include <cstdio>
#include <optional>

#include "core/json/record.h"
#include "core/settings/settings.h"

int main(int argc, char** argv) {
  using velmora::Settings;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PATH RECORD_A RECORD_B\n", argv[0]);
    return 2;
  }
  const std::optional<Settings> a = velmora::json::read_document<Settings>(argv[2]);
  const std::optional<Settings> b = velmora::json::read_document<Settings>(argv[3]);
  if (!a || !b) {
    std::fprintf(stderr, "unreadable record\n");
    return 2;
  }
  // The file starts as A, so B comes first.
  for (;;) {
    for (const Settings* s : {&*b, &*a}) {
      if (auto r = velmora::save_settings(argv[1], *s); !r) {
        std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
        return 1;
      }
    }
  }
}
