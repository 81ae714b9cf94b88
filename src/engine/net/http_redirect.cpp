/*
 * Applies the redirect rule in one pass: skip the leading slashes, cut at the next '/', and test
 * that one segment for a dot.
 */
#include "engine/net/http_redirect.h"

namespace zorvi::engine {

void ApplyRedirect(std::string_view location, std::string* host, std::string* path) {
  size_t start = location.find_first_not_of('/');
  std::string_view rest =
      start == std::string_view::npos ? std::string_view{} : location.substr(start);
  size_t slash = rest.find('/');
  std::string_view segment = rest.substr(0, slash);
  // For "//a.test" the segment is "a.test" with no slash after it, so the host becomes a.test and
  // the path is empty; on the other branch the location is kept whole, leading '/' included.
  if (segment.find('.') != std::string_view::npos) {
    *host = std::string(segment);
    *path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  } else {
    *path = std::string(location);
  }
}

}  // namespace zorvi::engine
