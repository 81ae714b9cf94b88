/*
 * Turns argv and an optional configuration file into ServerSettings and an exit decision.
 * ParseCommandLine builds a CLI11 app, and AddOptions binds each option either straight to its
 * setting or to an OptionTexts field. app.parse fills them, and FinishSettings then reads the
 * texts, combines options and runs the settings checks. Every failure comes back as an exit code
 * with the text to print, not printed or thrown, and run is set only when the parse and the checks
 * have both passed.
 */
#include "testserver/command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/decimal.h"
#include "platform/service_unit.h"
#include "testserver/common/listen_address.h"
#include "testserver/store/store_location.h"
#include "testserver/voip_options.h"

namespace zorvi::testserver {
namespace {

// Upper bound for the 32-bit limits below: INT_MAX, not the full uint32_t range.
constexpr uint32_t kMax32 = static_cast<uint32_t>(INT_MAX);

// Printed after the --help text by app.footer.
constexpr char kFooter[] =
    "SIGTERM drains: the server turns unready, refuses new tickets and stops once the running\n"
    "tests are done (at most --drain-seconds); a second SIGTERM, or SIGINT, stops it at once.\n"
    "SIGHUP reopens --log-file.\n"
    "Exit status: 0 after a stop by SIGINT or SIGTERM (and for --help, --version), 1 when the\n"
    "server cannot start (a port in use, say), 2 for a bad command line or configuration file\n"
    "(an unknown key in it, say).";

CLI::Option* AddPort(CLI::App& app, const std::string& name, uint16_t* port,
                     const std::string& what) {
  // Every port option takes 0 to 65535, says in its help that 0 means not offered, and shows the
  // field's current value as its default.
  return app.add_option(name, *port, what + " (0: not offered)")
      ->check(CLI::Range(0, 65535))
      ->default_val(*port);
}

// "LOW-HIGH" (or one port) into the firewall settings' range.
bool ParseFirewallPorts(const std::string& text, FirewallSettings* firewall) {
  // Without a dash, substr(0, npos) takes the whole text and high repeats it, so "5000" gives
  // 5000-5000, while "2000-3000" gives 2000 and 3000.
  const size_t dash = text.find('-');
  const std::string low = text.substr(0, dash);
  const std::string high = dash == std::string::npos ? low : text.substr(dash + 1);
  const auto lowest = ParseDecimalIn<uint16_t>(low, 1, 65535, kDigitsOnly);
  const auto highest = ParseDecimalIn<uint16_t>(high, 1, 65535, kDigitsOnly);
  // Both ends must be digits only, within 1 to 65535, and low must not exceed high, so "3000-2000"
  // and "0-10" fail; on failure the firewall settings keep their values.
  if (!lowest || !highest || *lowest > *highest) return false;
  firewall->lowest_port = *lowest;
  firewall->highest_port = *highest;
  return true;
}

// The test page the package installs beside the program (<prefix>/share/plimsek-server/web
// for <prefix>/bin/plimsek-server), else the one of the source tree this server was built
// from: an installed server and one started from a build directory serve it without being told.
std::string DefaultWebDir() {
  // Tried in order: the share directory beside the program's bin directory, then the build-time
  // source path. The first one holding a readable index.html wins; otherwise the empty string
  // means no test page.
  std::vector<std::string> candidates;
  const std::string program = platform::ExecutablePath();
  const size_t slash = program.rfind('/');
  if (slash != std::string::npos) {
    candidates.push_back(program.substr(0, slash) + "/../share/plimsek-server/web");
  }
#ifdef ZORVI_WEB_DIR
  candidates.emplace_back(ZORVI_WEB_DIR);
#endif
  for (const std::string& dir : candidates) {
    if (access((dir + "/index.html").c_str(), R_OK) == 0) return dir;
  }
  return "";
}

// Options whose text is read after the parse.
struct OptionTexts {
  // Set by --no-web and applied after the parse, so it clears web_dir whatever --web gave.
  bool no_web = false;
  // Hexadecimal text, parsed and checked in FinishSettings; the default "1" parses to 1.
  std::string acm_version = "1";
  std::string firewall_ports;
  bool omit_xfer = false;
  std::string store;
  // Default admin listener: loopback with port 0.
  std::string admin_address = "127.0.0.1:0";
  std::string admin_token_file;
  // Raw --address text, which FinishSettings turns into the host through ListenHost.
  std::string address;
};

// Every option, each bound to its setting or, where the text needs more reading than CLI11
// does, to `texts`.
void AddOptions(CLI::App& app, ServerSettings& s, OptionTexts* texts) {
  // limits aliases s.limits, so the HTTP limit options at the end bind into it.
  HttpLimits& limits = s.limits;
  // Seeded from the settings so the help shows the current address and an unset option keeps it.
  texts->address = s.address;
  app.add_option("-a,--address", texts->address,
                 "Address to listen on: IPv4, or IPv6 ([::] takes IPv4 clients too; the UDP "
                 "services use its IPv4 side)")
      ->capture_default_str();
  app.add_option("-p,--port", s.port, "HTTP port; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--files", s.files_dir, "Directory served under /plimsek/ (none by default)")
      ->check(CLI::ExistingDirectory);
  // Computed before the option is added so it becomes the default; --web replaces it, and --no-web
  // clears it later.
  s.web_dir = DefaultWebDir();
  app.add_option("--web", s.web_dir,
                 "Directory of the test page, served at / (default: the source tree's web/ "
                 "when it is there)")
      ->check(CLI::ExistingDirectory);
  app.add_flag("--no-web", texts->no_web, "Serve no test page: / redirects to /plimsek/");
  app.add_option("--appupdates", s.appupdates_dir,
                 "Directory served under /appupdates/ as <app>/<platform>/version.txt and "
                 ".../application (none by default)")
      ->check(CLI::ExistingDirectory);
  const std::string kStore = "Report store";
  app.add_option("--db", s.database,
                 "SQLite file for reports and log uploads; :memory: keeps them until exit")
      ->capture_default_str()
      ->group(kStore);
  // Bound to a text, not to s.database, so FinishSettings can tell a --store from a --db and
  // refuse both together.
  app.add_option("--store", texts->store,
                 "The report store: a SQLite path, sqlite:PATH, :memory:, or postgresql://... "
                 "(a database the servers of a fleet share; ids unique across them)")
      ->group(kStore);
  app.add_option("--server-name", s.server_name,
                 "Name written into every stored row (default: the host name)")
      ->group(kStore);
  app.add_option("--retention-days", s.store_retention_days,
                 "Delete stored reports and log uploads older than this many days (0: keep)")
      ->check(CLI::Range(uint32_t{0}, uint32_t{36500}))
      ->capture_default_str()
      ->group(kStore);
  app.add_option("--store-retry-ms", s.store_retry_ms,
                 "How long a post waits for a store that is away before it is refused")
      ->check(CLI::Range(uint32_t{0}, uint32_t{120000}))
      ->capture_default_str()
      ->group(kStore);
  app.add_flag("--redact-client-ip", s.redact_client_ip,
               "Store client addresses cut to their /24 (IPv4) or /48 (IPv6)")
      ->group(kStore);

  const std::string kOperation = "Operation";
  app.add_option("--admin-address", texts->admin_address,
                 "HOST:PORT of the admin listener (/metrics, /healthz, /readyz, /inspect); "
                 "[::]:PORT for IPv6; port 0 picks a free one")
      ->capture_default_str()
      ->group(kOperation);
  app.add_option("--admin-token", s.admin.token,
                 "Bearer token the admin listener asks for (required off loopback)")
      ->group(kOperation);
  // Only the file's existence is checked here; FinishSettings reads its first line.
  app.add_option("--admin-token-file", texts->admin_token_file,
                 "File holding the admin token (its first line), kept out of the process list")
      ->check(CLI::ExistingFile)
      ->group(kOperation);
  app.add_option("--drain-seconds", s.drain_seconds,
                 "After SIGTERM, how long running tests may go on before the server stops")
      ->check(CLI::Range(uint32_t{0}, uint32_t{86400}))
      ->capture_default_str()
      ->group(kOperation);
  app.add_option("--log-file", s.log_file,
                 "Append the request log to this file (reopened on SIGHUP) instead of standard "
                 "error")
      ->group(kOperation);

  app.add_option("--server-version", s.server_version,
                 "Version the configuration answer advertises (1, 1.2 or 1.2b)")
      ->capture_default_str();
  app.add_option("--plugins", s.plugins, "Comma-separated plugin list to advertise")
      ->capture_default_str();
  app.add_option("--xfer", s.xfer,
                 "Bytes one speed session may move (0: no limit but time, announced as 2^40)")
      ->check(CLI::Range(uint64_t{0}, static_cast<uint64_t>(INT64_MAX)))
      ->capture_default_str();
  app.add_option("--capacity-max-bandwidth", s.capacity_max_bandwidth,
                 "Capacity limit, bytes per second")
      ->check(CLI::Range(uint32_t{0}, kMax32))
      ->capture_default_str();
  app.add_option("--capacity-max-pps", s.capacity_max_pps, "Capacity limit, packets per second")
      ->check(CLI::Range(uint32_t{0}, kMax32))
      ->capture_default_str();
  app.add_option("--capacity-max-transfer", s.capacity_max_transfer,
                 "Capacity limit, bytes per stream")
      ->check(CLI::Range(uint32_t{0}, kMax32))
      ->capture_default_str();
  // At least 1 ms and at most kMaxTestLengthMs, as for --max-test-ms and --firewall-max-open-ms.
  app.add_option("--capacity-max-stream-ms", s.capacity.max_stream_ms,
                 "Longest capacity stream served (packets / rate)")
      ->check(CLI::Range(uint32_t{1}, kMaxTestLengthMs))
      ->capture_default_str();
  app.add_option("--capacity-max-streams", s.capacity.max_streams,
                 "Capacity streams served at once")
      ->check(CLI::Range(uint32_t{1}, uint32_t{10000}))
      ->capture_default_str();
  app.add_option("--voip-max-pps", s.voip_max_pps, "VoIP limit, packets per second")
      ->check(CLI::Range(uint32_t{0}, kMax32))
      ->capture_default_str();
  // Each port is kept in s.ports; FinishSettings copies the nonzero download, upload and capacity
  // ports into the listen fields of those services.
  AddPort(app, "--download-port", &s.ports.download,
          "Speed download port to listen on and advertise");
  AddPort(app, "--upload-port", &s.ports.upload, "Speed upload port to listen on and advertise");
  AddPort(app, "--capacity-port", &s.ports.capacity,
          "Capacity UDP port to listen on and advertise");
  AddPort(app, "--voip-port", &s.ports.voip, "VoIP download port to listen on and advertise");
  AddPort(app, "--voip-upload-port", &s.ports.voip_upload,
          "VoIP upload port to listen on and advertise");
  AddPort(app, "--sip-port", &s.ports.sip, "SIP port (UDP and TCP) to listen on and advertise");
  AddVoipOptions(app, &s);
  AddPort(app, "--video-port", &s.ports.video, "Video port to advertise");

  app.add_option("--password", s.password, "Test password (up to 40 characters)")
      ->capture_default_str();
  app.add_flag("--tcp-stats", s.tcp_stats,
               "Advertise TCP statistics (acmver=) and send them after each speed transfer");
  app.add_option("--acm-version", texts->acm_version,
                 "Hexadecimal version advertised with --tcp-stats")
      ->capture_default_str();
  app.add_option("--ticket-delay", s.ticket.delay_ms, "Milliseconds a ticket makes a test wait")
      ->check(CLI::Range(uint32_t{0}, kMax32))
      ->capture_default_str();
  app.add_flag("--ticket-refuse", s.ticket.refuse, "Refuse every ticket (answer MAX)");

  app.add_option("--rate-limit", s.speed.rate_limit_bps,
                 "Pace speed downloads (socket and HTTP) to this many bits per second (0: unpaced)")
      ->capture_default_str();
  app.add_option("--max-test-ms", s.speed.max_test_ms,
                 "Longest speed test served; a transfer ends by itself at twice this")
      ->check(CLI::Range(uint32_t{1}, kMaxTestLengthMs))
      ->capture_default_str();
  app.add_option("--max-uploads", s.speed.max_uploads, "HTTP speed uploads held at once")
      ->check(CLI::Range(size_t{1}, size_t{100000}))
      ->capture_default_str();

  // Text read by ParseFirewallPorts after the parse; left empty, the firewall range is not
  // touched.
  app.add_option("--firewall-ports", texts->firewall_ports,
                 "Ports the firewall test may have opened, LOW-HIGH (default 1-65535; ports "
                 "below 1024 only when the server holds CAP_NET_BIND_SERVICE)");
  app.add_option("--firewall-max-open", s.firewall.max_open,
                 "Firewall test ports one client may have open at once (TCP and UDP counted "
                 "apart)")
      ->check(CLI::Range(size_t{1}, size_t{100000}))
      ->capture_default_str();
  app.add_option("--firewall-max-open-ms", s.firewall.max_open_ms,
                 "Longest a firewall test port stays open, whatever the request asks")
      ->check(CLI::Range(uint32_t{1}, kMaxTestLengthMs))
      ->capture_default_str();

  const std::string kRoute = "Route test (server-side trace)";
  app.add_option("--route-allow", s.route.allow,
                 "Addresses or prefixes (a.b.c.d/n) traced to besides the asking client's own")
      ->group(kRoute);
  // A flag with a callback: when given it clears route.scramble, and when absent scramble keeps
  // its default.
  app.add_flag(
         "--route-plain", [&s](int64_t) { s.route.scramble = false; },
         "Send trace answers as plain text instead of scrambled octet streams")
      ->group(kRoute);
  app.add_option("--route-max-traces", s.route.max_traces, "Traces running at once")
      ->check(CLI::Range(0, 64))
      ->capture_default_str()
      ->group(kRoute);
  app.add_option("--route-max-hops", s.route.max_hops, "Highest TTL a trace tries")
      ->check(CLI::Range(1, 255))
      ->capture_default_str()
      ->group(kRoute);

  const std::string kTesting = "Testing the agent (provoke its failure paths)";
  app.add_flag("--firewall-skip-late", s.firewall.skip_late_datagram,
               "Never send the late datagram of the firewall test's time-out check")
      ->group(kTesting);
  app.add_flag("--bad-upload-report", s.speed.bad_upload_report,
               "Upload reports claim 2^20 samples and carry none")
      ->group(kTesting);
  app.add_option("--close-after", s.speed.close_after_bytes,
                 "Close each speed data connection after moving this many bytes (0: never)")
      ->group(kTesting)
      ->capture_default_str();
  app.add_option("--appupdates-cut-after", s.appupdates_cut_after,
                 "End each application download after this many bytes (0: whole)")
      ->group(kTesting)
      ->capture_default_str();
  app.add_flag("--omit-xfer", texts->omit_xfer, "Leave pkz.xfer out of the configuration answer")
      ->group(kTesting);

  app.add_option("--max-connections", limits.max_connections, "Connections served at once")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  // A request body of up to 1 GiB (1 << 30 bytes).
  app.add_option("--max-body", limits.max_body, "Largest request body in bytes")
      ->check(CLI::Range(uint64_t{0}, uint64_t{1} << 30))
      ->capture_default_str();
  app.add_option("--header-timeout-ms", limits.header_timeout_ms,
                 "Time a client has to send a whole request head")
      ->check(CLI::Range(1, INT_MAX))
      ->capture_default_str();
  app.add_option("--idle-timeout-ms", limits.idle_timeout_ms,
                 "Time a kept-alive connection may wait for its next request")
      ->check(CLI::Range(1, INT_MAX))
      ->capture_default_str();
  app.add_option("--body-timeout-ms", limits.body_timeout_ms,
                 "Longest silence allowed inside a request body")
      ->check(CLI::Range(1, INT_MAX))
      ->capture_default_str();
  app.add_flag("-q,--quiet", s.quiet, "No request log lines on standard error");
}

// The settings that come from more than one option or need more checks than CLI11's; empty when
// they can be used, else what is wrong.
std::string FinishSettings(const OptionTexts& texts, ServerSettings& s) {
  // Applied first, so --no-web wins over --web and over the default found by DefaultWebDir.
  if (texts.no_web) s.web_dir.clear();
  const std::optional<std::string> host = ListenHost(texts.address);
  // Returns at the first problem; settings already changed stay changed, but the caller then does
  // not run the server.
  if (!host) return "--address: not an IPv4 or IPv6 address: " + texts.address;
  s.address = *host;
  if (!texts.store.empty()) {
    // --db counts as given only when it differs from the default database. With --store as well,
    // that is an error; otherwise --store's text becomes the database.
    if (s.database != ServerSettings().database) return "--store and --db name the store twice";
    s.database = texts.store;
  }
  StoreLocation location;
  std::string problem;
  // The location is parsed here only to check it; location itself is not kept.
  if (!ParseStoreLocation(s.database, &location, &problem)) return "--store: " + problem;
  std::string admin_host;
  uint16_t admin_port = 0;
  // HOST:PORT or [IPv6]:PORT, split into the admin listener's address and port.
  if (!ParseHostPort(texts.admin_address, &admin_host, &admin_port)) {
    return "--admin-address: expected HOST:PORT or [IPv6]:PORT: " + texts.admin_address;
  }
  s.admin.address = admin_host;
  s.admin.listen = admin_port;
  if (!texts.admin_token_file.empty()) {
    if (!s.admin.token.empty()) return "--admin-token and --admin-token-file give the token twice";
    // Only the first line is the token. A file that cannot be read leaves line empty and so gives
    // the same no-token error.
    std::string line;
    std::ifstream file(texts.admin_token_file);
    std::getline(file, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Trailing carriage returns and spaces are stripped first, so a file holding only a newline or
    // spaces counts as empty.
    if (line.empty()) return "--admin-token-file: no token in " + texts.admin_token_file;
    s.admin.token = line;
  }

  size_t used = 0;
  unsigned long acm = 0;
  // std::stoul throws on text without hex digits or out of range; used = 0 then marks the failure.
  try {
    acm = std::stoul(texts.acm_version, &used, 16);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole text must be hex digits, nonzero and within 32 bits: "1a" gives 26, "1a!" stops
  // after 2 of its 3 characters and fails, and "0" fails.
  if (used == 0 || used != texts.acm_version.size() || acm == 0 || acm > 0xFFFFFFFFul) {
    return "--acm-version: not a non-zero hexadecimal number: " + texts.acm_version;
  }
  s.acm_version = static_cast<uint32_t>(acm);
  // Parsed only when given, so the default range stays otherwise.
  if (!texts.firewall_ports.empty() && !ParseFirewallPorts(texts.firewall_ports, &s.firewall)) {
    return "--firewall-ports: expected LOW-HIGH within 1-65535: " + texts.firewall_ports;
  }
  s.advertise_xfer = !texts.omit_xfer;
  // A port of 0 leaves its service's listen setting as it was; a nonzero one makes the service
  // listen on the advertised port.
  if (s.ports.download != 0) s.speed.download_listen = s.ports.download;
  if (s.ports.upload != 0) s.speed.upload_listen = s.ports.upload;
  ApplyVoipPorts(&s);
  if (s.ports.capacity != 0) s.capacity.listen = s.ports.capacity;

  // Whole-settings checks run last, after every option is in place. The VoIP check runs only when
  // the others pass, so the first problem found is the one returned.
  problem = ValidateSettings(s);
  if (problem.empty()) problem = CheckVoipSettings(s.voip);
  return problem;
}

}  // namespace

// Parses into a CommandLine without printing or exiting: out_text and err_text hold what to print
// and exit_code the status, and the settings are ready to use only when run is true.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  CLI::App app(
      "plimsek-server: the reference test server for Zorvi agents. Answers the agent's HTTP\n"
      "requests (configuration, password, capabilities, ticket, reports, log uploads) and\n"
      "serves files under /plimsek/. Listens on 127.0.0.1 unless told otherwise.",
      "plimsek-server");
  // Widens the option column of the help text to 34 characters.
  app.get_formatter()->column_width(34);
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("plimsek-server ") + ZORVI_VERSION,
                       "Print the version and exit");
  // Every option is also a key of the configuration file ("port = 8080", "tcp-stats = true");
  // a key the server does not know is an error, not something to skip in silence.
  app.set_config("--config", "",
                 "Read options from this file (key = value, the long option names)");
  // With extras disallowed, a key in the file that matches no option makes parse throw
  // CLI::ConfigError, which is caught below.
  app.allow_config_extras(false);
  OptionTexts texts;
  AddOptions(app, result.settings, &texts);

