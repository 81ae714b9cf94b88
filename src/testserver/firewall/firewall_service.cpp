/*
 * Opens TCP or UDP ports on request and answers the probes that reach them, closing each port once
 * no client holds it. Open parses the query, checks limits under mutex_, binds without the lock
 * and then enters the port into open_ with one deadline per holding client. An arriving TCP
 * connection or UDP probe shortens its sender's deadline through Answered, and a UDP probe may
 * queue a late copy in late_. The cleaner thread sleeps on wake_ until the nearest deadline, sends
 * due copies and destroys ports left without holders. Stop ends it and closes the rest.
 */
#include "testserver/firewall/firewall_service.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include "base/decimal.h"

namespace zorvi::testserver {
namespace {

// The cleaner waits at most this long, one second, between checks, even when nothing is due.
constexpr int64_t kIdleWaitUs = 1000000;
// A UDP datagram counts as a probe only if it starts with these bytes.
constexpr std::string_view kProbePrefix = "test";
constexpr int kCapNetBindService = 10;
constexpr uint16_t kFirstUnprivilegedPort = 1024;

// The lowest port this process may bind: 1 with CAP_NET_BIND_SERVICE in its effective set,
// else the system's first unprivileged port (net.ipv4.ip_unprivileged_port_start).
uint16_t LowestBindablePort() {
  // CapEff is a hexadecimal mask of effective capabilities, read from just after the seven
  // characters of "CapEff:". A value of 0000000000000400 has bit 10 set and gives 1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    if ((caps >> kCapNetBindService & 1) != 0) return 1;
  }
  // Without the capability, the kernel setting decides. An unreadable value falls back to 1024,
  // and the result is clamped to 1..65535 so that it fits the return type.
  std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int first = kFirstUnprivilegedPort;
  if (!(start >> first)) first = kFirstUnprivilegedPort;
  return static_cast<uint16_t>(std::clamp(first, 1, 65535));
}

// Every open port costs a few descriptors (a socket and a stop pipe): the soft limit is raised
// to the hard one, so that the ports the settings allow can be had.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Only the soft limit changes, and only upward.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

uint32_t HostOrderAddress(const std::string& dotted) {
  in_addr a{};
  return inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

uint32_t PeerOf(int fd) {
  uint16_t port = 0;
  return HostOrderAddress(PeerAddress(fd, &port));
}

// The raw value of key in a query ("a=1&b=2"); empty when absent.
std::optional<std::string_view> QueryItem(std::string_view query, std::string_view key) {
  // The first item named exactly key wins. "port=" yields an empty value, while a bare "port" or
  // "ports=1" does not match.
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

HttpResponse Answer(int status, std::string body) {
  HttpResponse r = HttpResponse::Text(status, std::move(body));
  r.headers.emplace_back("Cache-Control", "no-store");
  // A refusal is answered 200 with its reason in the body; the log line names it too.
  if (r.body.starts_with("error=")) {
    // log_note keeps the reason without "error=" and without trailing newlines, so "error=bad
    // request\n" gives "bad request".
    r.log_note = r.body.substr(6);
    while (!r.log_note.empty() && r.log_note.back() == '\n') r.log_note.pop_back();
  }
  return r;
}

// Folds case in ASCII only, and only in text. lower must already be lowercase, so "TCP" and "Tcp"
// both match "tcp".
bool SameLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Compares address and port as stored, in network byte order.
bool SameSender(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// lowest_bindable_ is read once. The cleaner thread starts last, after every member is set up.
FirewallService::FirewallService(const ServerSettings& settings)
    : settings_(settings), lowest_bindable_(LowestBindablePort()) {
  RaiseDescriptorLimit();
  cleaner_ = std::thread([this] { CleanUp(); });
}

FirewallService::~FirewallService() {
  Stop();
}

void FirewallService::AddRoutes(Router* router) {
  router->Add(std::string(kOpenPortPath), kGet,
              [this](const HttpRequest& request) { return Open(request); });
}

// The order matters. stopping_ makes the cleaner return and Open refuse. The join ensures no
// cleaner runs while open_ is emptied. The ports are then destroyed with the lock released. A
// second call finds nothing left to join or close.
void FirewallService::Stop() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (cleaner_.joinable()) cleaner_.join();
  std::map<Key, std::unique_ptr<OpenPort>> closing;
  {
    MutexLock lock(&mutex_);
    closing.swap(open_);
    late_.clear();
  }
  // Destroying a port joins its threads: outside the lock, which their handlers take.
  closing.clear();
}

size_t FirewallService::open_ports() const {
  MutexLock lock(&mutex_);
  return open_.size();
}

size_t FirewallService::ports_held_by(uint32_t client) const {
  MutexLock lock(&mutex_);
  return HeldBy(client);
}

// Counts the open ports that list client among their holders. Callers hold mutex_.
size_t FirewallService::HeldBy(uint32_t client) const {
  size_t held = 0;
  for (const auto& [key, port] : open_) held += port->holders.count(client);
  return held;
}

// An existing hold is only ever extended, to the later deadline. A new hold is refused once the
// client holds max_open ports. Caller holds mutex_.
bool FirewallService::Hold(OpenPort* port, uint32_t client, int64_t until) {
  auto it = port->holders.find(client);
  if (it != port->holders.end()) {
    it->second = std::max(it->second, until);
    return true;
  }
  if (HeldBy(client) >= settings_.firewall.max_open) return false;
  port->holders.emplace(client, until);
  return true;
}

std::optional<uint32_t> CheckProbeTimeoutMs(std::string_view bytes) {
  // The datagram must be "test,<digits>,<digits>,<ms>", with ms in 1..kMaxTestLengthMs.
  // "test,3,7,500" gives 500, while "test,3,7,0" and "test,3,x,500" give nothing.
  if (!bytes.starts_with("test,")) return std::nullopt;
  bytes.remove_prefix(5);
  for (int field = 0; field < 2; ++field) {
    const size_t comma = bytes.find(',');
    if (comma == std::string_view::npos ||
        !ParseDecimal<uint32_t>(bytes.substr(0, comma), kDigitsOnly)) {
      return std::nullopt;
    }
    bytes.remove_prefix(comma + 1);
  }
  const std::optional<uint32_t> ms =
      ParseDecimalIn<uint32_t>(bytes, 1, kMaxTestLengthMs, kDigitsOnly);
  return ms;
}

std::optional<OpenPortRequest> ReadOpenPortRequest(std::string_view query,
                                                   const FirewallSettings& f,
                                                   HttpResponse* refusal) {
  const std::optional<std::string_view> port_text = QueryItem(query, "port");
  const std::optional<std::string_view> prot = QueryItem(query, "prot");
  const std::optional<std::string_view> timeout_text = QueryItem(query, "threadtimeout");
  // Protocol names match without regard to case, and any other name makes a bad request.
  const bool tcp = prot && SameLower(*prot, "tcp");
  const bool udp = prot && SameLower(*prot, "udp");
  const std::optional<uint16_t> port =
      port_text ? ParseDecimalIn<uint16_t>(*port_text, 1, 65535, kDigitsOnly) : std::nullopt;
  const std::optional<uint32_t> timeout =
      timeout_text ? ParseDecimal<uint32_t>(*timeout_text, kDigitsOnly) : std::nullopt;
  // A missing or malformed value is answered with 400. A well-formed port outside the configured
  // range gets 200 carrying an error, like the refusals in Open.
  if (!port.has_value() || !timeout.has_value() || (!tcp && !udp)) {
    *refusal = Answer(400, "error=bad request\n");
    return std::nullopt;
  }
  OpenPortRequest r;
  r.protocol = tcp ? 0 : 1;
  r.port = port.value_or(0);
  if (r.port < f.lowest_port || r.port > f.highest_port) {
    *refusal = Answer(200, "error=port not allowed\n");
    return std::nullopt;
  }
  const uint32_t asked = timeout.value_or(0);
  // A threadtimeout of 0 means kOpenPortDefaultMs, and max_open_ms caps either value. With a cap
  // of 60000, asking for 90000 gives 60000.
  r.open_ms = std::min(asked != 0 ? asked : kOpenPortDefaultMs, f.max_open_ms);
  return r;
}

HttpResponse FirewallService::Open(const HttpRequest& request) {
  const FirewallSettings& f = settings_.firewall;
  HttpResponse refusal;
  const std::optional<OpenPortRequest> read = ReadOpenPortRequest(request.query, f, &refusal);
  if (!read) return refusal;
  const uint16_t port = read->port;
  const uint32_t open_ms = read->open_ms;
  const int protocol = read->protocol;
  if (port < lowest_bindable_) {
    // It could not be bound: say why, rather than call it in use.
    return Answer(200, "error=port not allowed: below " + std::to_string(lowest_bindable_) +
                           " needs CAP_NET_BIND_SERVICE\n");
  }
  // A peer address that is not dotted IPv4 counts as client 0.
  const uint32_t client = HostOrderAddress(request.peer_address);
  const Key key(protocol, port);
  {
    MutexLock lock(&mutex_);
    if (stopping_) return Answer(503, "error=stopping\n");
    const int64_t until = SteadyMicros() + int64_t{open_ms} * 1000;
    // A port that is already open needs only a hold, so it is answered without binding.
    if (auto it = open_.find(key); it != open_.end()) {
      if (!Hold(it->second.get(), client, until)) {
        return Answer(200, "error=too many ports open\n");
      }
      wake_.NotifyAll();
      return Answer(200, "status=ok\n");
    }
    // A new port must fit within both the client's limit and the total limit.
    if (HeldBy(client) >= f.max_open || open_.size() >= f.max_open_total) {
      return Answer(200, "error=too many ports open\n");
    }
  }
  std::string why;
  // Binding happens without the lock, so other requests can proceed meanwhile. That is why every
  // condition is checked again below.
  std::unique_ptr<OpenPort> opened = Bind(protocol, port, &why);
  if (!opened) return Answer(200, "error=" + why + "\n");
  std::unique_ptr<OpenPort> loser;
  bool held = true;
  {
    MutexLock lock(&mutex_);
    const int64_t until = SteadyMicros() + int64_t{open_ms} * 1000;
    if (auto it = open_.find(key); it != open_.end()) {
      // Another request opened the same port while this one was binding: hold that one.
      loser = std::move(opened);
      held = !stopping_ && Hold(it->second.get(), client, until);
    } else if (stopping_ || HeldBy(client) >= f.max_open || open_.size() >= f.max_open_total) {
      // Another request took the last place while this one was binding.
      loser = std::move(opened);
      held = false;
    } else {
      // The winning port starts with this client as its only holder.
      opened->holders.emplace(client, until);
      open_.emplace(key, std::move(opened));
    }
  }
  // Wakes the cleaner so that it recomputes the next deadline.
  wake_.NotifyAll();
  // Destroying a port joins its threads: outside the lock, which their handlers take.
  loser.reset();
  if (!held) return Answer(200, "error=too many ports open\n");
  return Answer(200, "status=ok\n");
}

// Called when a probe has arrived. The hold now ends kAnsweredLingerMs after the later of now and
// until_at_least. With until_at_least at 0 this can only shorten the hold, while a due late
// datagram may lengthen it past that datagram's time. An unknown port or client is ignored.
void FirewallService::Answered(const Key& key, uint32_t client, int64_t until_at_least) {
  {
    MutexLock lock(&mutex_);
    auto it = open_.find(key);
    if (it == open_.end()) return;
    auto holder = it->second->holders.find(client);
    if (holder == it->second->holders.end()) return;
    const int64_t soon =
        std::max(SteadyMicros(), until_at_least) + kAnsweredLingerMs * int64_t{1000};
    // Never longer than the client asked for; with a late datagram due, until it has gone.
    holder->second = until_at_least > 0 ? soon : std::min(holder->second, soon);
  }
  wake_.NotifyAll();
}

std::unique_ptr<FirewallService::OpenPort> FirewallService::Bind(int protocol, uint16_t port,
                                                                 std::string* why) {
  auto opened = std::make_unique<OpenPort>();
  // Each opened port carries a RunningTest of kind kFirewall for as long as the OpenPort exists.
  opened->running = RunningTest(settings_.events, TestKind::kFirewall);
  std::string error;
  if (protocol == kTcp) {
    // Every connection goes straight to `refuse`, which closes it: the client's connect has
    // completed by then, and no connection thread is needed. It answered that client's probe.
    opened->tcp = std::make_unique<TcpListener>(
        [](UniqueFd, int) {},
        [this, port](UniqueFd fd) { Answered(Key(kTcp, port), PeerOf(fd.get())); }, 0);
    // Any failure to start is answered as "port in use".
    if (!opened->tcp->Start(settings_.address, port, &error)) {
      *why = "port in use";
      return nullptr;
    }
    return opened;
  }
  opened->udp = std::make_unique<UdpEndpoint>();
  // The raw endpoint pointer in the callback belongs to the same OpenPort whose destruction joins
  // the endpoint's threads.
  const UdpEndpoint* endpoint = opened->udp.get();
  if (!opened->udp->Start(
          settings_.address, port,
          [this, port, endpoint](const Datagram& d) { OnDatagram(port, endpoint, d); }, &error)) {
    *why = "port in use";
    return nullptr;
  }
  return opened;
}

void FirewallService::OnDatagram(uint16_t port, const UdpEndpoint* endpoint, const Datagram& d) {
  // Oversized or non-probe datagrams get no echo and do not count as an answer.
  if (d.bytes.size() > kLargestProbe || !d.bytes.starts_with(kProbePrefix)) return;
  // The echo goes out at once. Only the optional late copy waits.
  endpoint->SendTo(d.bytes, d.from);
  const uint32_t client = ntohl(d.from.sin_addr.s_addr);
  const std::optional<uint32_t> check_ms = CheckProbeTimeoutMs(d.bytes);
  // Without a valid time-out field, or with skip_late_datagram set, the probe only shortens the
  // hold.
  if (!check_ms || settings_.firewall.skip_late_datagram) {
    Answered(Key(kUdp, port), client);
    return;
  }
  // The client's time-out check: its hold lasts until the late datagram has gone.
  Answered(Key(kUdp, port), client, d.arrival_us + int64_t{*check_ms} * 1000);
  LateDatagram late;
  // A datagram arriving at time T with a 500 ms check is due at T + 500000 µs. That is the same
  // time passed to Answered, so the port stays open until the copy has gone.
  late.due_us = d.arrival_us + int64_t{*check_ms} * 1000;
  late.port = port;
  late.to = d.from;
  late.bytes = std::string(d.bytes);
  {
    MutexLock lock(&mutex_);
    // One late datagram per sender and port, timed from its latest probe.
    auto same = std::find_if(late_.begin(), late_.end(), [&](const LateDatagram& l) {
      return l.port == port && SameSender(l.to, d.from);
    });
    if (same != late_.end()) {
      *same = std::move(late);
    } else {
      late_.push_back(std::move(late));
    }
  }
  wake_.NotifyAll();
}

bool FirewallService::CollectDue(int64_t now_us, std::vector<std::unique_ptr<OpenPort>>* expired,
                                 std::vector<LateSend>* sends) {
  // Runs under mutex_. Due copies are taken out of late_, and a copy whose UDP port has already
  // closed is dropped unsent.
  for (auto it = late_.begin(); it != late_.end();) {
    if (it->due_us > now_us) {
      ++it;
      continue;
    }
    if (auto port = open_.find(Key(kUdp, it->port)); port != open_.end()) {
      sends->push_back({port->second->udp.get(), it->to, std::move(it->bytes)});
    }
    it = late_.erase(it);
  }
  for (auto it = open_.begin(); it != open_.end();) {
    std::map<uint32_t, int64_t>& holders = it->second->holders;
    // Holders whose deadline has passed are removed. A port left with none moves to expired, to be
    // destroyed by the caller with the lock released.
    std::erase_if(holders, [now_us](const auto& h) { return h.second <= now_us; });
    if (!holders.empty()) {
      ++it;
      continue;
    }
    expired->push_back(std::move(it->second));
    it = open_.erase(it);
  }
  // Returns true when the caller has work to do outside the lock.
  return !expired->empty() || !sends->empty();
}

// Returns the earliest pending copy or hold deadline, or the largest int64_t when there is none.
int64_t FirewallService::NextDueUs() const {
  int64_t next = std::numeric_limits<int64_t>::max();
  for (const LateDatagram& l : late_) next = std::min(next, l.due_us);
  for (const auto& [key, port] : open_) {
    for (const auto& [client, until] : port->holders) next = std::min(next, until);
  }
  return next;
}

void FirewallService::CleanUp() {
  for (;;) {
    std::vector<std::unique_ptr<OpenPort>> expired;
    std::vector<LateSend> sends;
    {
      MutexLock lock(&mutex_);
      for (;;) {
        // stopping_ is checked on every wake-up, before any more work is collected.
        if (stopping_) return;
        const int64_t now = SteadyMicros();
        if (CollectDue(now, &expired, &sends)) break;
        // If the next deadline is 250 ms away, the wait is 250000 µs. With nothing due, NextDueUs
        // is the maximum, so the wait is capped at kIdleWaitUs. The floor of 1 keeps the wait
        // positive.
        const int64_t wait = std::min(NextDueUs() - now, kIdleWaitUs);
        wake_.WaitFor(&mutex_, std::chrono::microseconds(std::max<int64_t>(wait, 1)));
      }
    }
    // Ports close only here (and in Stop, after this thread ended): the endpoints of the sends
    // are alive until `expired` goes below.
    for (const LateSend& s : sends) s.endpoint->SendTo(s.bytes, s.to);
    // Destroying expired ports joins their threads, which is why this happens with the lock
    // released.
    expired.clear();
  }
}

}  // namespace zorvi::testserver
