// The agent's reading of Origin headers and allow-list entries, over any text.
//
// Invariants: a normal form is its own normal form; it has no default port, no trailing '/',
// no upper-case letters and nothing a header could smuggle (blanks, control bytes); its host
// is non-empty and part of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "wsserver/origin.h"

using zorvi::wsserver::NormaliseOrigin;
using zorvi::wsserver::OriginHost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> normal = NormaliseOrigin(text);
  if (!normal) return 0;
  FUZZ_CHECK(NormaliseOrigin(*normal) == normal);
  FUZZ_CHECK(normal->back() != '/');
  for (const char c : *normal) {
    FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7F);
  }
  const size_t end = normal->size();
  FUZZ_CHECK(!(normal->compare(0, 8, "https://") == 0 && end > 4 &&
               normal->compare(end - 4, 4, ":443") == 0));
  const std::string host = OriginHost(*normal);
  FUZZ_CHECK(!host.empty());
  FUZZ_CHECK(normal->find(host) != std::string::npos);
  return 0;
}
