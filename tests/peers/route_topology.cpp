/*
 * Builds a chain of four network namespaces (client, r1, r2, target) by running ip, sysctl and nft
 * commands, then tunes how the routers answer probes. Create starts the namespace guardian and
 * adds the namespaces; Build or BuildRedirecting wires them in one of two layouts and stops at the
 * first failing command. The setters after that expect a built topology. Remove, which the
 * destructor also runs, deletes the namespaces and closes the guardian's pipe.
 */
#include "tests/peers/route_topology.h"

#include <unistd.h>

#include "tests/peers/peer_process.h"
#include "tests/peers/routed_path.h"

namespace zorvi::peers {
namespace {

// Time limit given to RunCommand for every command run here.
constexpr int kCommandMs = 10000;

// Runs one command and reports whether it exited with 0. *error is written only while it is empty,
// so in a chain of Run calls it keeps the first failure, e.g. "ip netns add zc : exit 1:
// <stderr>". A null error drops the text.
bool Run(const std::vector<std::string>& argv, std::string* error) {
  const CommandResult r = RunCommand(argv, kCommandMs);
  if (r.exit_code == 0) return true;
  if (error != nullptr && error->empty()) {
    for (const std::string& a : argv) *error += a + " ";
    *error += ": exit " + std::to_string(r.exit_code) + ": " + r.err;
  }
  return false;
}

// Builds the argv that writes one sysctl inside namespace ns; -w writes the value and -q keeps the
// new value out of the output.
std::vector<std::string> Sysctl(const std::string& ns, const std::string& setting) {
  return {"ip", "netns", "exec", ns, "sysctl", "-qw", setting};
}

}  // namespace

// Each name is the prefix plus one letter, so prefix "zr12-" gives zr12-c, zr12-1, zr12-2 and
// zr12-t. Nothing exists until Create.
RouteTopology::RouteTopology(std::string prefix)
    : client_(prefix + "c"), r1_(prefix + "1"), r2_(prefix + "2"), target_(prefix + "t") {}

RouteTopology::~RouteTopology() {
  Remove();
}

bool RouteTopology::Create(std::string* error) {
  // The guardian starts before any namespace is added, so a crash partway through still leaves
  // something that deletes those already made.
  guardian_fd_ = StartNamespaceGuardian({client_, r1_, r2_, target_}, error);
  if (guardian_fd_ < 0) return false;
  // Set before the adds, so that Remove also deletes a partial set when one add fails.
  created_ = true;
  return RunSteps({{"ip", "netns", "add", client_},
                   {"ip", "netns", "add", r1_},
                   {"ip", "netns", "add", r2_},
                   {"ip", "netns", "add", target_}},
                  error);
}

// Runs the commands in order and stops at the first failure. Later steps are not attempted, and
// the topology stays half built until Remove.
bool RouteTopology::RunSteps(const std::vector<std::vector<std::string>>& steps,
                             std::string* error) {
  for (const auto& step : steps) {
    if (!Run(step, error)) return false;
  }
  return true;
}

bool RouteTopology::Build(std::string* error) {
  if (!Create(error)) return false;
  const std::string &c = client_, &a = r1_, &b = r2_, &t = target_;
  return RunSteps(
      {
          {"ip", "link", "add", "c0", "netns", c, "type", "veth", "peer", "name", "r1a", "netns",
           a},
          {"ip", "link", "add", "r1b", "netns", a, "type", "veth", "peer", "name", "r2a", "netns",
           b},
          {"ip", "link", "add", "r2b", "netns", b, "type", "veth", "peer", "name", "t0", "netns",
           t},
          {"ip", "-n", c, "addr", "add", std::string(kRouteClient) + "/24", "dev", "c0"},
          {"ip", "-n", a, "addr", "add", std::string(kRouteR1Near) + "/24", "dev", "r1a"},
          {"ip", "-n", a, "addr", "add", std::string(kRouteR1Far) + "/24", "dev", "r1b"},
          {"ip", "-n", b, "addr", "add", std::string(kRouteR2Near) + "/24", "dev", "r2a"},
          {"ip", "-n", b, "addr", "add", std::string(kRouteR2Far) + "/24", "dev", "r2b"},
          {"ip", "-n", t, "addr", "add", std::string(kRouteTarget) + "/24", "dev", "t0"},
          {"ip", "-n", c, "link", "set", "lo", "up"},
          {"ip", "-n", a, "link", "set", "lo", "up"},
          {"ip", "-n", b, "link", "set", "lo", "up"},
          {"ip", "-n", t, "link", "set", "lo", "up"},
          {"ip", "-n", c, "link", "set", "c0", "up"},
          {"ip", "-n", a, "link", "set", "r1a", "up"},
          {"ip", "-n", a, "link", "set", "r1b", "up"},
          {"ip", "-n", b, "link", "set", "r2a", "up"},
          {"ip", "-n", b, "link", "set", "r2b", "up"},
          {"ip", "-n", t, "link", "set", "t0", "up"},
          {"ip", "-n", c, "route", "add", "default", "via", kRouteR1Near},
          {"ip", "-n", a, "route", "add", "default", "via", kRouteR2Near},
          {"ip", "-n", b, "route", "add", "10.77.1.0/24", "via", kRouteR1Far},
          {"ip", "-n", b, "route", "add", "10.77.9.0/24", "via", kRouteTarget},
          {"ip", "-n", b, "route", "add", "unreachable", "10.77.8.0/24"},
          {"ip", "-n", t, "route", "add", "default", "via", kRouteR2Far},
          {"ip", "-n", t, "route", "add", "blackhole", "10.77.9.0/24"},
          Sysctl(a, "net.ipv4.ip_forward=1"),
          Sysctl(b, "net.ipv4.ip_forward=1"),
          Sysctl(t, "net.ipv4.ip_forward=1"),
          Sysctl(c, "net.ipv4.ping_group_range=0 2147483647"),
      },
      error);
}

bool RouteTopology::BuildRedirecting(std::string* error) {
  if (!Create(error)) return false;
  const std::string &c = client_, &a = r1_, &b = r2_, &t = target_;
  return RunSteps(
      {
          {"ip", "-n", a, "link", "add", "br0", "type", "bridge"},
          {"ip", "link", "add", "c0", "netns", c, "type", "veth", "peer", "name", "pc", "netns", a},
          {"ip", "link", "add", "r2a", "netns", b, "type", "veth", "peer", "name", "p2", "netns",
           a},
          {"ip", "link", "add", "r2b", "netns", b, "type", "veth", "peer", "name", "t0", "netns",
           t},
          {"ip", "-n", a, "link", "set", "pc", "master", "br0"},
          {"ip", "-n", a, "link", "set", "p2", "master", "br0"},
          Sysctl(c, "net.ipv4.conf.all.accept_redirects=0"),
          Sysctl(c, "net.ipv4.conf.default.accept_redirects=0"),
          Sysctl(c, "net.ipv4.conf.c0.accept_redirects=0"),
          {"ip", "-n", c, "addr", "add", std::string(kRouteClient) + "/24", "dev", "c0"},
          {"ip", "-n", a, "addr", "add", std::string(kRouteR1Near) + "/24", "dev", "br0"},
          {"ip", "-n", b, "addr", "add", std::string(kRedirectR2) + "/24", "dev", "r2a"},
          {"ip", "-n", b, "addr", "add", std::string(kRouteR2Far) + "/24", "dev", "r2b"},
          {"ip", "-n", t, "addr", "add", std::string(kRouteTarget) + "/24", "dev", "t0"},
          {"ip", "-n", c, "link", "set", "lo", "up"},
          {"ip", "-n", a, "link", "set", "lo", "up"},
          {"ip", "-n", b, "link", "set", "lo", "up"},
          {"ip", "-n", t, "link", "set", "lo", "up"},
          {"ip", "-n", a, "link", "set", "br0", "up"},
          {"ip", "-n", a, "link", "set", "pc", "up"},
          {"ip", "-n", a, "link", "set", "p2", "up"},
          {"ip", "-n", c, "link", "set", "c0", "up"},
          {"ip", "-n", b, "link", "set", "r2a", "up"},
          {"ip", "-n", b, "link", "set", "r2b", "up"},
          {"ip", "-n", t, "link", "set", "t0", "up"},
          {"ip", "-n", c, "route", "add", "default", "via", kRouteR1Near},
          {"ip", "-n", a, "route", "add", "10.77.3.0/24", "via", kRedirectR2},
          {"ip", "-n", t, "route", "add", "default", "via", kRouteR2Far},
          Sysctl(a, "net.ipv4.ip_forward=1"),
          Sysctl(b, "net.ipv4.ip_forward=1"),
          Sysctl(c, "net.ipv4.ping_group_range=0 2147483647"),
      },
      error);
}

// Writes the same value to r1, r2 and the target. The && chain stops at the first namespace that
// fails and leaves the rest unchanged.
bool RouteTopology::SetRouterRateLimit(int ms, std::string* error) {
  const std::string setting = "net.ipv4.icmp_ratelimit=" + std::to_string(ms);
  return Run(Sysctl(r1_, setting), error) && Run(Sysctl(r2_, setting), error) &&
         Run(Sysctl(target_, setting), error);
}

bool RouteTopology::SetPingGroups(const std::string& range, std::string* error) {
  return Run(Sysctl(client_, "net.ipv4.ping_group_range=" + range), error);
}

bool RouteTopology::DropTimeExceeded(int percent, std::string* error) {
  // An earlier zroute table in r2 is deleted first, so each call replaces the rule instead of
  // adding a second one. The result is ignored because the delete fails when no table exists yet.
  RunCommand({"ip", "netns", "exec", r2_, "nft", "delete", "table", "inet", "zroute"}, kCommandMs);
  // numgen random mod 100 gives each answer a value from 0 to 99, and "< percent" drops those
  // below it. Percent 30 drops values 0 to 29, about 30 in 100; 100 or more drops every answer.
  if (percent <= 0) return true;
  // TTL-exceeded answers are made by the router itself: they pass its output hook.
  return Run({"ip", "netns", "exec", r2_, "nft", "add", "table", "inet", "zroute"}, error) &&
         Run({"ip", "netns", "exec", r2_, "nft", "add", "chain", "inet", "zroute", "out",
              "{ type filter hook output priority 0 ; }"},
             error) &&
         Run({"ip",
              "netns",
              "exec",
              r2_,
              "nft",
              "add",
              "rule",
              "inet",
              "zroute",
              "out",
              "icmp",
              "type",
              "time-exceeded",
              "numgen",
              "random",
              "mod",
              "100",
              "<",
              std::to_string(percent),
              "counter",
              "drop"},
             error);
}

bool RouteTopology::DropEveryNthTimeExceeded(int n, std::string* error) {
  // Replaces the table the same way as DropTimeExceeded. With n 3 the values run 0, 1, 2, 0, 1, 2
  // and "== 2" drops the third, sixth and so on. The second rule sees only the answers that
  // passed, because drop ends evaluation, so its counter counts what was sent.
  RunCommand({"ip", "netns", "exec", r2_, "nft", "delete", "table", "inet", "zroute"}, kCommandMs);
  // numgen inc counts the packets that reach it (the TTL-exceeded answers only), from 0.
  return Run({"ip", "netns", "exec", r2_, "nft", "add", "table", "inet", "zroute"}, error) &&
         Run({"ip", "netns", "exec", r2_, "nft", "add", "chain", "inet", "zroute", "out",
              "{ type filter hook output priority 0 ; }"},
             error) &&
         Run({"ip",
              "netns",
              "exec",
              r2_,
              "nft",
              "add",
              "rule",
              "inet",
              "zroute",
              "out",
              "icmp",
              "type",
              "time-exceeded",
              "numgen",
              "inc",
              "mod",
              std::to_string(n),
              "==",
              std::to_string(n - 1),
              "counter",
              "drop"},
             error) &&
         Run({"ip", "netns", "exec", r2_, "nft", "add", "rule", "inet", "zroute", "out", "icmp",
              "type", "time-exceeded", "counter"},
             error);
}

// Only counts and drops nothing; the counters are read back through NftRules. No earlier table is
// deleted first, so a second call adds another pair of rules next to the first.
bool RouteTopology::CountRouterAnswers(std::string* error) {
  return Run({"ip", "netns", "exec", r1_, "nft", "add", "table", "inet", "zroute"}, error) &&
         Run({"ip", "netns", "exec", r1_, "nft", "add", "chain", "inet", "zroute", "out",
              "{ type filter hook output priority 0 ; }"},
             error) &&
         Run({"ip", "netns", "exec", r1_, "nft", "add", "rule", "inet", "zroute", "out", "icmp",
              "type", "redirect", "counter"},
             error) &&
         Run({"ip", "netns", "exec", r1_, "nft", "add", "rule", "inet", "zroute", "out", "icmp",
              "type", "time-exceeded", "counter"},
             error);
}

// Returns the standard output of nft list ruleset; the exit status is not looked at.
std::string RouteTopology::NftRules(const std::string& ns) const {
  return RunCommand({"ip", "netns", "exec", ns, "nft", "list", "ruleset"}, kCommandMs).out;
}

// Each part resets its flag or descriptor, so the destructor's call after an explicit Remove does
// nothing. The namespaces go before the pipe closes, so the guardian then finds nothing left to
// delete.
void RouteTopology::Remove() {
  if (created_) {
    for (const std::string* ns : {&client_, &r1_, &r2_, &target_}) DeleteNamespace(*ns);
    created_ = false;
  }
  if (guardian_fd_ >= 0) {
    close(guardian_fd_);
    guardian_fd_ = -1;
  }
}

}  // namespace zorvi::peers
