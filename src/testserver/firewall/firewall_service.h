// The firewall test's open-port service:
//
//   GET /plimsek/plugin/firewall/openport?port=<p>&threadtimeout=<ms>&prot=tcp|udp&ip=<a>&tok=<t>
//
// opens a TCP listener or a UDP echo on port p of the server's address for threadtimeout ms
// (5000 when 0; never longer than the settings allow) and answers "status=ok". It refuses with
// "error=<reason>" when it may not or cannot: a port outside the allowed range ("error=port not
// allowed"), a port below the first unprivileged one (1024) while the process may not bind such
// ports ("error=port not allowed: below <n> needs CAP_NET_BIND_SERVICE"), too many ports open
// for this client, or for the whole server ("error=too many ports open"; the client may ask
// again once some have closed), a port it cannot bind ("error=port in use"); a request it cannot
// read gets 400 with "error=bad request".
//
// Ports are held per client (the address the request came from): each client may hold up to
// the settings' max_open at once, whatever other clients do, and the server as a whole at most
// max_open_total. A port that is already open (same protocol) is held for the asking client too,
// and kept open longer, so that overlapping blocks of one test and two tests at once find it. A
// client's hold ends when its time is up, or soon (kAnsweredLingerMs) after its probe was
// answered: the first connection or datagram from that client's address, or, for a time-out
// check, the late datagram. The port closes when no client holds it any more.
//
// A TCP listener accepts and closes every connection (the client only needs its connect to
// complete). A UDP echo returns each datagram that begins with "test" (64 bytes at most) to its
// sender; one of the form "test,k,token,timeout" (the client's time-out check) also makes it
// send that datagram once more, timeout ms after the last such datagram from that sender, while
// the port is still open.
//
// Ownership: the service owns its ports and its clean-up thread; Stop (also the destructor)
// closes every port and joins every thread. Thread safety: the handler runs on many connection
// threads at once; open_ports() from any thread. Failure: every refusal is an answer; nothing
// throws out of the handler.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "testserver/common/server_settings.h"
#include "testserver/common/tcp_listener.h"
#include "testserver/common/udp_endpoint.h"
#include "testserver/http/http_router.h"

namespace zorvi::testserver {

inline constexpr std::string_view kOpenPortPath = "/plimsek/plugin/firewall/openport";
inline constexpr uint32_t kOpenPortDefaultMs = 5000;
inline constexpr size_t kLargestProbe = 64;
// How long a client still holds a port after its probe was answered: the probe's other
// attempts, sent at the same moment, arrive within it.
inline constexpr int64_t kAnsweredLingerMs = 250;

// One open-port request as read from its query.
struct OpenPortRequest {
  int protocol = 0;  // 0 TCP, 1 UDP
  uint16_t port = 0;
  uint32_t open_ms = 0;  // how long the port stays open (the settings' limit applied)
};

// Reads a request's query: the request, or empty with the answer that refuses it in *refusal
// (400 "error=bad request" for one that cannot be read, "error=port not allowed" for a port
// outside the allowed range).
std::optional<OpenPortRequest> ReadOpenPortRequest(std::string_view query,
                                                   const FirewallSettings& settings,
                                                   HttpResponse* refusal);

// The time-out of a time-out check probe ("test,<k>,<token>,<timeout ms>", digits only, the
// time-out 1 to 3600000); empty for any other datagram.
std::optional<uint32_t> CheckProbeTimeoutMs(std::string_view datagram);

class FirewallService {
 public:
  explicit FirewallService(const ServerSettings& settings);
  ~FirewallService();
  FirewallService(const FirewallService&) = delete;
  FirewallService& operator=(const FirewallService&) = delete;

  void AddRoutes(Router* router);
  void Stop();

  // Ports open now (TCP and UDP apart).
  size_t open_ports() const;
  // Ports open now that a client (host-order address) holds.
  size_t ports_held_by(uint32_t client) const;

 private:
  enum Protocol { kTcp = 0, kUdp = 1 };
  using Key = std::pair<int, uint16_t>;  // protocol, port

  struct OpenPort {
    RunningTest running;                  // for as long as the port is open
    std::map<uint32_t, int64_t> holders;  // client address (host order) → held until, steady µs
    std::unique_ptr<TcpListener> tcp;
    std::unique_ptr<UdpEndpoint> udp;
  };
  struct LateDatagram {
    int64_t due_us = 0;
    uint16_t port = 0;
    sockaddr_in to{};
    std::string bytes;
  };
  struct LateSend {
    UdpEndpoint* endpoint = nullptr;
    sockaddr_in to{};
    std::string bytes;
  };

  HttpResponse Open(const HttpRequest& request);
  // Holds an open port for a client until `until`, within the client's limit; false when the
  // client holds too many already.
  bool Hold(OpenPort* port, uint32_t client, int64_t until) REQUIRES(mutex_);
  size_t HeldBy(uint32_t client) const REQUIRES(mutex_);
  // Binds the port; null with *why when it cannot.
  std::unique_ptr<OpenPort> Bind(int protocol, uint16_t port, std::string* why);
  // A client's probe of the port was answered: its hold ends soon, or after `until_at_least`.
  void Answered(const Key& key, uint32_t client, int64_t until_at_least = 0);
  void OnDatagram(uint16_t port, const UdpEndpoint* endpoint, const Datagram& d);
  void CleanUp();
  // Moves what is due out of the lists; false when nothing is.
  bool CollectDue(int64_t now_us, std::vector<std::unique_ptr<OpenPort>>* expired,
                  std::vector<LateSend>* sends) REQUIRES(mutex_);
  int64_t NextDueUs() const REQUIRES(mutex_);

  const ServerSettings settings_;
  // The lowest port the process may bind (1 with CAP_NET_BIND_SERVICE, else the system's first
  // unprivileged port, normally 1024).
  const uint16_t lowest_bindable_;
  mutable Mutex mutex_;
  // The ports open now and the late datagrams still to send; only the clean-up thread (and Stop
  // after it ended) closes a port, so it may use an endpoint outside the lock.
  std::map<Key, std::unique_ptr<OpenPort>> open_ GUARDED_BY(mutex_);
  std::vector<LateDatagram> late_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  CondVar wake_;
  std::thread cleaner_;
};

}  // namespace zorvi::testserver
