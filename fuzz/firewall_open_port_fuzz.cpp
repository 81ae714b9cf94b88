// plimsek-server's open-port request and its UDP probe reader, fed untrusted text.
//
// Invariants: a request read has a port within the allowed range, a protocol of 0 or 1 and a
// time the port stays open of 1 ms up to the limit; a refusal is a 200 or 400 answer whose body
// begins "error="; a time-out check probe's time-out is 1..3600000 ms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "testserver/firewall/firewall_service.h"

using zorvi::testserver::FirewallSettings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FirewallSettings f;
  f.lowest_port = 1000;
  f.highest_port = 40000;
  f.max_open_ms = 60000;
  zorvi::testserver::HttpResponse refusal;
  const auto r = zorvi::testserver::ReadOpenPortRequest(text, f, &refusal);
  if (r) {
    FUZZ_CHECK(r->port >= f.lowest_port && r->port <= f.highest_port);
    FUZZ_CHECK(r->protocol == 0 || r->protocol == 1);
    FUZZ_CHECK(r->open_ms >= 1 && r->open_ms <= f.max_open_ms);
  } else {
    FUZZ_CHECK(refusal.status == 200 || refusal.status == 400);
    FUZZ_CHECK(refusal.body.rfind("error=", 0) == 0);
  }
  if (const auto ms = zorvi::testserver::CheckProbeTimeoutMs(text)) {
    FUZZ_CHECK(*ms >= 1 && *ms <= 3600000);
    FUZZ_CHECK(text.rfind("test,", 0) == 0);
  }
  return 0;
}
