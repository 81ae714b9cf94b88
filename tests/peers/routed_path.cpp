/*
 * Builds a client, router and server namespace joined through the router, and impairs that hop in
 * two ways: tbf qdiscs on the router's interfaces, and a userspace relay on a TUN device that
 * policy routing feeds with everything the router forwards. Build must succeed before AddDelay or
 * Impair. Both go through StartRelay and share relay_, relay_output_ and relay_log_. RemoveDelay
 * undoes the relay and its routing, and Remove undoes everything. Free functions check the host,
 * sweep namespaces left by dead tests, and start the detached guardian that deletes namespaces
 * once its pipe closes.
 */
#include "tests/peers/routed_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/peers/peer_process.h"

namespace zorvi::peers {
namespace {

constexpr int kCommandMs = 10000;

// Joins the arguments with single spaces, then adds "timed out" or the exit code, then stderr with
// trailing newlines cut, e.g. "ip netns add zp7-c: exit 1: <stderr>".
std::string Describe(const std::vector<std::string>& argv, const CommandResult& r) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  text += r.timed_out ? ": timed out" : ": exit " + std::to_string(r.exit_code);
  if (!r.err.empty()) text += ": " + r.err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool Run(const std::vector<std::string>& argv, std::string* error) {
  const CommandResult r = RunCommand(argv, kCommandMs);
  if (r.exit_code == 0) return true;
  if (error != nullptr && error->empty()) *error = Describe(argv, r);
  return false;
}

}  // namespace

void DeleteNamespace(const std::string& ns) {
  const CommandResult pids = RunCommand({"ip", "netns", "pids", ns}, kCommandMs);
  std::istringstream in(pids.out);
  long pid = 0;
  while (in >> pid) {
    // Pid 1 and this process are never signalled, whatever ip netns pids prints.
    if (pid > 1 && pid != static_cast<long>(getpid())) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  // A killed process leaves the namespace only once it is reaped; deleting earlier works too
  // (the name goes, the namespace follows its last process), so this wait is only a courtesy.
  for (int i = 0; i < 50 && !RunCommand({"ip", "netns", "pids", ns}, kCommandMs).out.empty(); ++i) {
    // Polls up to 50 times, 10 ms apart: about half a second plus the time the pids commands take.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RunCommand({"ip", "netns", "del", ns}, kCommandMs);
}

namespace {

// Maps a side to the router's interface facing it. Shaping that interface's egress limits traffic
// heading toward that side.
std::string DeviceOf(Toward side) {
  return side == Toward::kClient ? "rc" : "rs";
}

}  // namespace

// Checks are ordered by cost: root, the three programs, then a real namespace with a tbf qdisc,
// because installed tools do not show what the kernel supports. The first failure becomes the
// reason, and an empty result means all checks passed.
std::string PathUnavailableReason(const std::string& probe_name) {
  if (geteuid() != 0) return "needs root (network namespaces and tc)";
  for (const char* program : {"ip", "tc", "ss"}) {
    if (FindProgram(program).empty()) return std::string(program) + " (iproute2) is not installed";
  }
  std::string error;
  if (!Run({"ip", "netns", "add", probe_name}, &error)) {
    return "network namespaces are not available: " + error;
  }
  bool tbf = Run({"ip", "-n", probe_name, "link", "set", "lo", "up"}, &error) &&
             Run({"ip", "netns", "exec", probe_name, "tc", "qdisc", "add", "dev", "lo", "root",
                  "tbf", "rate", "10mbit", "burst", "15000", "limit", "30000"},
                 &error);
  DeleteNamespace(probe_name);
  if (!tbf) return "tc tbf is not available: " + error;
  return {};
}

// Accepts names made of stem, decimal pid, dash and the rest. With stem "zp", "zp4242-c" gives pid
// 4242, while "zp-c" and "zpx1-c" are skipped. A name counts as stale only when kill(pid, 0) fails
// with ESRCH; EPERM means the process still lives.
void RemoveStaleNamespaces(const std::string& stem) {
  DIR* dir = opendir("/var/run/netns");
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind(stem, 0) != 0) continue;
    const size_t dash = name.find('-', stem.size());
    if (dash == std::string::npos || dash == stem.size()) continue;
    const std::string digits = name.substr(stem.size(), dash - stem.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    if (pid <= 0 || pid == static_cast<long>(getpid())) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  // Deletion comes after closedir, so the directory is not changed while it is being read.
  for (const std::string& ns : stale) DeleteNamespace(ns);
}

RoutedPath::RoutedPath(std::string prefix)
    : client_(prefix + "c"), router_(prefix + "r"), server_(prefix + "s") {}

RoutedPath::~RoutedPath() {
  Remove();
}

namespace {

constexpr char kDelayDevice[] = "dly0";
constexpr char kDelayTable[] = "77";

}  // namespace

bool RoutedPath::AddDelay(const std::string& relay_program, int round_trip_ms, std::string* error) {
  // A plain delay keeps no log: none of an earlier Impair may pass for its own.
  if (!relay_log_.empty()) {
    std::remove(relay_log_.c_str());
    relay_log_.clear();
  }
  // The relay holds each packet once per direction, so 40 ms becomes 20000 us each way. The
  // int64_t cast keeps ms * 1000 from overflowing int.
  return StartRelay({relay_program}, static_cast<int64_t>(round_trip_ms) * 1000 / 2, error);
}

bool RoutedPath::Impair(const std::string& relay_program, const std::vector<LinkRule>& rules,
                        std::string* error, int64_t base_delay_us) {
  relay_log_ = "/tmp/" + router_ + "-relay.log";
  std::vector<std::string> arguments = {relay_program, "--client-net", kClientNetwork, "--log",
                                        relay_log_};
  for (const LinkRule& rule : rules) {
    arguments.push_back("--rule");
    arguments.push_back(FormatLinkRule(rule));
  }
  return StartRelay(arguments, base_delay_us, error);
}

bool RoutedPath::ReadLinkLog(std::vector<LinkRecord>* records, std::string* error) const {
  if (relay_log_.empty()) {
    *error = "the path has no impairment rules";
    return false;
  }
  // Qualified so that it calls the free function on the file, not this member of the same name.
  return peers::ReadLinkLog(relay_log_, records, error);
}

bool RoutedPath::StartRelay(const std::vector<std::string>& program_and_arguments, int64_t delay_us,
                            std::string* error) {
  // Stops any earlier relay and deletes its rules, so a second call replaces the first instead of
  // adding rules at the same priorities.
  RemoveDelay();
  if (!created_) {
    *error = "the path is not built";
    return false;
  }
  relay_ = std::make_unique<BackgroundProcess>();
  const std::string stem = "/tmp/" + router_ + "-relay";
  relay_output_ = stem + ".out";
  std::vector<std::string> argv = program_and_arguments;
  // The options go right after the program name, e.g. program --device dly0 --delay-us N
  // --client-net ... --log ... --rule ...
  argv.insert(argv.begin() + 1, {"--device", kDelayDevice, "--delay-us", std::to_string(delay_us)});
  if (!relay_->Start(InNamespace(router_, argv), relay_output_, stem + ".err", {}, error)) {
    return false;
  }
  // The link and route steps below need dly0 on the relay's side, so they wait for its "ready"
  // line. An exit, or 5 s without that line, undoes the setup.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (relay_->out().find("ready") == std::string::npos) {
    if (!relay_->running() || std::chrono::steady_clock::now() > deadline) {
      *error = "the delay relay did not start: " + relay_->err();
      RemoveDelay();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string& r = router_;
  // Packets come back from the device with the client's or the server's address as source:
  // reverse-path filtering would take them for spoofed ones.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"},
      {"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"},
      {"ip", "netns", "exec", r, "sysctl", "-qw",
       std::string("net.ipv4.conf.") + kDelayDevice + ".rp_filter=0"},
      {"ip", "-n", r, "link", "set", kDelayDevice, "txqueuelen", "10000", "up"},
      {"ip", "-n", r, "route", "add", "default", "dev", kDelayDevice, "table", kDelayTable},
      {"ip", "-n", r, "rule", "add", "iif", "rc", "lookup", kDelayTable, "priority", "1000"},
      {"ip", "-n", r, "rule", "add", "iif", "rs", "lookup", kDelayTable, "priority", "1001"},
  };
  // Packets arriving on rc or rs match the rules at priorities 1000 and 1001 and go to table 77,
  // whose only route is dly0. Packets the relay writes back arrive on dly0, match neither rule and
  // use the main table, so they are forwarded instead of looping back in.
  for (const auto& step : steps) {
    if (!Run(step, error)) {
      RemoveDelay();
      return false;
    }
  }
  return true;
}

// Routing goes first, and the results are ignored because a failed StartRelay may have added only
// some of it. Resetting relay_ lets later calls see that no relay exists; the log and output files
// stay.
void RoutedPath::RemoveDelay() {
  if (!relay_) return;
  for (const char* priority : {"1000", "1001"}) {
    RunCommand({"ip", "-n", router_, "rule", "del", "priority", priority}, kCommandMs);
  }
  RunCommand({"ip", "-n", router_, "route", "flush", "table", kDelayTable}, kCommandMs);
  relay_->Stop(SIGTERM, 5000);
  relay_.reset();
}

// Reads the file rather than the process, so this still works after RemoveDelay has reset relay_.
// It is empty when no relay ever started.
std::string RoutedPath::DelayRelayOutput() const {
  std::string text;
  if (FILE* f = relay_output_.empty() ? nullptr : std::fopen(relay_output_.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// O_CLOEXEC keeps later child programs, and the guardian's own exec, from holding the write end,
// which would keep the guardian's input open after the test ends. dup2 onto stdin clears the flag,
// so sh keeps the read end.
int StartNamespaceGuardian(const std::vector<std::string>& namespaces, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return -1;
  }
  // It waits for the end of its standard input, which comes when this process closes the pipe
  // or ends in any way, and then removes the namespaces (nothing when Remove() did it already).
  std::string script = "PATH=/usr/sbin:/usr/bin:/sbin:/bin; cat >/dev/null; for ns in";
  // Names go into the shell text as they are, e.g. {"zp1c", "zp1r"} gives "for ns in zp1c zp1r; do
  // ...".
  for (const std::string& ns : namespaces) script += " " + ns;
  script +=
      "; do for p in $(ip netns pids $ns 2>/dev/null); do kill -9 $p 2>/dev/null; done;"
      " ip netns del $ns 2>/dev/null; done; exit 0";
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    *error = "fork failed";
    return -1;
  }
  if (child == 0) {
    // A grandchild, so that it leaves the test's process tree: a harness that kills the test
    // with its descendants on a time-out must not take the guardian with it.
    if (fork() == 0) {
      // A new session and process group, so signals sent to the test's group miss the guardian.
      setsid();
      dup2(fds[0], 0);
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    }
    // The middle child exits with _exit, so the test's atexit handlers and stdio buffers do not
    // run twice. waitpid below reaps it, which leaves the guardian an orphan outside the test's
    // tree.
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  close(fds[0]);
  // The caller keeps only the write end; closing it, or the process ending, sets the guardian off.
  return fds[1];
}

bool RoutedPath::StartGuardian(std::string* error) {
  guardian_fd_ = StartNamespaceGuardian({client_, router_, server_}, error);
  return guardian_fd_ >= 0;
}

bool RoutedPath::Build(std::string* error) {
  // The guardian comes first and created_ is set before any add, so Remove also clears a partial
  // build.
  if (!StartGuardian(error)) return false;
  created_ = true;
  const std::string &c = client_, &r = router_, &s = server_;
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", c},
      {"ip", "netns", "add", r},
      {"ip", "netns", "add", s},
      {"ip", "link", "add", "c0", "netns", c, "type", "veth", "peer", "name", "rc", "netns", r},
      {"ip", "link", "add", "s0", "netns", s, "type", "veth", "peer", "name", "rs", "netns", r},
      {"ip", "-n", c, "addr", "add", std::string(kClientAddress) + "/24", "dev", "c0"},
      {"ip", "-n", r, "addr", "add", "10.77.1.1/24", "dev", "rc"},
      {"ip", "-n", r, "addr", "add", "10.88.1.1/24", "dev", "rs"},
      {"ip", "-n", s, "addr", "add", std::string(kServerAddress) + "/24", "dev", "s0"},
      {"ip", "-n", c, "link", "set", "lo", "up"},
      {"ip", "-n", r, "link", "set", "lo", "up"},
      {"ip", "-n", s, "link", "set", "lo", "up"},
      {"ip", "-n", c, "link", "set", "c0", "up"},
      {"ip", "-n", r, "link", "set", "rc", "up"},
      {"ip", "-n", r, "link", "set", "rs", "up"},
      {"ip", "-n", s, "link", "set", "s0", "up"},
      {"ip", "-n", c, "route", "add", "default", "via", "10.77.1.1"},
      {"ip", "-n", s, "route", "add", "default", "via", "10.88.1.1"},
      {"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
  };
  for (const auto& step : steps) {
    if (!Run(step, error)) return false;
  }
  return true;
}

bool RoutedPath::Shape(Toward side, const TbfShape& shape, std::string* error) {
  // replace installs the tbf whether or not a root qdisc exists, so repeated calls reshape in
  // place. Rate 10000000 goes in as "10000000bit".
  return Run({"ip", "netns", "exec", router_, "tc", "qdisc", "replace", "dev", DeviceOf(side),
              "root", "tbf", "rate", std::to_string(shape.rate_bits_per_second) + "bit", "burst",
              std::to_string(shape.burst_bytes), "limit", std::to_string(shape.limit_bytes)},
             error);
}

void RoutedPath::Unshape(Toward side) {
  RunCommand({"ip", "netns", "exec", router_, "tc", "qdisc", "del", "dev", DeviceOf(side), "root"},
             kCommandMs);
}

std::string RoutedPath::QdiscStatistics(Toward side) const {
  std::string text = RunCommand({"ip", "netns", "exec", router_, "tc", "-s", "qdisc", "show", "dev",
                                 DeviceOf(side)},
                                kCommandMs)
                         .out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void RoutedPath::Remove() {
  RemoveDelay();
  if (!relay_output_.empty()) {
    std::remove(relay_output_.c_str());
    // relay_output_ always ends in the four characters ".out", so "/tmp/zp1r-relay.out" becomes
    // "/tmp/zp1r-relay.err", the stderr file StartRelay named.
    std::remove((relay_output_.substr(0, relay_output_.size() - 4) + ".err").c_str());
    relay_output_.clear();
  }
  if (!relay_log_.empty()) {
    std::remove(relay_log_.c_str());
    relay_log_.clear();
  }
  if (created_) {
    for (const std::string* ns : {&client_, &router_, &server_}) DeleteNamespace(*ns);
    created_ = false;
  }
  if (guardian_fd_ >= 0) {
    close(guardian_fd_);
    guardian_fd_ = -1;
  }
}

// ss -N runs inside ns and -H drops the header. ss exits 0 even with no match, so the output is
// searched for ":port". The do-while checks once even with timeout_ms 0, then every 50 ms.
bool WaitForListener(const std::string& ns, int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string filter = "sport = :" + std::to_string(port);
  do {
    const CommandResult r = RunCommand({"ss", "-N", ns, "-Hltn", filter}, kCommandMs);
    if (r.exit_code == 0 && r.out.find(':' + std::to_string(port)) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace zorvi::peers
