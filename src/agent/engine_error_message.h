// The page message that shows an engine error: a 400 header for errors the user can act on,
// 500 for errors to report to the test provider, and a fixed text per code.
#pragma once

#include <string>

namespace zorvi::agent {

inline constexpr const char* kHeader400 = "%%010100040001020000";
inline constexpr const char* kHeader500 = "%%010100050001020000";

// Header + text for an engine error code (Varnaquil TestError).
std::string EngineErrorMessage(int code);

}  // namespace zorvi::agent
