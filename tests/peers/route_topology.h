// A chain of four network namespaces for trace-route tests, built by a test and removed by it:
//
//   client <p>c             r1 <p>1                    r2 <p>2                  target <p>t
//   c0 10.77.1.2 ── r1a 10.77.1.1  r1b 10.77.2.1 ── r2a 10.77.2.2  r2b 10.77.3.1 ── t0 10.77.3.2
//
// Both routers forward; the target forwards too and holds a blackhole route for 10.77.9.0/24,
// so that probes to 10.77.9.9 pass r1 and r2 and then vanish without an answer. Routers answer
// TTL-exceeded without a rate limit (net.ipv4.icmp_ratelimit=0) unless told to keep the
// default; the client allows unprivileged ping sockets to every group.
//
// Clean-up as RoutedPath: Remove() and the destructor, and a guardian process for any other end.
// Thread safety: one thread uses an object.
#pragma once

#include <string>
#include <vector>

namespace zorvi::peers {

inline constexpr char kRouteClient[] = "10.77.1.2";
inline constexpr char kRouteR1Near[] = "10.77.1.1";  // r1 seen from the client
inline constexpr char kRouteR1Far[] = "10.77.2.1";   // r1 seen from the target
inline constexpr char kRouteR2Near[] = "10.77.2.2";
inline constexpr char kRouteR2Far[] = "10.77.3.1";
inline constexpr char kRouteTarget[] = "10.77.3.2";
inline constexpr char kRouteBlackholed[] = "10.77.9.9";

class RouteTopology {
 public:
  explicit RouteTopology(std::string prefix);
  ~RouteTopology();
  RouteTopology(const RouteTopology&) = delete;
  RouteTopology& operator=(const RouteTopology&) = delete;

  bool Build(std::string* error);
  // net.ipv4.icmp_ratelimit on both routers: 0 (none) or the kernel's default (1000).
  bool SetRouterRateLimit(int ms, std::string* error);
  // The client's net.ipv4.ping_group_range ("0 2147483647" all, "1 0" none).
  bool SetPingGroups(const std::string& range, std::string* error);
  // An nftables rule in r2 that drops about percent % of the TTL-exceeded answers it sends;
  // 0 removes it.
  bool DropTimeExceeded(int percent, std::string* error);
  void Remove();

  const std::string& client() const { return client_; }
  const std::string& r1() const { return r1_; }
  const std::string& r2() const { return r2_; }
  const std::string& target() const { return target_; }

 private:
  std::string client_, r1_, r2_, target_;
  bool created_ = false;
  int guardian_fd_ = -1;
};

}  // namespace zorvi::peers
