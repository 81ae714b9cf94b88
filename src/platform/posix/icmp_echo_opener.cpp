// The blocking form of a probe, the meaning of an ICMP answer, and the opener seam of the ICMP
// echo service.
#include <utility>

#include "base/thread_annotations.h"
#include "platform/icmp_echo.h"

namespace zorvi::platform {
namespace {

Mutex g_opener_mutex;
IcmpEchoOpener g_opener GUARDED_BY(g_opener_mutex);

}  // namespace

IcmpEchoResult IcmpEcho::Echo(uint32_t destination, int ttl, std::span<const uint8_t> payload,
                              int timeout_ms) {
  struct Outcome {
    Mutex mutex;
    CondVar ended_cv;
    bool ended GUARDED_BY(mutex) = false;
    IcmpEchoResult result GUARDED_BY(mutex);
  };
  // Shared with the completion, which may run on another thread after this call returned only
  // if the service broke its promise; sharing keeps even that safe.
  auto outcome = std::make_shared<Outcome>();
  Start(destination, ttl, payload, timeout_ms, [outcome](const IcmpEchoResult& r) {
    MutexLock lock(&outcome->mutex);
    outcome->result = r;
    outcome->ended = true;
    outcome->ended_cv.NotifyAll();
  });
  MutexLock lock(&outcome->mutex);
  while (!outcome->ended) outcome->ended_cv.Wait(&outcome->mutex);
  return outcome->result;
}

int IcmpAnswerStatus(uint8_t type, uint8_t code) {
  constexpr uint8_t kEchoReply = 0;
  constexpr uint8_t kSourceQuench = 4;
  constexpr uint8_t kRedirect = 5;
  constexpr uint8_t kTimeExceeded = 11;
  if (type == kEchoReply) return kIcmpStatusEchoReply;
  if (type == kTimeExceeded && code == 0) return kIcmpStatusTtlExpired;
  if (type == kRedirect || type == kSourceQuench) return kIcmpAdvice;
  return kIcmpStatusOther;
}

const char* IcmpSocketKindName(IcmpSocketKind kind) {
  switch (kind) {
    case IcmpSocketKind::kRaw:
      return "raw";
    case IcmpSocketKind::kPing:
      return "ping";
    case IcmpSocketKind::kFake:
      return "fake";
  }
  return "?";
}

std::unique_ptr<IcmpEcho> OpenIcmpEcho(std::string* error) {
  IcmpEchoOpener opener;
  {
    MutexLock lock(&g_opener_mutex);
    opener = g_opener;
  }
  std::string reason;
  std::unique_ptr<IcmpEcho> echo = opener ? opener(&reason) : OpenSystemIcmpEcho(&reason);
  if (echo == nullptr && error != nullptr) *error = reason;
  return echo;
}

ScopedIcmpEchoOpener::ScopedIcmpEchoOpener(IcmpEchoOpener opener) {
  MutexLock lock(&g_opener_mutex);
  previous_ = std::exchange(g_opener, std::move(opener));
}

ScopedIcmpEchoOpener::~ScopedIcmpEchoOpener() {
  MutexLock lock(&g_opener_mutex);
  g_opener = std::move(previous_);
}

}  // namespace zorvi::platform