  std::ostringstream out;
  std::ostringstream err;
  // CLI::ConfigError derives from CLI::ParseError, so its handler must come first or the generic
  // one would take it.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ConfigError& e) {
    // CLI11 words it "INI was not able to parse <key>"; say which file and which key.
    std::string what = e.what();
    // rfind(prefix, 0) == 0 tests whether what starts with the prefix; other configuration errors
    // keep CLI11's wording.
    const std::string kPrefix = "INI was not able to parse ";
    if (what.rfind(kPrefix, 0) == 0) {
      std::string key = what.substr(kPrefix.size());
      // A [section] line comes as its name with ".++" (its start) or ".--" (its end).
      const bool section = key.size() > 3 && (key.ends_with(".++") || key.ends_with(".--"));
      what = section ? "unknown section: " + key.substr(0, key.size() - 3) : "unknown key: " + key;
    }
    result.exit_code = kExitUsage;
    // The file name comes from the value of the --config option.
    result.err_text = "plimsek-server: configuration file " +
                      app.get_config_ptr()->as<std::string>() + ": " + what + "\n";
    return result;
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; every other parse error is a usage error (CLI11's own codes
    // would tell a script nothing more).
    result.exit_code = app.exit(e, out, err) == 0 ? kExitOk : kExitUsage;
    result.out_text = out.str();
    result.err_text = err.str();
    return result;
  }
  // Settings are finished only after a successful parse, so FinishSettings always sees the parsed
  // texts.
  if (std::string problem = FinishSettings(texts, result.settings); !problem.empty()) {
    result.exit_code = kExitUsage;
    result.err_text = problem + "\nRun with --help for more information.\n";
    return result;
  }
  result.run = true;
  return result;
}

}  // namespace zorvi::testserver
