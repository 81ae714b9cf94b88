// The server trace: the test server traces back towards this machine (or towards the target)
// and streams its findings as lines, which fill the hop records as they arrive.
#include <algorithm>
#include <memory>
#include <string>

#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/net/http_client.h"
#include "engine/net/http_transport.h"
#include "engine/net/socket.h"
#include "engine/report/report_text.h"
#include "engine/route/route_answer.h"
#include "engine/route/route_context.h"
#include "engine/serverconfig/server_config_cache.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

constexpr int32_t kServerPingsPerNode = 4;
constexpr int32_t kNoTestSpecId = -3;

// A connection that ends as soon as the test is asked to terminate, so that a terminate never
// waits for the server's answer to run out.
class TerminableStream final : public platform::Stream {
 public:
  TerminableStream(std::unique_ptr<platform::Stream> inner, const RouteTestContext* test)
      : inner_(std::move(inner)), test_(test) {}
  int Read(void* buffer, size_t size, int timeout_ms) override {
    if (test_->terminate_requested()) return -1;
    return inner_->Read(buffer, size, timeout_ms);
  }
  int Write(const void* data, size_t size, int timeout_ms) override {
    return inner_->Write(data, size, timeout_ms);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<platform::Stream> inner_;
  const RouteTestContext* test_;
};

HttpConnector TerminableConnector(const RouteTestContext* test) {
  return [test, inner = SocketConnector()](
             const std::string& host, int port,
             HttpResponse* response) -> std::unique_ptr<platform::Stream> {
    std::unique_ptr<platform::Stream> stream = inner(host, port, response);
    if (stream == nullptr) return nullptr;
    return std::make_unique<TerminableStream>(std::move(stream), test);
  };
}

void HandleLine(RouteTestContext& t, std::string_view line) {
  int32_t value = -1;
  std::string_view rest;
  switch (ClassifyRouteLine(line, &value, &rest)) {
    case RouteLineKind::kDnsTime: {
      MutexLock lock(&t.lock);
      t.trace.dns_time = value;
      break;
    }
    case RouteLineKind::kPercent:
      t.progress = std::clamp(value, 0, 100);
      break;
    case RouteLineKind::kRoute: {
      MutexLock lock(&t.lock);
      ApplyRouteLine(rest, &t.trace);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void RunServerTrace(RouteTestContext& t) {
  const RouteSettings& s = t.settings;
  ServerConfigPtr config = MakeServerConfig(s.from_server.c_str());
  LogWrite("Start route test from server\n");
  const uint32_t start = platform::TimeGetTime();
  if (config == nullptr || !GetServerConfig(config.get())) {
    LogWrite("Failed to get server config\n");
    // Recorded as the test's own error, so that the page is not shown a stale one.
    FinishTestFailed(&t, kErrServerUnreachable);
    return;
  }
  const uint32_t destination =
      s.target.empty() ? config->client_address : ResolveHostAddress(s.target.c_str());
  std::string destination_text;
  {
    MutexLock lock(&t.lock);
    RouteTrace& trace = t.trace;
    trace.hops.clear();
    trace.destination = destination;
    trace.destination_text = IpToText(destination);
    trace.from = config->address;
    trace.from_text = IpToText(config->address);
    trace.entered_name = s.target;
    destination_text = trace.destination_text;
  }
  t.status = kStatusTesting;
  std::string path;
  AppendFormat(&path, "/plimsek/plugin/route/applet/trace?proto=2&url=%s&dh=%s",
               destination_text.c_str(), config->host.c_str());
  AppendFormat(&path, "&pph=%d&pt=%d&nh=%d&nhr=%d&ppn=%d&nt=%d&al=true&omni=false&tspec=%d",
               s.pings_per_hop, s.ping_timeout_ms, s.server_hop_limit, s.null_hops,
               kServerPingsPerNode, s.node_timeout_ms,
               s.test_spec_id != 0 ? s.test_spec_id : kNoTestSpecId);
  RouteAnswerReader reader;
  reader.Reset();
  const HttpBodyCallback body = [&t, &reader](const char* data, int length, void*,
                                              HttpResponse* response) {
    const bool octet = response != nullptr && response->octet != 0;
    const bool ended = reader.Feed(std::string_view(data, static_cast<size_t>(std::max(length, 0))),
                                   octet, [&t](std::string_view line) { HandleLine(t, line); });
    // "eof" completes the answer even when the server keeps the connection open.
    if (ended && response != nullptr) response->flags |= kHttpResponseComplete;
    return 0;
  };
  const int status = HttpGetExVia(TerminableConnector(&t), config->host.c_str(), config->port,
                                  path.c_str(), body, nullptr, false, nullptr, 0);
  if (t.terminate_requested()) {
    FinishTestTerminated(&t);
    return;
  }
  if (status != 200) {
    if (status == 0) {
      LogWrite("No response from server for route test request\n");
    } else {
      LogPrintf("Server responded %d to route test request\n", status);
    }
    FinishTestFailed(&t, kErrServerUnreachable);
    return;
  }
  if (!reader.ended()) {
    // The answer stopped before the server's end line: the trace is not whole, and a part of
    // it must not pass for the route.
    LogWrite("Route test from server ended before its end line\n");
    FinishTestFailed(&t, kErrServerUnreachable);
    return;
  }
  LogWrite("\nRoute test from server completed OK\n");
  {
    MutexLock lock(&t.lock);
    t.trace.flags |= kTraceEnded;
    ComputeStatistics(&t.trace);
  }
  FinishTrace(t, start, true);
}

}  // namespace zorvi::engine
