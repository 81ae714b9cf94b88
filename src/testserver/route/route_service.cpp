/*
 * Serves the route test's trace. Trace reads the query numbers and checks their bounds, resolves
 * url to an IPv4 destination, and refuses any destination that is neither the client's own address
 * nor inside an allowed prefix. It caps concurrent traces with running_ and opens an ICMP echo
 * service. It then takes the connection's socket from the exchange, writes the head itself, and
 * streams a dnstime line followed by percent and route lines for each snapshot, scrambled or
 * plain, while IcmpTrace runs. The allowed prefixes are parsed once, in the constructor.
 */
#include "testserver/route/route_service.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "base/decimal.h"
#include "testserver/common/socket_util.h"
#include "testserver/route/icmp_trace.h"
#include "testserver/route/trace_scrambler.h"

namespace zorvi::testserver {
namespace {

// Each write of the head or of a line may block this long before the client counts as gone.
constexpr int kSendTimeoutMs = 10000;

// The raw value of key in a query ("a=1&b=2"); nothing when absent.
std::optional<std::string_view> Query(std::string_view query, std::string_view key) {
  // Items are taken from the front one at a time and the first item whose name equals key wins:
  // with "a=1&b=2" and key "b" the loop drops "a=1" and returns "2". An item "b" without '=' never
  // matches, while "b=" gives an empty value.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// A number of the query within [0, highest]; absent or empty: fallback. Nothing when refused.
std::optional<int> Number(std::string_view query, std::string_view key, int fallback, int lowest,
                          int highest) {
  const std::optional<std::string_view> text = Query(query, key);
  // An empty value such as "pt=" counts as absent, so it takes the fallback instead of failing the
  // parse.
  if (!text || text->empty()) return fallback;
  return ParseDecimalIn<int>(*text, lowest, highest, kDigitsOnly);
}

void Answer(HttpExchange& exchange, int status, const std::string& text) {
  exchange.Send(SerializeStreamHead(status, "text/plain", text.size(), {}, false) + text);
  exchange.Record(status, text.size(), text.substr(0, text.find('\n')));
}

// Host-order IPv4 address of a name or dotted address, and how long finding it took.
std::optional<uint32_t> Resolve(std::string_view url, int* ms) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<uint32_t> address = ParseDottedQuad(url);
  // A dotted address needs no lookup. Other text of 1 to 255 characters goes to the resolver,
  // which is asked for IPv4 answers only, and the first answer is used.
  if (!address && !url.empty() && url.size() < 256) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const std::string name(url);
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
      address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
      freeaddrinfo(found);
    }
  }
  *ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
  return address;
}

uint32_t LocalAddress(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // Answers 0 when the socket's own address cannot be read, or when it is neither IPv4 nor
  // IPv4-mapped IPv6.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr);
  }
  // An IPv4 client of a dual-stack listener reached this server's IPv4 address.
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
  if (local.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return 0;
  uint32_t v4 = 0;
  // The last four bytes of a mapped address ::ffff:a.b.c.d are the IPv4 address in network order.
  std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, 4);
  return ntohl(v4);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // With a zero timeout this only checks and never waits: it is true when data, end of stream or
  // an error is pending.
  return poll(&p, 1, 0) > 0;
}

}  // namespace

RouteService::RouteService(const ServerSettings& settings) : settings_(settings) {
  // A prefix list that does not parse leaves its reason in error_, which the server checks before
  // adding routes.
  allowed_ = ParsePrefixes(settings_.route.allow, &error_);
}

void RouteService::AddRoutes(Router* router) {
  router->AddStream(std::string(kRouteTracePath), kGet,
                    [this](const HttpRequest& r, HttpExchange& e) { Trace(r, e); });
}

