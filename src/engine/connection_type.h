// The process-wide connection type text that reports send as "&connection=" (the agent sets it
// from the interface on the route to the test server).
//
// Thread safety: any thread; the text is copied in and out under a mutex.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::engine {

void SetConnectionType(std::string_view text);
// Empty when unset; never null.
std::string GetConnectionType();

}  // namespace zorvi::engine
