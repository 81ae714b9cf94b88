/*
 * Reads the DHCP test's messages: the ip, optreq and optrec fields of the result text, the offer
 * line of the audit text, and the signs of a port-bind failure, with the hint shown for one.
 * ValueOf finds a field only at a field boundary, and OptionCodesOf pulls digit runs from a list,
 * so the separators used in the engine's lists do not matter. Bad or missing input gives empty
 * fields or nullopt rather than an error.
 */
#include "page/cli/dhcp_result.h"

#include <charconv>

#include "page/cli/speed_result.h"

namespace zorvi::pagecli {
namespace {

constexpr std::string_view kOfferLine = "Offer: address ";
constexpr std::string_view kBindLine = "Failed to bind to local port/interface";
// The agent's text for a socket it could not open (its error -6).
constexpr std::string_view kSocketError = "The test could not open a socket.";

// The value of the first "&key=" (or "key=" at the start), up to the next '&'.
std::optional<std::string_view> ValueOf(std::string_view text, std::string_view key) {
  size_t at = 0;
  // A key found inside another word, such as "ip" in "skip", moves the search on by one character
  // and tries again.
  while (at <= text.size()) {
    const size_t found = text.find(key, at);
    if (found == std::string_view::npos) return std::nullopt;
    const size_t eq = found + key.size();
    const bool starts_field = found == 0 || text[found - 1] == '&';
    // A key at the very end, or one followed by anything but '=', is not a field.
    if (starts_field && eq < text.size() && text[eq] == '=') {
      const size_t end = text.find('&', eq + 1);
      // Example: key "ip" in "&ip=1&optreq=1+3" gives "1"; the last field runs to the end of the
      // text.
      return text.substr(eq + 1, end == std::string_view::npos ? end : end - eq - 1);
    }
    at = found + 1;
  }
  return std::nullopt;
}

// The text up to the first of the given characters (or the end).
std::string_view UpTo(std::string_view text, std::string_view stops) {
  const size_t end = text.find_first_of(stops);
  return text.substr(0, end);
}

}  // namespace

std::vector<int> OptionCodesOf(std::string_view text) {
  std::vector<int> codes;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] < '0' || text[at] > '9') {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    int v = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, v);
    // from_chars reports out-of-range for a run too long for an int, and that run is dropped.
    if (ec == std::errc() && ptr == text.data() + end) codes.push_back(v);
    at = end;
  }
  return codes;
}

DhcpResult ParseDhcpResultText(std::string_view text) {
  DhcpResult r;
  if (const std::optional<std::string_view> ip = ValueOf(text, "ip")) {
    r.received = true;
    // Only -1, 0 and 1 become an offer; a value of "x" or 2 leaves it empty while received stays
    // true.
    if (const std::optional<int64_t> v = ParseInteger(*ip); v && *v >= -1 && *v <= 1) {
      r.offer = static_cast<int>(*v);
    }
  }
  if (const std::optional<std::string_view> req = ValueOf(text, "optreq")) {
    // "-1" marks the list as unreadable, and its text and codes stay empty.
    r.requested_unreadable = *req == "-1";
    if (!r.requested_unreadable) {
      r.requested_text = std::string(*req);
      r.requested_codes = OptionCodesOf(*req);
    }
  }
  if (const std::optional<std::string_view> rec = ValueOf(text, "optrec")) {
    r.received_unreadable = *rec == "-1";
    if (!r.received_unreadable) {
      r.received_text = std::string(*rec);
      r.received_codes = OptionCodesOf(*rec);
    }
  }
  return r;
}

std::optional<DhcpAddresses> FindOfferAddresses(std::string_view audit) {
  const size_t at = audit.find(kOfferLine);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = audit.substr(at + kOfferLine.size());
  // The offer line ends at its first CR or LF.
  rest = UpTo(rest, "\r\n");
  DhcpAddresses a;
  // The offered address is the text up to the first comma.
  a.offered = std::string(UpTo(rest, ","));
  const size_t server = rest.find(", server ");
  const size_t relay = rest.find(", relay ");
  // A line missing either part gives no addresses at all, not even the offered one.
  if (server == std::string_view::npos || relay == std::string_view::npos) return std::nullopt;
  // 9 and 8 are the lengths of ", server " and ", relay ".
  a.server = std::string(UpTo(rest.substr(server + 9), ","));
  a.relay = std::string(rest.substr(relay + 8));
  return a;
}

bool IsDhcpBindFailure(std::string_view error_text, std::string_view audit) {
  // Either sign is enough on its own: the bind line in the audit or the socket sentence in the
  // error.
  return audit.find(kBindLine) != std::string_view::npos ||
         error_text.find(kSocketError) != std::string_view::npos;
}

std::string DhcpBindHint() {
  return "the agent could not bind the DHCP client port 68. Binding a port below 1024 needs "
         "the CAP_NET_BIND_SERVICE capability: grant it to the installed agent with\n"
         "  sudo setcap 'cap_net_bind_service=+ep' \"$(command -v zorvi)\"\n"
         "(or run it as a service that has it), and check that no DHCP client on this machine "
         "holds port 68 without sharing it.";
}

}  // namespace zorvi::pagecli
