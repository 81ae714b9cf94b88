// ICMP echo over a raw socket (root or CAP_NET_RAW) or an unprivileged ping socket.
//
// Both kinds send an 8-byte echo header and the caller's payload with IP_TTL set for that
// probe (one send lock keeps the TTL and its send together). A raw socket sees every ICMP packet
// of the host or namespace with its IPv4 header: echo replies carry our identifier and the
// probe's sequence, and error messages (time exceeded, unreachable, ...) quote the original IP
// header and the first 8 bytes of our echo, which hold the same two numbers. A ping socket sees
// only its own traffic: the kernel puts its own identifier into the echo, replies arrive without
// an IP header, and errors arrive only on the error queue (IP_RECVERR), where the answering
// router's address is the "offender" behind the extended error record.
#include "platform/icmp_echo.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/unique_fd.h"

namespace zorvi::platform {
namespace {

using Steady = std::chrono::steady_clock;

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kEchoHeader = 8;
constexpr size_t kMaxPayload = 1400;
constexpr size_t kReceiveBuffer = 4096;
// The receiving thread wakes at least this often, so that a lost wake-up costs little.
constexpr int kLongestWaitMs = 1000;

// Sequence numbers are handed out process-wide: two raw handles share the host's ICMP traffic
// and the identifier, so their probes must differ in the sequence.
std::atomic<uint32_t> g_next_sequence{1};

uint16_t Checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2)
    sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int64_t RealtimeNs();
int64_t ReceiveTime(msghdr* message);

class SocketIcmpEcho final : public IcmpEcho {
 public:
  SocketIcmpEcho(UniqueFd socket, UniqueFd wake, IcmpSocketKind kind)
      : socket_(std::move(socket)),
        wake_(std::move(wake)),
        kind_(kind),
        identifier_(static_cast<uint16_t>(getpid() & 0xFFFF)) {}

  ~SocketIcmpEcho() override {
    stopping_.store(true);
    Wake();
    if (thread_.joinable()) thread_.join();
    Cancel();
  }

