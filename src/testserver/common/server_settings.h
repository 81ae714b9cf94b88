// Everything a plimsek-server instance is told at start: where it listens, what its
// configuration answer advertises, how it answers ticket and capability requests, where files
// and stored reports live, and the limits that keep one client from harming the others.
//
// The service ports are what the configuration answer advertises. 0 means "not offered": the
// line is left out and the agent falls back to its own defaults (the speed test, for one, then
// uses its HTTP paths). Data services that run in this process fill in the ports they bound; a
// port set here without its service is advertised as it is (tests use that for a closed port).
//
// Thread safety: a plain value; copy it. Failure: ValidateSettings names the first bad value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/common/service_events.h"
#include "testserver/common/voip_settings.h"

namespace zorvi::testserver {

struct ServicePorts {
  uint16_t download = 0;     // speed test, server sends
  uint16_t upload = 0;       // speed test, client sends
  uint16_t capacity = 0;     // UDP capacity
  uint16_t voip = 0;         // UDP VoIP streams
  uint16_t voip_upload = 0;  // UDP VoIP upstream
  uint16_t sip = 0;          // SIP responder
  uint16_t video = 0;
};

struct TicketSettings {
  bool refuse = false;  // answer "MAX": the server is at its maximum load
  uint32_t delay_ms = 0;
};

struct HttpLimits {
  size_t max_request_line = size_t{256} * 1024;
  size_t max_header_bytes = size_t{64} * 1024;
  size_t max_headers = 100;
  uint64_t max_body = 32ull * 1024 * 1024;
  int header_timeout_ms = 10000;  // a request head must be complete this long after it began
  int idle_timeout_ms = 15000;    // a kept-alive connection may wait this long for its next request
  int body_timeout_ms = 30000;    // longest silence inside a request body
  int send_timeout_ms = 30000;    // longest stall while sending an answer
  int max_connections = 256;
};

// The speed test's data services. The raw ports are served only when asked for; the HTTP
// paths (/plimsek/data.bin and the upload requests) always are.
struct SpeedSettings {
  // Ports the download and upload services listen on: none, not served; 0, any free port. A
  // served port is what the configuration answer advertises.
  std::optional<uint16_t> download_listen;
  std::optional<uint16_t> upload_listen;
  uint64_t rate_limit_bps = 0;   // pace every download sender to this many bits/s; 0: unpaced
  uint32_t max_test_ms = 60000;  // the longest test served; a transfer ends by itself at twice it
  size_t max_uploads = 64;       // HTTP upload ids held at once

  // For tests of the agent's failure paths.
  bool bad_upload_report = false;  // upload reports claim 2^20 samples and carry none
  uint64_t close_after_bytes = 0;  // data connections close after moving this many; 0: never
};

// The firewall test's open-port service: which ports it may open for a client, how many at
// once, and for how long at most. Ports below 1024 open only when the process may bind them.
struct FirewallSettings {
  uint16_t lowest_port = 1;  // ports the service may open: lowest_port..highest_port
  uint16_t highest_port = 65535;
  size_t max_open = 256;            // ports (TCP and UDP counted apart) one client holds at once
  size_t max_open_total = 1024;     // ports open at once for all clients together
  uint32_t max_open_ms = 120000;    // longest a port stays open, whatever the request asks
  bool skip_late_datagram = false;  // testing: never send the time-out check's late datagram
};

// The capacity test's UDP service: served only when asked for (0: any free port), and then
// advertised as capacity.port. The limits beyond the advertised capacity_max_* ones.
struct CapacityServiceSettings {
  std::optional<uint16_t> listen;
  uint32_t max_stream_ms = 30000;  // longest stream served (total packets / packets per second)
  uint32_t max_streams = 32;       // streams served at once
  uint32_t max_streams_per_source = 8;  // of those, to one address
  // Tickets held at once (the oldest goes to make room) and, of those, for one address (an
  // InfoRequest beyond it gets no answer until one of them expires).
  uint32_t max_tickets = 65536;
  uint32_t max_tickets_per_source = 256;
};

// The route test's server-side trace (testserver/route/route_service.h).
struct RouteTraceSettings {
  // Prefixes ("10.77.0.0/16", "127.0.0.1") the server traces to besides the address of the
  // client that asks; empty: only that address.
  std::vector<std::string> allow;
  bool scramble = true;  // answers as scrambled octet streams; false: plain text
  int max_traces = 4;    // traces running at once
  int max_hops = 30;     // the highest TTL a trace tries
};

// The private listener for operators: /metrics, /healthz, /readyz and /inspect (what the store
// holds: client addresses, cookies, whole reports).
struct AdminSettings {
  // The port to listen on: none, no admin listener (in-process servers of tests, unless they
  // ask for one); 0, any free port.
  std::optional<uint16_t> listen;
  std::string address = "127.0.0.1";
  // The bearer token every request must carry ("Authorization: Bearer <token>"). Required when
  // the address is not a loopback address; checked whenever it is set.
  std::string token;
};

// Receives one finished log line (no line end). Called from connection threads at once;
// the callee serialises.
using LogSink = std::function<void(std::string_view line)>;

struct ServerSettings {
  // The TCP listeners' address: IPv4, or IPv6 ("::" takes IPv4 clients too). The UDP services
  // listen on its IPv4 side (listen_address.h).
  std::string address = "127.0.0.1";
  uint16_t port = 8080;  // 0: an ephemeral port

