// The test server's configuration, capability and ticket answers.
//
// Invariants: parsing never reads outside the text; every parse starts VoIP max packets per
// second at 10000 and writes the plugin bits anew (only the 19 known bits); parsing the same
// body again into the same record gives the same record; a ticket delay is -1 whenever the
// text holds "max" in any case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/serverconfig/server_config_parser.h"
#include "engine/serverconfig/server_ticket.h"
#include "fuzz_check.h"

using zorvi::engine::ServerConfig;

namespace {

bool SameRecord(const ServerConfig& a, const ServerConfig& b) {
  return a.version_major == b.version_major && a.version_minor == b.version_minor &&
         a.version_letter == b.version_letter && a.acm_version == b.acm_version &&
         a.client_address == b.client_address && a.plugins == b.plugins &&
         a.download_port == b.download_port && a.upload_port == b.upload_port &&
         a.voip_upload_port == b.voip_upload_port && a.voip_port == b.voip_port &&
         a.voip_max_pps == b.voip_max_pps && a.sip_port == b.sip_port &&
         a.capacity_port == b.capacity_port && a.video_port == b.video_port &&
         a.capacity_max_bandwidth == b.capacity_max_bandwidth &&
         a.capacity_max_pps == b.capacity_max_pps &&
         a.capacity_max_transfer == b.capacity_max_transfer && a.transfer_limit == b.transfer_limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An owned copy without a terminator: reads past the end are caught.
  const std::string copy(reinterpret_cast<const char*>(data), size);
  std::string_view body(copy.data(), copy.size());

  ServerConfig config;
  config.voip_max_pps = 1;
  config.plugins = 0xFFFFFFFFu;
  zorvi::engine::ParseServerConfigBody(body, &config);
  FUZZ_CHECK((config.plugins >> 19) == 0);
  ServerConfig again = config;
  zorvi::engine::ParseServerConfigBody(body, &again);
  FUZZ_CHECK(SameRecord(config, again));
  std::string lower(body);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("voip.maxpps=") == std::string::npos) {
    FUZZ_CHECK(config.voip_max_pps == zorvi::engine::kDefaultVoipMaxPps);
  }

  zorvi::engine::ParseAcmBody(body, &config);

  const int32_t delay = zorvi::engine::ParseTicketBody(body);
  std::string upper(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.find("MAX") != std::string::npos) FUZZ_CHECK(delay == -1);
  if (upper.find("MAX") == std::string::npos && body.find(',') == std::string_view::npos) {
    FUZZ_CHECK(delay == 0);
  }
  return 0;
}