  bool StartThread() {
    try {
      thread_ = std::thread([this] { Receive(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void Start(uint32_t destination, int ttl, std::span<const uint8_t> payload, int timeout_ms,
             IcmpEchoDone done) override {
    if (ttl < 1 || ttl > 255 || payload.size() > kMaxPayload || timeout_ms < 0) {
      done(IcmpEchoResult{});
      return;
    }
    uint16_t sequence = 0;
    IcmpEchoDone refused;  // the callback, when the service no longer takes echoes
    {
      MutexLock lock(&mutex_);
      if (cancelled_) {
        refused = std::move(done);
      } else {
        do {
          sequence = static_cast<uint16_t>(g_next_sequence.fetch_add(1));
        } while (sequence == 0 || pending_.count(sequence) != 0);
        pending_[sequence] = Pending{
            RealtimeNs(), Steady::now() + std::chrono::milliseconds(timeout_ms), std::move(done)};
      }
    }
    if (sequence == 0) {
      if (refused) refused(IcmpEchoResult{});
      return;
    }
    if (!Send(destination, ttl, payload, sequence)) {
      if (IcmpEchoDone failed = Take(sequence)) failed(IcmpEchoResult{});
      return;
    }
    // The receiving thread may be waiting for a later deadline than this probe's.
    Wake();
  }

  void Cancel() override {
    std::map<uint16_t, Pending> ended;
    {
      MutexLock lock(&mutex_);
      cancelled_ = true;
      ended.swap(pending_);
    }
    for (auto& [sequence, p] : ended) p.done(IcmpEchoResult{});
  }

  IcmpSocketKind kind() const override { return kind_; }

 private:
  struct Pending {
    int64_t sent_ns = 0;  // CLOCK_REALTIME, the clock of the kernel's receive time stamps
    Steady::time_point deadline;
    IcmpEchoDone done;
  };

  bool Send(uint32_t destination, int ttl, std::span<const uint8_t> payload, uint16_t sequence) {
    std::vector<uint8_t> packet(kEchoHeader + payload.size());
    packet[0] = kEchoRequest;
    packet[4] = static_cast<uint8_t>(identifier_ >> 8);
    packet[5] = static_cast<uint8_t>(identifier_);
    packet[6] = static_cast<uint8_t>(sequence >> 8);
    packet[7] = static_cast<uint8_t>(sequence);
    if (!payload.empty()) std::memcpy(packet.data() + kEchoHeader, payload.data(), payload.size());
    // A ping socket writes its own identifier and checksum; a raw socket sends what it gets.
    const uint16_t sum = Checksum(packet.data(), packet.size());
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(destination);
    MutexLock lock(&send_mutex_);
    const int value = ttl;
    if (setsockopt(socket_.get(), IPPROTO_IP, IP_TTL, &value, sizeof value) != 0) return false;
    {
      // Stamped as close to the send as possible: the round trip is measured between this and
      // the kernel's receive time stamp of the answer, so scheduling delays do not count.
      MutexLock pending_lock(&mutex_);
      auto it = pending_.find(sequence);
      if (it != pending_.end()) it->second.sent_ns = RealtimeNs();
    }
    ssize_t sent = sendto(socket_.get(), packet.data(), packet.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
      // A ping socket keeps the last ICMP error it was sent (an earlier probe's time-exceeded,
      // say) as a pending socket error until the receiving thread reads the error queue; the
      // next send reports that error instead of sending, and clears it. Once more, as tracepath
      // does: a probe is not lost to another probe's answer.
      sent = sendto(socket_.get(), packet.data(), packet.size(), MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    return sent == static_cast<ssize_t>(packet.size());
  }

  // Removes a probe and hands out its completion; empty when it already ended.
  IcmpEchoDone Take(uint16_t sequence) {
    MutexLock lock(&mutex_);
    auto it = pending_.find(sequence);
    if (it == pending_.end()) return nullptr;
    IcmpEchoDone done = std::move(it->second.done);
    pending_.erase(it);
    return done;
  }

  void Complete(uint16_t sequence, int status, uint32_t address, int64_t at_ns) {
    IcmpEchoDone done;
    IcmpEchoResult result;
    {
      MutexLock lock(&mutex_);
      auto it = pending_.find(sequence);
      if (it == pending_.end()) return;  // not ours, or it already timed out
      const int64_t rtt = (at_ns - it->second.sent_ns) / 1000;
      result.replied = true;
      result.status = status;
      result.address = address;
      result.rtt_us = rtt > 0 ? static_cast<uint32_t>(rtt) : 0;
      result.rtt_ms = result.rtt_us / 1000;
      done = std::move(it->second.done);
      pending_.erase(it);
    }
    done(result);
  }

  // Ends the probes whose time is up; answers how long to wait for the next deadline.
  int ExpireDue() {
    std::vector<IcmpEchoDone> expired;
    int wait_ms = kLongestWaitMs;
    {
      MutexLock lock(&mutex_);
      const Steady::time_point now = Steady::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second.done));
          it = pending_.erase(it);
          continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(it->second.deadline - now)
                .count() +
            1;
        if (left < wait_ms) wait_ms = static_cast<int>(left);
        ++it;
      }
    }
    for (IcmpEchoDone& done : expired) done(IcmpEchoResult{});
    return wait_ms;
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_.get(), &one, sizeof one);
  }

  void Receive() {
    std::vector<uint8_t> buffer(kReceiveBuffer);
    while (!stopping_.load()) {
      const int wait_ms = ExpireDue();
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int ready = poll(fds, 2, wait_ms);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if ((fds[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(wake_.get(), &count, sizeof count);
      }
      if ((fds[0].revents & POLLIN) != 0) ReadReplies(&buffer);
      if ((fds[0].revents & POLLERR) != 0) ReadErrors(&buffer);
    }
  }

  void ReadReplies(std::vector<uint8_t>* buffer) {
    for (;;) {
      alignas(cmsghdr) char control[256];
      sockaddr_in from{};
      iovec io{buffer->data(), buffer->size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(socket_.get(), &message, MSG_DONTWAIT);
      if (n <= 0) return;
      const int64_t at = ReceiveTime(&message);
      if (kind_ == IcmpSocketKind::kRaw) {
        ParseRaw(buffer->data(), static_cast<size_t>(n), at);
      } else if (n >= static_cast<ssize_t>(kEchoHeader) && (*buffer)[0] == kEchoReply) {
        // The kernel delivers only this socket's replies (it checks the identifier).
        Complete(Read16(buffer->data() + 6), kIcmpStatusEchoReply, ntohl(from.sin_addr.s_addr), at);
      }
    }
  }

  // An IPv4 packet holding an ICMP message: an echo reply to one of our probes, or an error
  // that quotes one of them.
  void ParseRaw(const uint8_t* p, size_t n, int64_t at) {
    if (n < 20) return;
    const size_t header = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (header < 20 || n < header + kEchoHeader) return;
    const uint32_t source = Read32(p + 12);
    const uint8_t* icmp = p + header;
    const uint8_t type = icmp[0];
    if (type == kEchoReply) {
      if (Read16(icmp + 4) == identifier_) Complete(Read16(icmp + 6), 0, source, at);
      return;
    }
    if (type == kEchoRequest) return;  // our own request to a local address
    const int status = IcmpAnswerStatus(type, icmp[1]);
    if (status == kIcmpAdvice) return;
    const uint8_t* quoted = icmp + kEchoHeader;
    const size_t quoted_length = n - header - kEchoHeader;
    if (quoted_length < 20) return;
    const size_t quoted_header = static_cast<size_t>(quoted[0] & 0x0F) * 4;
    if (quoted_header < 20 || quoted_length < quoted_header + kEchoHeader) return;
    if (quoted[9] != IPPROTO_ICMP) return;
    const uint8_t* echo = quoted + quoted_header;
    if (echo[0] != kEchoRequest || Read16(echo + 4) != identifier_) return;
    Complete(Read16(echo + 6), status, source, at);
  }

  // The error queue of a ping socket: the data is our own echo as sent (the sequence is in it),
  // the control message tells what came back and from where.
  void ReadErrors(std::vector<uint8_t>* buffer) {
    for (;;) {
      alignas(cmsghdr) char control[512];
      sockaddr_in original{};
      iovec io{buffer->data(), buffer->size()};
      msghdr message{};
      message.msg_name = &original;
      message.msg_namelen = sizeof original;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(socket_.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) return;
      const int64_t at = ReceiveTime(&message);
      if (n < static_cast<ssize_t>(kEchoHeader)) continue;
      const uint16_t sequence = Read16(buffer->data() + 6);
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err error{};
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        if (error.ee_origin != SO_EE_ORIGIN_ICMP) continue;  // a local error: the probe times out
        const int status = IcmpAnswerStatus(error.ee_type, error.ee_code);
        if (status == kIcmpAdvice) continue;
        sockaddr_in offender{};
        std::memcpy(&offender, CMSG_DATA(c) + sizeof error, sizeof offender);
        Complete(sequence, status, ntohl(offender.sin_addr.s_addr), at);
      }
    }
  }

  UniqueFd socket_;
  UniqueFd wake_;
  const IcmpSocketKind kind_;
  const uint16_t identifier_;
  Mutex send_mutex_;  // guards the socket's IP_TTL from being set until the probe is sent
  Mutex mutex_;       // guards the outstanding probes and the cancelled flag
  std::map<uint16_t, Pending> pending_ GUARDED_BY(mutex_);
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // the receiving thread; joined in the destructor
};

int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kernel's receive time stamp of a message (SO_TIMESTAMPNS), else now.
int64_t ReceiveTime(msghdr* message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  return RealtimeNs();
}

std::string Reason(const char* what, int error, const char* need) {
  return std::string(what) + ": " + std::strerror(error) + " (" + need + ")";
}

}  // namespace

std::unique_ptr<IcmpEcho> OpenIcmpSocket(IcmpSocketKind kind, std::string* error) {
  const bool raw = kind == IcmpSocketKind::kRaw;
  UniqueFd socket_fd(socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!socket_fd.valid()) {
    const int e = errno;
    if (error != nullptr) {
      *error =
          raw ? Reason("raw ICMP socket", e, "needs root or CAP_NET_RAW")
              : Reason("ping socket", e, "needs the process's group in net.ipv4.ping_group_range");
    }
    return nullptr;
  }
  const int on = 1;
  setsockopt(socket_fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (!raw) {
    // Without it a ping socket drops TTL-exceeded and unreachable answers silently.
    if (setsockopt(socket_fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
      if (error != nullptr) *error = Reason("ping socket IP_RECVERR", errno, "kernel support");
      return nullptr;
    }
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    if (error != nullptr) *error = Reason("eventfd", errno, "a free descriptor");
    return nullptr;
  }
  auto echo = std::make_unique<SocketIcmpEcho>(std::move(socket_fd), std::move(wake), kind);
  if (!echo->StartThread()) {
    if (error != nullptr) *error = "cannot start the ICMP receiving thread";
    return nullptr;
  }
  return echo;
}

std::unique_ptr<IcmpEcho> OpenSystemIcmpEcho(std::string* error) {
  std::string raw_error;
  if (auto echo = OpenIcmpSocket(IcmpSocketKind::kRaw, &raw_error)) return echo;
  std::string ping_error;
  if (auto echo = OpenIcmpSocket(IcmpSocketKind::kPing, &ping_error)) return echo;
  if (error != nullptr) *error = raw_error + "; " + ping_error;
  return nullptr;
}

}  // namespace zorvi::platform
