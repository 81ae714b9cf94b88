// Where a 3xx Location sends the next request.
//
// The location comes without its "http:/" (the response parser removes it). Leading '/'
// characters are skipped and the first segment (up to the next '/' or the end) is examined: if
// it holds a '.', it names a host and the rest after its '/' is the path; otherwise the whole
// location is a path on the same host. The port never changes. So "/other.example/x" moves to
// other.example with path "x", "/here/page" stays on the host, and "/page.html" is taken as a
// host name.
//
// Thread safety: any thread (pure).
#pragma once

#include <string>
#include <string_view>

namespace zorvi::engine {

inline constexpr int kHttpMaxRedirects = 5;

// Updates *host and *path for the location.
void ApplyRedirect(std::string_view location, std::string* host, std::string* path);

}  // namespace zorvi::engine