  // Configuration answer.
  std::string server_version = "1.0";
  std::string plugins = "capacity,speed,voip,sip,firewall,route,act,ping,error";
  uint64_t xfer = 200000000;   // bytes one speed transfer may move; 0: no limit but time
  bool advertise_xfer = true;  // false leaves "pkz.xfer" out (a test of the agent's handling)
  uint32_t capacity_max_bandwidth = 12500000;  // bytes per second
  uint32_t capacity_max_pps = 10000;
  uint32_t capacity_max_transfer = 100000000;  // bytes per stream
  uint32_t voip_max_pps = 10000;
  ServicePorts ports;
  SpeedSettings speed;
  FirewallSettings firewall;
  RouteTraceSettings route;
  VoipSettings voip;
  CapacityServiceSettings capacity;

  std::string password = "plimsek";  // the test password; at most 40 characters
  bool tcp_stats = false;            // advertise TCP statistics ("acmver=") to the speed test
  uint32_t acm_version = 1;          // the version advertised when tcp_stats is on
  TicketSettings ticket;

  std::string files_dir;  // served under /plimsek/; empty: no files
  // The provider's test page, served at "/" ("/" itself is its index.html); empty: "/"
  // redirects to /plimsek/ instead.
  std::string web_dir;
  // The update paths (/appupdates/<app>/<platform>/version.txt and .../application), served
  // from this directory laid out the same way; empty: no updates offered. For tests of the
  // agent: the application answer ends after appupdates_cut_after bytes (0: whole).
  std::string appupdates_dir;
  uint64_t appupdates_cut_after = 0;
  // The report store: a SQLite file, ":memory:", or a postgresql:// URI that a fleet shares
  // (testserver/store/store_location.h).
  std::string database = ":memory:";
  std::string server_name;            // written into every stored row; empty: the host's name
  uint32_t store_retention_days = 0;  // stored rows older than this go; 0 keeps everything
  uint32_t store_retry_ms = 5000;     // how long a post waits for a database that is away
  bool redact_client_ip = false;      // store client addresses cut to their /24 or /48

  AdminSettings admin;
  // After SIGTERM: how long running tests may go on before the server stops anyway.
  uint32_t drain_seconds = 60;
  std::string log_file;  // request log lines go here (reopened on SIGHUP); empty: standard error
  // Filled in by the Server for its services: who watches what runs (metrics, draining).
  ServiceEvents* events = nullptr;

  HttpLimits limits;
  LogSink log;         // request lines; null writes them to standard error
  bool quiet = false;  // no request lines at all
};

inline constexpr size_t kMaxPasswordLength = 40;
// An hour: far beyond any speed test, and small enough that twice it fits every clock here.
inline constexpr uint32_t kMaxTestLengthMs = 3600000;

// Empty when the settings can be used, else the first problem in words.
std::string ValidateSettings(const ServerSettings& settings);

}  // namespace zorvi::testserver
