/*
 * Checks a filled-in ServerSettings as a whole and returns the first rule it breaks as a message,
 * or an empty string when all hold. The checks run in a fixed order: listening addresses and the
 * admin token, then version and plugin text, the password, numbers that must fit signed types,
 * then positive limits and ranges for HTTP, speed tests, the firewall and the capacity service,
 * and last the database path. A few local helpers carry the text rules.
 */
#include "testserver/common/server_settings.h"

#include <climits>
#include <cstring>

#include "testserver/common/listen_address.h"

namespace zorvi::testserver {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "major[.minor][letter]": what the agent reads back as version numbers and letter.
bool IsVersionText(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i > start && i - start <= 4;
  };
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() &&
      ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) {
    ++i;
  }
  return i == text.size();
}

bool IsPluginList(std::string_view text) {
  // An empty list is accepted. Otherwise only letters, digits, commas, underscores and hyphens
  // pass, so "speed route" fails on its blank.
  if (text.empty()) return true;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == ',' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// For values stored unsigned that must still fit an int, 2147483647 is the largest accepted.
bool FitsSigned32(uint32_t value) {
  return value <= static_cast<uint32_t>(INT_MAX);
}

}  // namespace

std::string ValidateSettings(const ServerSettings& settings) {
  // ListenHost refuses an empty address before front() is read. The bracketed form it accepts is
  // refused here, because the setting holds the bare address.
  if (!ListenHost(settings.address) || settings.address.front() == '[') {
    return "address must be an IPv4 or IPv6 address: " + settings.address;
  }
  const AdminSettings& admin = settings.admin;
  if (admin.listen) {
    if (!ListenHost(admin.address) || admin.address.front() == '[') {
      return "admin address must be an IPv4 or IPv6 address: " + admin.address;
    }
    if (admin.token.empty() && !IsLoopbackAddress(admin.address)) {
      return "an admin listener off loopback (" + admin.address +
             ") needs a token (--admin-token or --admin-token-file)";
    }
  }
  // The token's characters are checked even when the admin listener is off.
  for (char c : admin.token) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
      return "the admin token must be printable ASCII without blanks";
    }
  }
  // 86400 seconds is one day.
  if (settings.drain_seconds > 86400) return "drain time beyond a day";
  if (!IsVersionText(settings.server_version)) {
    return "server version must look like 1, 1.2 or 1.2b: " + settings.server_version;
  }
  if (!IsPluginList(settings.plugins)) {
    return "plugins must be a comma-separated list of names: " + settings.plugins;
  }
  if (settings.password.size() > kMaxPasswordLength) {
    return "password longer than 40 characters";
  }
  for (char c : settings.password) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
      return "password must be printable ASCII without blanks";
    }
  }
  // 2^63 and above are refused.
  if (settings.xfer > static_cast<uint64_t>(INT64_MAX)) {
    return "the transfer limit must fit a signed 64-bit number";
  }
  if (!FitsSigned32(settings.capacity_max_bandwidth) || !FitsSigned32(settings.capacity_max_pps) ||
      !FitsSigned32(settings.capacity_max_transfer) || !FitsSigned32(settings.voip_max_pps) ||
      !FitsSigned32(settings.ticket.delay_ms)) {
    return "limits and delays must fit a signed 32-bit number";
  }
  const HttpLimits& limits = settings.limits;
  // The request line and header byte limits need at least 16; every other limit and time-out here
  // needs at least 1.
  if (limits.max_connections < 1 || limits.header_timeout_ms < 1 || limits.idle_timeout_ms < 1 ||
      limits.body_timeout_ms < 1 || limits.send_timeout_ms < 1 || limits.max_headers < 1 ||
      limits.max_request_line < 16 || limits.max_header_bytes < 16) {
    return "connection limits and time-outs must be positive";
  }
  const SpeedSettings& speed = settings.speed;
  if (speed.max_test_ms < 1 || speed.max_test_ms > kMaxTestLengthMs) {
    return "the longest test must be 1 to 3600000 ms";
  }
  if (speed.max_uploads < 1) return "at least one upload must be allowed";
  const FirewallSettings& firewall = settings.firewall;
  // The range needs 1 <= LOW <= HIGH. HIGH has no upper check here, so the 65535 in the message
  // depends on the field's type.
  if (firewall.lowest_port < 1 || firewall.lowest_port > firewall.highest_port) {
    return "the firewall port range must be LOW-HIGH with 1 <= LOW <= HIGH <= 65535";
  }
  if (firewall.max_open < 1 || firewall.max_open_total < 1) {
    return "at least one firewall port must be allowed open";
  }
  if (firewall.max_open_ms < 1 || firewall.max_open_ms > kMaxTestLengthMs) {
    return "the longest a firewall port stays open must be 1 to 3600000 ms";
  }
  if (settings.capacity.max_stream_ms < 1 || settings.capacity.max_stream_ms > kMaxTestLengthMs ||
      settings.capacity.max_streams < 1) {
    return "the capacity service needs a stream length of 1 to 3600000 ms and one stream or more";
  }
  // Reached only when every earlier rule holds, so an empty return means the settings are
  // complete.
  if (settings.database.empty()) return "database path is empty";
  return "";
}

}  // namespace zorvi::testserver
