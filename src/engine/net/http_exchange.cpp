/*
 * Runs one GET or POST exchange over a stream and keeps the process-wide time limits in atomics.
 * CurrentHttpLimits takes a snapshot of them, and ScopedHttpLimits replaces them for its lifetime,
 * then puts the snapshot back. Both exchanges take a limits snapshot as a parameter, and every
 * elapsed time is measured through Since on the platform clock.
 */
#include "engine/net/http_exchange.h"

#include <atomic>
#include <vector>

#include "platform/clock.h"

namespace zorvi::engine {
namespace {

// Seeded from HttpLimits' own defaults, so CurrentHttpLimits equals HttpLimits{} until a
// ScopedHttpLimits changes it.
std::atomic<int> g_connect_ms{HttpLimits{}.connect_ms};
std::atomic<int> g_idle_ms{HttpLimits{}.idle_ms};
std::atomic<int> g_post_response_ms{HttpLimits{}.post_response_ms};
std::atomic<int> g_send_ms{HttpLimits{}.send_ms};

void SetLimits(const HttpLimits& l) {
  g_connect_ms.store(l.connect_ms);
  g_idle_ms.store(l.idle_ms);
  g_post_response_ms.store(l.post_response_ms);
  g_send_ms.store(l.send_ms);
}

// Unsigned subtraction stays correct across the 32-bit wrap: then 4294947295 and now 9999 give
// 30000.
uint32_t Since(uint32_t then) {
  return platform::TimeGetTime() - then;
}

int SendRequest(platform::Stream* stream, std::string_view request, const HttpLimits& limits) {
  return stream->Write(request.data(), request.size(), limits.send_ms);
}

}  // namespace

HttpLimits CurrentHttpLimits() {
  HttpLimits l;
  l.connect_ms = g_connect_ms.load();
  l.idle_ms = g_idle_ms.load();
  l.post_response_ms = g_post_response_ms.load();
  l.send_ms = g_send_ms.load();
  return l;
}

ScopedHttpLimits::ScopedHttpLimits(const HttpLimits& limits) : previous_(CurrentHttpLimits()) {
  SetLimits(limits);
}

ScopedHttpLimits::~ScopedHttpLimits() {
  SetLimits(previous_);
}

void RunGetExchange(platform::Stream* stream, std::string_view request, HttpResponse* response,
                    const HttpLimits& limits) {
  SendRequest(stream, request, limits);
  // One byte more than a read asks for, as room for a terminating zero.
  std::vector<char> buffer(kHttpGetReadSize + 1);
  // Only arriving data resets the idle timer. The overall limit counts from the state's
  // start_time, which may be earlier than this request, for example before a redirect.
  uint32_t last_activity = platform::TimeGetTime();
  for (;;) {
    int n = stream->Read(buffer.data(), kHttpGetReadSize, kHttpReceiveWaitMs);
    if (n < 0) break;
    if (n > 0) {
      HttpParseResponse(response, buffer.data(), static_cast<size_t>(n));
      last_activity = platform::TimeGetTime();
    }
    if (response->complete()) break;
    if (Since(response->start_time) >= static_cast<uint32_t>(response->timeout_ms)) break;
    if (Since(last_activity) >= static_cast<uint32_t>(limits.idle_ms)) break;
  }
}

int RunPostExchange(platform::Stream* stream, std::string_view request,
                    const HttpContentCallback& content, void* user, HttpResponse* response,
                    const HttpLimits& limits) {
  // When nothing of the request went out, the content callback is never called and no answer is
  // read.
  if (SendRequest(stream, request, limits) <= 0) return 0;
  int sent = content ? content(stream, user) : 0;
  // The answer limit counts from here, after the content, not from the request.
  response->send_done_time = platform::TimeGetTime();
  char buffer[kHttpPostReadSize + 1];
  bool ended = false;
  const auto limit = static_cast<uint32_t>(limits.post_response_ms);
  while (!ended && !response->complete()) {
    if (Since(response->send_done_time) >= limit) break;
    // Drain what is there; a server that keeps sending must not hold the drain past the limit.
    while (Since(response->send_done_time) < limit) {
      int n = stream->Read(buffer, kHttpPostReadSize, kHttpReceiveWaitMs);
      if (n < 0) ended = true;
      if (n <= 0) break;
      HttpParseResponse(response, buffer, static_cast<size_t>(n));
      if (response->complete()) break;
    }
    // Pauses only while the answer is still open; a stream end or a complete answer leaves the
    // outer loop at once.
    if (!ended && !response->complete()) platform::SleepMs(kHttpPostPauseMs);
  }
  return sent;
}

}  // namespace zorvi::engine
