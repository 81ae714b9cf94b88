/*
 * Builds and removes the two-namespace veth segment by running the ip command, and lets a thread
 * step into a namespace and check where the process's threads are. Build starts a guardian shell
 * first, then marks the segment created and runs each ip step in order, stopping at the first
 * failure. Remove deletes both namespaces and closes the guardian's pipe; the guardian then
 * repeats the same deletion, which finds nothing left. ThreadInNamespace keeps a handle to the
 * thread's own namespace so that Leave can return to it, and AllThreadsIn compares each task's
 * namespace link with the inode of the named namespace file.
 */
#include "tests/peers/dhcp_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/peers/peer_process.h"

namespace zorvi::peers {
namespace {

constexpr int kCommandMs = 10000;

// Runs argv with the shared time-out. On failure it records only the first error: the command
// line, then "timed out" or the exit code and stderr. Later failures in a sequence therefore keep
// the first cause.
bool Run(const std::vector<std::string>& argv, std::string* error) {
  const CommandResult r = RunCommand(argv, kCommandMs);
  if (r.exit_code == 0) return true;
  if (error != nullptr && error->empty()) {
    for (const std::string& a : argv) *error += a + " ";
    *error += r.timed_out ? "timed out" : "exit " + std::to_string(r.exit_code) + ": " + r.err;
  }
  return false;
}

void DeleteNamespace(const std::string& ns) {
  // The pids output is read as numbers until the first token that does not parse; pid 1 and this
  // process are never killed, so the namespace is emptied before its name is deleted.
  std::istringstream in(RunCommand({"ip", "netns", "pids", ns}, kCommandMs).out);
  long pid = 0;
  while (in >> pid) {
    if (pid > 1 && pid != static_cast<long>(getpid())) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  RunCommand({"ip", "netns", "del", ns}, kCommandMs);
}

}  // namespace

// Checks root and that ip is found, then probes by really creating and deleting a namespace named
// probe_name; an empty result means all three checks passed.
std::string SegmentUnavailableReason(const std::string& probe_name) {
  if (geteuid() != 0) return "needs root (network namespaces)";
  if (FindProgram("ip").empty()) return "ip (iproute2) is not installed";
  std::string error;
  if (!Run({"ip", "netns", "add", probe_name}, &error)) {
    return "network namespaces are not available: " + error;
  }
  DeleteNamespace(probe_name);
  return {};
}

// Names are the prefix plus "c" and "s", e.g. prefix "dhcp1234-" gives "dhcp1234-c" and
// "dhcp1234-s".
DhcpSegment::DhcpSegment(std::string prefix) : client_(prefix + "c"), server_(prefix + "s") {}

DhcpSegment::~DhcpSegment() {
  Remove();
}

bool DhcpSegment::StartGuardian(std::string* error) {
  int fds[2];
  // O_CLOEXEC also closes the guardian's inherited copy of the write end at execl; otherwise the
  // guardian would hold its own pipe open and cat would never see end-of-file.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  // It waits for the end of its standard input, which comes when this process closes the pipe
  // or ends in any way, and then removes the namespaces (nothing when Remove() did it already).
  const std::string script =
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin; cat >/dev/null; for ns in " + client_ + " " + server_ +
      "; do for p in $(ip netns pids $ns 2>/dev/null); do kill -9 $p 2>/dev/null; done;"
      " ip netns del $ns 2>/dev/null; done; exit 0";
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    *error = "fork failed";
    return false;
  }
  if (child == 0) {
    // A grandchild, so that it leaves the test's process tree: a harness that kills the test
    // with its descendants on a time-out must not take the guardian with it.
    if (fork() == 0) {
      // setsid moves it into a new session and process group, so a signal sent to the test's group
      // misses it.
      setsid();
      // The read end becomes cat's standard input, and the script's output is discarded.
      dup2(fds[0], 0);
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    }
    // The middle child exits at once, and so does the grandchild if execl fails.
    _exit(0);
  }
  // Reaping the middle child leaves the guardian orphaned, outside this process's tree.
  waitpid(child, nullptr, 0);
  close(fds[0]);
  // Only the write end stays open here; closing it in Remove, or this process ending, ends the
  // guardian's cat.
  guardian_fd_ = fds[1];
  return true;
}

bool DhcpSegment::Build(std::string* error) {
  if (!StartGuardian(error)) return false;
  // Set before the first step so that Remove also cleans up a partly built segment.
  created_ = true;
  const std::string &c = client_, &s = server_;
  // Both namespaces must exist before the veth pair is created with one end in each.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", c},
      {"ip", "netns", "add", s},
      {"ip", "link", "add", "c0", "netns", c, "type", "veth", "peer", "name", "d0", "netns", s},
      {"ip", "-n", s, "addr", "add", std::string(kDhcpServerAddress) + "/24", "dev", "d0"},
      {"ip", "-n", c, "link", "set", "lo", "up"},
      {"ip", "-n", s, "link", "set", "lo", "up"},
      {"ip", "-n", c, "link", "set", "c0", "up"},
      {"ip", "-n", s, "link", "set", "d0", "up"},
      {"ip", "-n", c, "route", "add", "255.255.255.255/32", "dev", "c0"},
  };
  for (const auto& step : steps) {
    if (!Run(step, error)) return false;
  }
  return true;
}

