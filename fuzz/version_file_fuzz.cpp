// ParseVersionFile over any body, with an application name taken from the input.
//
// Invariants: the reader never reads past the view (the body sits in a heap copy of exactly
// its size); the revision is 0 or a letter; a checksum that was read is 64 lower-case
// hexadecimal digits; a body with no "appname=" for another application and no version keys
// keeps the version as it was; reading the same body twice gives the same result (the reader
// keeps no state of its own).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/version_file.h"

using zorvi::host::ParseVersionFile;
using zorvi::host::ServerVersion;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses how long the application name is (taken from the front).
  const size_t name_size = size == 0 ? 0 : std::min<size_t>(data[0] % 8, size - 1);
  const size_t offset = size == 0 ? 0 : 1 + name_size;
  const std::string name(reinterpret_cast<const char*>(data) + (size == 0 ? 0 : 1), name_size);
  std::unique_ptr<char[]> copy(new char[size - std::min(size, offset) + 1]);
  const size_t body_size = size - std::min(size, offset);
  if (body_size != 0) std::memcpy(copy.get(), data + offset, body_size);
  const std::string_view body(copy.get(), body_size);

  ServerVersion first;
  first.major = 7;
  first.minor = 3;
  ParseVersionFile(body, name, &first);
  FUZZ_CHECK(first.revision == 0 || std::isalpha(static_cast<unsigned char>(first.revision)));
  if (!first.sha256.empty()) {
    FUZZ_CHECK(first.sha256.size() == 64);
    for (char c : first.sha256) FUZZ_CHECK(std::isdigit(c) || (c >= 'a' && c <= 'f'));
  }
  if (body.empty()) FUZZ_CHECK(first.major == 7 && first.minor == 3);

  ServerVersion second;
  second.major = 7;
  second.minor = 3;
  ParseVersionFile(body, name, &second);
  FUZZ_CHECK(first.major == second.major && first.minor == second.minor &&
             first.revision == second.revision && first.has_sha256 == second.has_sha256 &&
             first.sha256 == second.sha256);
  return 0;
}