void RouteService::Trace(const HttpRequest& request, HttpExchange& exchange) {
  const std::string_view q = request.query;
  // Every bound is enforced here, before anything is resolved or sent: pph=31 exceeds
  // kTraceMaxProbesPerHop and gets 400, while an absent pph becomes 4.
  const std::optional<int> pph = Number(q, "pph", 4, 0, kTraceMaxProbesPerHop);
  const std::optional<int> pt = Number(q, "pt", 2000, 0, kTraceMaxProbeWaitMs);
  const std::optional<int> nt = Number(q, "nt", 0, 0, kTraceMaxNodeTimeoutMs);
  const std::optional<int> nhr = Number(q, "nhr", 4, 0, kTraceMaxNullHops);
  const std::optional<int> nh = Number(q, "nh", 0, 0, 255);
  if (!pph || !pt || !nt || !nhr || !nh) return Answer(exchange, 400, "bad trace parameter\n");
  const std::string url(Query(q, "url").value_or(""));
  int dns_ms = 0;
  const std::optional<uint32_t> destination = Resolve(url, &dns_ms);
  if (!destination || *destination == 0) return Answer(exchange, 400, "no address to trace\n");
  const std::optional<uint32_t> peer = ParseDottedQuad(request.peer_address);
  // The client may always trace back to itself; any other destination has to fall inside one of
  // the allowed prefixes.
  bool allowed = peer && *peer == *destination;
  for (const Ipv4Prefix& p : allowed_) allowed = allowed || InPrefix(*destination, p);
  if (!allowed) return Answer(exchange, 403, "tracing to this address is not allowed\n");

  // The guard is built before the increment and decrements whenever it goes out of scope, so every
  // return below, the 503 for too many traces included, gives its slot back.
  struct Running {
    std::atomic<int>& count;
    ~Running() { --count; }
  } running{running_};
  // With max_traces 2, a third concurrent request sees 3 > 2 and is refused.
  if (++running_ > settings_.route.max_traces) return Answer(exchange, 503, "too many traces\n");
  std::string why;
  std::unique_ptr<platform::IcmpEcho> icmp = platform::OpenIcmpEcho(&why);
  if (icmp == nullptr) return Answer(exchange, 503, "no ICMP socket: " + why + "\n");

  const bool scramble = settings_.route.scramble;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
  head += scramble ? "application/octet-stream" : "text/plain";
  head += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // A HEAD request learns the content type without starting a trace.
  if (request.head.method == "HEAD") {
    exchange.Send(head);
    exchange.Record(200, 0);
    return;
  }
  const RunningTest tracing(settings_.events, TestKind::kRoute);
  std::string buffered;
  // From here the handler owns the socket and writes raw bytes; the exchange's HTTP framing is no
  // longer used, hence the hand-written head ending in Connection: close.
  const int fd = exchange.TakeOver(&buffered);
  const int stop_fd = exchange.stop_fd();
  const uint32_t from = LocalAddress(fd);
  TraceScrambler scrambler;
  uint64_t bytes = 0;
  bool gone = !SendAll(fd, head, stop_fd, kSendTimeoutMs);
  // After the first failed write every later line is dropped, and bytes counts only what actually
  // went out, which is twice the text length when scrambled.
  const auto send = [&](const std::string& text) {
    if (gone) return;
    const std::string out = scramble ? scrambler.Scramble(text) : text;
    gone = !SendAll(fd, out, stop_fd, kSendTimeoutMs);
    if (!gone) bytes += out.size();
  };
  send("dnstime=" + std::to_string(dns_ms) + "\n");

  TracePlan plan;
  plan.destination = *destination;
  plan.probes_per_hop = *pph > 0 ? *pph : 4;
  // pt=500 with nt=400 waits 400 ms per probe; nt=0 leaves pt as it is.
  plan.probe_wait_ms = *nt > 0 ? std::min(*pt, *nt) : *pt;
  plan.null_hops = *nhr > 0 ? *nhr : 4;
  // The client's hop limit can lower the configured maximum but never raise it: nh=10 with
  // max_hops 6 gives 6.
  plan.max_hops = *nh > 0 ? std::min(*nh, settings_.route.max_hops) : settings_.route.max_hops;
  IcmpTrace trace(*icmp, plan);
  const bool finished = trace.Run(
      // A client that went away, or closed its side, ends the trace; so does the server's stop.
      [&] { return gone || Readable(stop_fd) || Readable(fd); },
      [&](const TraceSnapshot& s) {
        send("percent=" + std::to_string(s.percent) + "\n");
        send(RouteLine(s, *destination, url, from));
      });
  // The eof line is written only when the trace ran to its end, not when the stop predicate cut it
  // short.
  if (finished) send("eof\n");
  exchange.Record(200, bytes);
}

}  // namespace zorvi::testserver