void DhcpSegment::Remove() {
  if (created_) {
    DeleteNamespace(client_);
    DeleteNamespace(server_);
    created_ = false;
  }
  if (guardian_fd_ >= 0) {
    close(guardian_fd_);
    guardian_fd_ = -1;
  }
}

ThreadInNamespace::~ThreadInNamespace() {
  Leave();
}

bool ThreadInNamespace::Enter(const std::string& ns, std::string* error) {
  // Returns to the home namespace first if an earlier Enter is still active, so home_fd_ refers to
  // where the thread was before this call.
  Leave();
  // thread-self rather than self, because setns moves only the calling thread.
  home_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = home_fd_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
  // On failure the thread stays where it was and home_fd_ is -1, so Leave and the destructor do
  // nothing.
  if (!ok) {
    *error = "cannot enter namespace " + ns;
    if (home_fd_ >= 0) close(home_fd_);
    home_fd_ = -1;
  }
  return ok;
}

void ThreadInNamespace::Leave() {
  if (home_fd_ < 0) return;
  setns(home_fd_, CLONE_NEWNET);
  close(home_fd_);
  home_fd_ = -1;
}

std::string NetNamespaceOf(const std::string& task_path) {
  char buffer[128];
  // readlink does not add a terminator, so the string is built from the returned length; a failure
  // or an empty link gives an empty string.
  const ssize_t n = readlink((task_path + "/ns/net").c_str(), buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool AllThreadsIn(const std::string& ns, std::string* which) {
  struct stat st {};
  if (stat(("/var/run/netns/" + ns).c_str(), &st) != 0) return false;
  // The namespace file's inode matches the link text, e.g. inode 4026532999 gives
  // "net:[4026532999]".
  const std::string want = "net:[" + std::to_string(st.st_ino) + "]";
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool all = true;
  int checked = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string got = NetNamespaceOf(std::string("/proc/self/task/") + e->d_name);
    // A thread whose link cannot be read, such as one that ended meanwhile, is neither counted nor
    // a failure.
    if (!got.empty()) ++checked;
    if (!got.empty() && got != want) {
      all = false;
      if (which != nullptr) *which = std::string("thread ") + e->d_name + " is in " + got;
    }
  }
  closedir(dir);
  // False when no thread could be read; which names the last thread found in another namespace.
  if (checked == 0 && which != nullptr) *which = "no thread's namespace could be read";
  return all && checked > 0;
}

}  // namespace zorvi::peers
