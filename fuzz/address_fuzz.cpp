// ParseDottedAddress on arbitrary text.
//
// Invariants: a failed parse leaves the output untouched; a successful one survives a round trip
// through IpToText (the dotted quad parses back to the same address and prints the same). The
// text is parsed from a heap copy of exactly its size, so ASan reports any read past the view.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/address.h"
#include "fuzz_check.h"

using zorvi::engine::IpToText;
using zorvi::engine::ParseDottedAddress;

namespace {

constexpr uint32_t kUntouched = 0xA5C3E10Fu;

bool ParseExact(std::string_view text, uint32_t* out) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  return ParseDottedAddress(std::string_view(copy.get(), text.size()), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  uint32_t address = kUntouched;
  if (!ParseExact(text, &address)) {
    FUZZ_CHECK(address == kUntouched);
    return 0;
  }

  const std::string dotted = IpToText(ntohl(address));
  uint32_t again = kUntouched;
  FUZZ_CHECK(ParseExact(dotted, &again));
  FUZZ_CHECK(again == address);
  FUZZ_CHECK(IpToText(ntohl(again)) == dotted);
  return 0;
}
