// ICMP echo on Windows: the IP helper's echo handle (IcmpCreateFile), which any user may open
// and which sets the TTL of each request itself. IcmpSendEcho blocks until the answer or the
// time limit, so each probe runs on a thread of its own; the system matches each answer to its
// own request. A probe ends once: by its answer, its time limit, or a Cancel, whichever comes
// first.
#include "platform/icmp_echo.h"

// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace zorvi::platform {
namespace {

struct Probe {
  IcmpEchoDone done;
  bool ended = false;  // guarded by the handle's mutex
};

// What an IP helper status says about the probe.
IcmpEchoResult ResultOf(const ICMP_ECHO_REPLY& reply) {
  IcmpEchoResult r;
  switch (reply.Status) {
    case IP_SUCCESS:
      r.status = kIcmpStatusEchoReply;
      break;
    case IP_TTL_EXPIRED_TRANSIT:
      r.status = kIcmpStatusTtlExpired;
      break;
    case IP_DEST_NET_UNREACHABLE:
    case IP_DEST_HOST_UNREACHABLE:
    case IP_DEST_PROT_UNREACHABLE:
    case IP_DEST_PORT_UNREACHABLE:
    case IP_PACKET_TOO_BIG:
    case IP_BAD_ROUTE:
    case IP_TTL_EXPIRED_REASSEM:
    case IP_PARAM_PROBLEM:
      r.status = kIcmpStatusOther;
      break;
    default:
      // Timed out, a source quench (advice, not an answer), or a failure of the call.
      return r;
  }
  r.replied = true;
  r.address = ntohl(reply.Address);
  r.rtt_ms = reply.RoundTripTime;
  r.rtt_us = reply.RoundTripTime * 1000;
  return r;
}

class HelperIcmpEcho final : public IcmpEcho {
 public:
  explicit HelperIcmpEcho(HANDLE handle) : handle_(handle) {}
  ~HelperIcmpEcho() override {
    Cancel();
    std::list<std::thread> threads;
    {
      MutexLock lock(&mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    IcmpCloseHandle(handle_);
  }

  void Start(uint32_t destination, int ttl, std::span<const uint8_t> payload, int timeout_ms,
             IcmpEchoDone done) override {
    auto probe = std::make_shared<Probe>();
    probe->done = std::move(done);
    {
      MutexLock lock(&mutex_);
      if (!cancelled_) {
        probes_.push_back(probe);
        std::vector<uint8_t> data(payload.begin(), payload.end());
        threads_.emplace_back(&HelperIcmpEcho::Send, this, probe, destination, ttl, std::move(data),
                              timeout_ms < 0 ? 0 : timeout_ms);
        return;
      }
    }
    probe->done(IcmpEchoResult{});
  }

  void Cancel() override {
    std::vector<std::shared_ptr<Probe>> open;
    {
      MutexLock lock(&mutex_);
      cancelled_ = true;
      for (auto& p : probes_) {
        if (!p->ended) {
          p->ended = true;
          open.push_back(p);
        }
      }
      probes_.clear();
    }
    for (auto& p : open) p->done(IcmpEchoResult{});
  }

  IcmpSocketKind kind() const override { return IcmpSocketKind::kPing; }

 private:
  void Send(const std::shared_ptr<Probe>& probe, uint32_t destination, int ttl,
            std::vector<uint8_t> data, int timeout_ms) {
    IP_OPTION_INFORMATION options{};
    options.Ttl = static_cast<UCHAR>(ttl < 1 ? 1 : (ttl > 255 ? 255 : ttl));
    // Room for one reply, its payload, an ICMP error's quoted header and the driver's status.
    std::vector<uint8_t> replies(sizeof(ICMP_ECHO_REPLY) + data.size() + 8 + 64);
    const DWORD count = IcmpSendEcho(handle_, htonl(destination), data.data(),
                                     static_cast<WORD>(data.size()), &options, replies.data(),
                                     static_cast<DWORD>(replies.size()), DWORD(timeout_ms));
    IcmpEchoResult result;
    if (count > 0) {
      ICMP_ECHO_REPLY reply{};
      std::memcpy(&reply, replies.data(), sizeof(reply));
      result = ResultOf(reply);
    }
    {
      MutexLock lock(&mutex_);
      if (probe->ended) return;  // cancelled meanwhile: already told
      probe->ended = true;
      std::erase(probes_, probe);
    }
    probe->done(result);
  }

  const HANDLE handle_;
  Mutex mutex_;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<Probe>> probes_ GUARDED_BY(mutex_);
  std::list<std::thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace

std::unique_ptr<IcmpEcho> OpenIcmpSocket(IcmpSocketKind kind, std::string* error) {
  if (kind != IcmpSocketKind::kPing) {
    if (error != nullptr) *error = "Windows sends ICMP echo through the IP helper only";
    return nullptr;
  }
  HANDLE handle = IcmpCreateFile();
  if (handle == INVALID_HANDLE_VALUE) {
    if (error != nullptr) {
      *error = "IcmpCreateFile failed (error " + std::to_string(GetLastError()) + ")";
    }
    return nullptr;
  }
  return std::make_unique<HelperIcmpEcho>(handle);
}

std::unique_ptr<IcmpEcho> OpenSystemIcmpEcho(std::string* error) {
  return OpenIcmpSocket(IcmpSocketKind::kPing, error);
}

}  // namespace zorvi::platform
