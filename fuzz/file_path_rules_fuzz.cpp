// The file request's path and redirect rules over any text.
//
// Invariants: a path that leaves the file root is not brought back by what follows it; ".."
// right below the root always leaves it; a redirect is followed only to the request's own
// host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/file_path_rules.h"
#include "fuzz_check.h"

using zorvi::agent::FileRedirectAllowed;
using zorvi::agent::kFileRoot;
using zorvi::agent::StaysUnderFileRoot;

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = std::string(kFileRoot) + text;
  // Without percent-encoding or a query, a path that leaves the root is not brought back by
  // anything below it, and the root itself stays.
  if (text.find_first_of("%?") == std::string::npos && !StaysUnderFileRoot(path)) {
    FUZZ_CHECK(!StaysUnderFileRoot(path + "/a"));
    FUZZ_CHECK(!StaysUnderFileRoot(path + "/../x"));
  }
  FUZZ_CHECK(StaysUnderFileRoot(kFileRoot));
  FUZZ_CHECK(!StaysUnderFileRoot(std::string(kFileRoot) + "../" + text));
  // The input as a redirect's host text (first line) and path (the rest): followed only to
  // the request's own host.
  const size_t newline = text.find('\n');
  const std::string host = text.substr(0, newline);
  const std::string next = newline == std::string::npos ? "" : text.substr(newline + 1);
  if (FileRedirectAllowed("files.example", 8080, host, next)) {
    FUZZ_CHECK(Lower(host).rfind("files.example", 0) == 0 ||
               Lower(next).rfind("http://files.example", 0) == 0);
  }
  return 0;
}
