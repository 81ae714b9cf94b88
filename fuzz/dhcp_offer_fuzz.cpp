// The DHCP offer reader and the option-text reader on any input, checked against a plain
// reference walk.
//
// Invariants: ParseDhcpOffer reads nothing outside the datagram (the sanitizers see to that);
// it accepts exactly the datagrams of at least 243 bytes with the cookie whose walk (pads
// skipped, an overload followed into file and sname) meets an option 53 of value 2, and then
// its text is the walk's codes joined with "+" and its count their number. ParseDhcpOptionText
// accepts exactly the texts of at most 255 runs of digits, each ≤ 255, and the DISCOVER built from
// them fits its 748-byte buffer and carries them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dhcp/dhcp_wire.h"
#include "fuzz_check.h"

namespace {

struct Walk {
  bool cookie = false;
  bool offer = false;
  std::vector<int> codes;
};

// One field's options: a pad (0) is a byte of its own, 255 ends the field, and an option must
// leave room for its code, its length and at least one value byte, and fit in the field.
// Answers the overload value (option 52) met last in the field, or 0.
int ReferenceField(const uint8_t* d, size_t at, size_t end, Walk* w) {
  int overload = 0;
  while (at < end) {
    if (d[at] == 0) {
      ++at;
      continue;
    }
    if (d[at] == 255 || at + 3 > end) break;
    const size_t length = d[at + 1];
    if (at + 2 + length > end) break;
    if (d[at] == 53 && length >= 1 && d[at + 2] == 2) w->offer = true;
    if (d[at] == 52 && length >= 1) overload = d[at + 2];
    w->codes.push_back(d[at]);
    at += 2 + length;
  }
  return overload;
}

// The options field, then the file field (bytes 108-235) and the sname field (44-107) when an
// overload lends them to options.
Walk Reference(const uint8_t* d, size_t n) {
  Walk w;
  if (n < 243) return w;
  w.cookie = d[236] == 99 && d[237] == 130 && d[238] == 83 && d[239] == 99;
  if (!w.cookie) return w;
  const int overload = ReferenceField(d, 240, n, &w);
  if ((overload & 1) != 0) ReferenceField(d, 108, 236, &w);
  if ((overload & 2) != 0) ReferenceField(d, 44, 108, &w);
  return w;
}

void CheckOffer(const uint8_t* data, size_t size) {
  // A copy of exactly the datagram's length, so that any read past it is seen.
  const std::vector<uint8_t> datagram(data, data + size);
  zorvi::engine::DhcpOffer offer;
  offer.received_text = "untouched";
  const bool accepted = zorvi::engine::ParseDhcpOffer(datagram.data(), datagram.size(), &offer);
  const Walk w = Reference(datagram.data(), datagram.size());
  FUZZ_CHECK(accepted == (w.cookie && w.offer));
  if (!accepted) {
    FUZZ_CHECK(offer.received_text == "untouched");
    return;
  }
  std::string text;
  for (int code : w.codes) text += (text.empty() ? "" : "+") + std::to_string(code);
  FUZZ_CHECK(offer.received_text == text);
  FUZZ_CHECK(offer.received_count == static_cast<int32_t>(w.codes.size()));
}

void CheckOptionText(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> runs;
  for (size_t at = 0; at < text.size();) {
    if (text[at] < '0' || text[at] > '9') {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    runs.emplace_back(text.substr(at, end - at));
    at = end;
  }
  bool valid = runs.size() <= 255;
  std::vector<uint8_t> want;
  for (const std::string& run : runs) {
    const size_t first = run.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? "0" : run.substr(first);
    if (digits.size() > 3 || std::stoi(digits) > 255) {
      valid = false;
      break;
    }
    want.push_back(static_cast<uint8_t>(std::stoi(digits)));
  }
  zorvi::engine::DhcpOptionRequest request;
  const int rc = zorvi::engine::ParseDhcpOptionText(text, &request);
  FUZZ_CHECK((rc == 0) == valid);
  if (rc != 0) return;
  FUZZ_CHECK(request.codes == want);
  FUZZ_CHECK(request.text.empty() == runs.empty());
  const std::vector<uint8_t> discover = zorvi::engine::BuildDhcpDiscover(1, request.codes);
  FUZZ_CHECK(discover.size() <= zorvi::engine::kDhcpDiscoverBufferSize);
  FUZZ_CHECK(discover.size() == 244 + (want.empty() ? 0 : 2 + want.size()));
  FUZZ_CHECK(discover.back() == 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckOffer(data, size);
  CheckOptionText(data, size);
  return 0;
}
