// A network segment for the DHCP test, built by a test and removed by it:
//
//   client <prefix>c                                      server <prefix>s (dnsmasq)
//   c0 (no address; 255.255.255.255/32 dev c0) ────────── d0 10.88.0.1/24
//
// The client has no address, as a machine that looks for a DHCP server; the route for the
// limited broadcast lets a plain UDP socket send its DISCOVER out of c0 (without it the send
// fails with "network unreachable"). Broadcasts stay on this veth pair.
//
// ThreadInNamespace moves the calling thread into a namespace and back (setns affects only the
// calling thread; threads it starts afterwards are born in that namespace), so that a test can
// run the agent, the page client and the report server in the client namespace in-process.
//
// Clean-up: Remove() (and the destructor) kill what runs in the namespaces and delete them; a
// guardian process outside the test's process tree does the same when the test ends in any
// other way (a crash, a time-out kill).
//
// Thread safety: one thread uses an object.
#pragma once

#include <string>

namespace zorvi::peers {

inline constexpr char kDhcpServerAddress[] = "10.88.0.1";

// Empty when this machine lets a test build the segment; otherwise the reason for a skip.
std::string SegmentUnavailableReason(const std::string& probe_name);

class DhcpSegment {
 public:
  // prefix must be unique on the machine; "<stem><pid>-" works with RemoveStaleNamespaces.
  explicit DhcpSegment(std::string prefix);
  ~DhcpSegment();
  DhcpSegment(const DhcpSegment&) = delete;
  DhcpSegment& operator=(const DhcpSegment&) = delete;

  bool Build(std::string* error);
  void Remove();

  const std::string& client_ns() const { return client_; }
  const std::string& server_ns() const { return server_; }

 private:
  bool StartGuardian(std::string* error);

  std::string client_;
  std::string server_;
  bool created_ = false;
  int guardian_fd_ = -1;
};

// Moves the calling thread into a named namespace for its lifetime, then back.
class ThreadInNamespace {
 public:
  ThreadInNamespace() = default;
  ~ThreadInNamespace();
  ThreadInNamespace(const ThreadInNamespace&) = delete;
  ThreadInNamespace& operator=(const ThreadInNamespace&) = delete;

  bool Enter(const std::string& ns, std::string* error);
  void Leave();

 private:
  int home_fd_ = -1;
};

// The inode of a thread's network namespace ("net:[4026532...]"), or empty.
std::string NetNamespaceOf(const std::string& task_path);
// True when every thread of this process is in the namespace named ns.
bool AllThreadsIn(const std::string& ns, std::string* which);

}  // namespace zorvi::peers
