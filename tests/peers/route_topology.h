// A chain of four network namespaces for trace-route tests, built by a test and removed by it:
//
//   client <p>c             r1 <p>1                    r2 <p>2                  target <p>t
//   c0 10.77.1.2 ── r1a 10.77.1.1  r1b 10.77.2.1 ── r2a 10.77.2.2  r2b 10.77.3.1 ── t0 10.77.3.2
//
// Both routers forward; the target forwards too and holds a blackhole route for 10.77.9.0/24,
// so that probes to 10.77.9.9 pass r1 and r2 and then vanish without an answer; r2 holds an
// unreachable route for 10.77.8.0/24, so that probes to 10.77.8.8 get r2's "host unreachable".
// The routers keep the kernel's default ICMP rate limit (a burst of 6 errors to one
// destination, then one a second), as real ones do, unless a test sets another; the client
// allows unprivileged ping sockets to every group.
//
// BuildRedirecting makes the same four namespaces another way: the client, r1 and r2 share one
// segment (a bridge in r1), and r1 routes the target's network via r2 on that segment, so that
// r1 forwards the client's packets out of the interface they came in by and sends an ICMP
// redirect for each (rate limited by the kernel), as a home router with a second router on its
// LAN does. The client ignores redirects (accept_redirects 0), so its path stays r1, r2:
//
//   client c0 10.77.1.2 ─┐
//                        ├─ br0 in r1: 10.77.1.1 ── r2a 10.77.1.3 (r2) r2b 10.77.3.1 ──
//                        t0 10.77.3.2
//   (the client's default route is r1)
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
inline constexpr char kRouteUnreachable[] = "10.77.8.8";  // r2 answers "host unreachable"
inline constexpr char kRedirectR2[] = "10.77.1.3";        // r2 on the shared segment

class RouteTopology {
 public:
  explicit RouteTopology(std::string prefix);
  ~RouteTopology();
  RouteTopology(const RouteTopology&) = delete;
  RouteTopology& operator=(const RouteTopology&) = delete;

  bool Build(std::string* error);
  bool BuildRedirecting(std::string* error);
  // net.ipv4.icmp_ratelimit on both routers: 0 (none) or the kernel's default (1000).
  bool SetRouterRateLimit(int ms, std::string* error);
  // The client's net.ipv4.ping_group_range ("0 2147483647" all, "1 0" none).
  bool SetPingGroups(const std::string& range, std::string* error);
  // An nftables rule in r2 that drops about percent % of the TTL-exceeded answers it sends;
  // 0 removes it.
  bool DropTimeExceeded(int percent, std::string* error);
  // An nftables rule in r2 that drops exactly every n-th TTL-exceeded answer it sends (the
  // n-th, the 2n-th, ...).
  bool DropEveryNthTimeExceeded(int n, std::string* error);
  // nftables rules in r1 that count the ICMP redirects and time-exceeded answers it sends.
  bool CountRouterAnswers(std::string* error);
  // "nft list ruleset" of a router namespace, with its counters.
  std::string NftRules(const std::string& ns) const;
  void Remove();

  const std::string& client() const { return client_; }
  const std::string& r1() const { return r1_; }
  const std::string& r2() const { return r2_; }
  const std::string& target() const { return target_; }

 private:
  bool Create(std::string* error);
  bool RunSteps(const std::vector<std::vector<std::string>>& steps, std::string* error);

  std::string client_, r1_, r2_, target_;
  bool created_ = false;
  int guardian_fd_ = -1;
};

}  // namespace zorvi::peers
