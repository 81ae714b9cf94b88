#include "testserver/firewall/firewall_service.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "base/decimal.h"

namespace zorvi::testserver {
namespace {

constexpr int64_t kIdleWaitUs = 1000000;
constexpr std::string_view kProbePrefix = "test";

// The raw value of key in a query ("a=1&b=2"); empty when absent.
std::optional<std::string_view> QueryItem(std::string_view query, std::string_view key) {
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
  return r;
}

bool SameLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool SameSender(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

FirewallService::FirewallService(const ServerSettings& settings) : settings_(settings) {
  cleaner_ = std::thread([this] { CleanUp(); });
}

FirewallService::~FirewallService() {
  Stop();
}

void FirewallService::AddRoutes(Router* router) {
  router->Add(std::string(kOpenPortPath), kGet,
              [this](const HttpRequest& request) { return Open(request); });
}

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

std::optional<uint32_t> CheckProbeTimeoutMs(std::string_view bytes) {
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
  const bool tcp = prot && SameLower(*prot, "tcp");
  const bool udp = prot && SameLower(*prot, "udp");
  const std::optional<uint16_t> port =
      port_text ? ParseDecimalIn<uint16_t>(*port_text, 1, 65535, kDigitsOnly) : std::nullopt;
  const std::optional<uint32_t> timeout =
      timeout_text ? ParseDecimal<uint32_t>(*timeout_text, kDigitsOnly) : std::nullopt;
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
  const Key key(protocol, port);
  {
    MutexLock lock(&mutex_);
    if (stopping_) return Answer(503, "error=stopping\n");
    const int64_t deadline = SteadyMicros() + int64_t{open_ms} * 1000;
    if (auto it = open_.find(key); it != open_.end()) {
      it->second->deadline_us = std::max(it->second->deadline_us, deadline);
      wake_.NotifyAll();
      return Answer(200, "status=ok\n");
    }
    if (open_.size() >= f.max_open) return Answer(200, "error=too many ports open\n");
  }
  std::string why;
  std::unique_ptr<OpenPort> opened = Bind(protocol, port, &why);
  if (!opened) return Answer(200, "error=" + why + "\n");
  std::unique_ptr<OpenPort> loser;
  {
    MutexLock lock(&mutex_);
    opened->deadline_us = SteadyMicros() + int64_t{open_ms} * 1000;
    if (stopping_ || open_.size() >= f.max_open || open_.count(key) != 0) {
      // Another request took the last place (or the same port) while this one was binding.
      loser = std::move(opened);
    } else {
      open_.emplace(key, std::move(opened));
    }
  }
  wake_.NotifyAll();
  if (loser) return Answer(200, "error=too many ports open\n");
  return Answer(200, "status=ok\n");
}

std::unique_ptr<FirewallService::OpenPort> FirewallService::Bind(int protocol, uint16_t port,
                                                                 std::string* why) {
  auto opened = std::make_unique<OpenPort>();
  std::string error;
  if (protocol == kTcp) {
    // Every connection goes straight to `refuse`, which closes it: the client's connect has
    // completed by then, and no connection thread is needed.
    opened->tcp = std::make_unique<TcpListener>([](UniqueFd, int) {}, [](UniqueFd) {}, 0);
    if (!opened->tcp->Start(settings_.address, port, &error)) {
      *why = "port in use";
      return nullptr;
    }
    return opened;
  }
  opened->udp = std::make_unique<UdpEndpoint>();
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
  if (d.bytes.size() > kLargestProbe || !d.bytes.starts_with(kProbePrefix)) return;
  endpoint->SendTo(d.bytes, d.from);
  const std::optional<uint32_t> check_ms = CheckProbeTimeoutMs(d.bytes);
  if (!check_ms || settings_.firewall.skip_late_datagram) return;
  LateDatagram late;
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
    if (it->second->deadline_us > now_us) {
      ++it;
      continue;
    }
    expired->push_back(std::move(it->second));
    it = open_.erase(it);
  }
  return !expired->empty() || !sends->empty();
}

int64_t FirewallService::NextDueUs() const {
  int64_t next = std::numeric_limits<int64_t>::max();
  for (const LateDatagram& l : late_) next = std::min(next, l.due_us);
  for (const auto& [key, port] : open_) next = std::min(next, port->deadline_us);
  return next;
}

void FirewallService::CleanUp() {
  for (;;) {
    std::vector<std::unique_ptr<OpenPort>> expired;
    std::vector<LateSend> sends;
    {
      MutexLock lock(&mutex_);
      for (;;) {
        if (stopping_) return;
        const int64_t now = SteadyMicros();
        if (CollectDue(now, &expired, &sends)) break;
        const int64_t wait = std::min(NextDueUs() - now, kIdleWaitUs);
        wake_.WaitFor(&mutex_, std::chrono::microseconds(std::max<int64_t>(wait, 1)));
      }
    }
    // Ports close only here (and in Stop, after this thread ended): the endpoints of the sends
    // are alive until `expired` goes below.
    for (const LateSend& s : sends) s.endpoint->SendTo(s.bytes, s.to);
    expired.clear();
  }
}

}  // namespace zorvi::testserver
