/*
 * Formats the packed version one byte per field, most significant first, and appends the build
 * date and time for the build text.
 */
#include "engine/engine_version.h"

#include <cstdio>

namespace zorvi::engine {

const std::string& GetEngineVersionText() {
  // Made once on the first call, so the reference returned stays valid for the process.
  static const std::string text = [] {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "V%d.%d.%d.%d", (kEngineVersion >> 24) & 0xFF,
                  (kEngineVersion >> 16) & 0xFF, (kEngineVersion >> 8) & 0xFF,
                  kEngineVersion & 0xFF);
    return std::string(buf);
  }();
  return text;
}

std::string GetEngineBuildText() {
  return GetEngineVersionText() + "  Built: " + kEngineBuildDate + " " + kEngineBuildTime;
}

}  // namespace zorvi::engine
