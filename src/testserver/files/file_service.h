// Files served under "/plimsek/" from one directory: the demo page and whatever a page asks
// the agent to fetch for it.
//
// A request never reaches outside the directory: ".." segments are refused (403), and a path
// that resolves (through a symbolic link) to a place outside it is refused too (403). Hidden
// names (starting with '.') and missing files are 404; a directory is answered with its
// index.html, or 403 when it has none (there are no listings). The content type follows the
// file name's extension.
//
// Ownership: the answer owns the opened file. Thread safety: Serve may be called from any
// thread at once. Failure: error statuses as above; 400 for a path that cannot be decoded.
#pragma once

#include <string>
#include <string_view>

#include "testserver/http/http_message.h"

namespace zorvi::testserver {

class FileService {
 public:
  // An empty root serves nothing (every file is missing). A root that cannot be resolved
  // leaves valid() false.
  explicit FileService(const std::string& root);

  bool valid() const { return valid_; }
  const std::string& root() const { return root_; }

  // The answer for a path below the root, percent-encoded as it arrived ("css/a%20b.css").
  HttpResponse Serve(std::string_view encoded_path) const;

 private:
  HttpResponse ServeResolved(const std::string& path, bool allow_index) const;

  std::string root_;  // canonical, without a trailing '/'
  bool valid_ = false;
};

// Content type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view file_name);

}  // namespace zorvi::testserver
