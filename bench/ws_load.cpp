// ws_load: request/answer load against a WebSocket server, for bench/ws_bench.sh.
//
// Opens N connections (ws:// or wss://), a few at a time, then runs M round trips on each at
// once: send the request text, wait for one text message, check it against the expected text.
// Each connection has one request outstanding at a time and runs on its own thread. Prints one
// JSON object on standard output: round-trip latency (p50, p90, p99, mean, min, max in
// microseconds) over all connections and answered requests per second overall.
//
// Works against any server that answers one text message per text message: the defaults are
// the agent's version query and its answer; an echo server takes --expect equal to --request
// (or an empty --expect, which accepts any answer).
//
// With --round-trips 0 the connections are only held open (up to --hold-ms, or until the
// --ready-file written once all are open is removed), so that a script can look at the
// server while they idle.
//
// Bounded: every wait has a time limit, and --max-seconds caps the whole measured phase (the
// output then says "truncated": true). Exit status 0 when every request was answered as
// expected (or the time cap cut the run short), 1 on connection failures, errors or wrong
// answers, 2 on bad options.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "page/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  bool tls = false;
  std::string path = "/";
  int connections = 1;
  int round_trips = 1000;
  int warmup = 20;
  std::string request = "!!010100000099020000";
  std::string expect = "%%0101000999010200005.46";
  int timeout_ms = 5000;
  int connect_parallel = 8;
  double max_seconds = 60;
  int hold_ms = 0;
  std::string ready_file;
};

struct Worker {
  std::vector<uint32_t> samples_ns;  // one per measured round trip
  uint64_t errors = 0;
  uint64_t mismatches = 0;
  std::string first_error;
};

// One round trip; false on a send failure, a timeout or a closed connection.
bool RoundTrip(zorvi::page::WebSocketClient& client, const Options& options, Worker* worker,
               std::string* answer) {
  if (!client.SendText(options.request)) {
    if (worker->first_error.empty()) worker->first_error = "send: " + client.error();
    return false;
  }
  const zorvi::page::ReceiveStatus status = client.Receive(answer, options.timeout_ms);
  if (status != zorvi::page::ReceiveStatus::kMessage) {
    if (worker->first_error.empty()) {
      worker->first_error = status == zorvi::page::ReceiveStatus::kTimeout
                                ? "no answer within the timeout"
                                : "connection closed: " + client.error();
    }
    return false;
  }
  if (!options.expect.empty() && *answer != options.expect) {
    ++worker->mismatches;
    if (worker->first_error.empty()) worker->first_error = "unexpected answer: " + *answer;
  }
  return true;
}

void RunConnection(zorvi::page::WebSocketClient& client, const Options& options,
                   Clock::duration cap, std::latch* start, Worker* worker) {
  const Clock::time_point warmup_deadline = Clock::now() + cap;
  std::string answer;
  bool broken = false;
  for (int i = 0; i < options.warmup && Clock::now() < warmup_deadline; ++i) {
    if (!RoundTrip(client, options, worker, &answer)) {
      ++worker->errors;
      broken = true;
      break;
    }
  }
  worker->mismatches = 0;  // warm-up answers are checked for the message only
  start->arrive_and_wait();
  if (broken) return;
  const Clock::time_point deadline = Clock::now() + cap;
  worker->samples_ns.reserve(static_cast<size_t>(options.round_trips));
  for (int i = 0; i < options.round_trips; ++i) {
    if (Clock::now() >= deadline) break;
    const Clock::time_point t0 = Clock::now();
    if (!RoundTrip(client, options, worker, &answer)) {
      ++worker->errors;
      break;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
    worker->samples_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(ns.count(), UINT32_MAX)));
  }
}

double PercentileUs(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank.
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1] / 1000.0;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool FileExists(const std::string& path) {
  return std::ifstream(path).good();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Request/answer load against a WebSocket server; prints JSON"};
  app.add_option("--host", o.host, "IPv4 address of the server")->capture_default_str();
  app.add_option("-p,--port", o.port, "server port")->required()->check(CLI::Range(1, 65535));
  app.add_flag("--tls", o.tls, "wss:// instead of ws:// (certificate not checked)");
  app.add_option("--path", o.path, "request path")->capture_default_str();
  app.add_option("-c,--connections", o.connections, "connections")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("-n,--round-trips", o.round_trips, "measured round trips per connection")
      ->capture_default_str()
      ->check(CLI::Range(0, 10000000));
  app.add_option("-w,--warmup", o.warmup, "unmeasured round trips per connection first")
      ->capture_default_str()
      ->check(CLI::Range(0, 100000));
  app.add_option("--request", o.request, "text sent as each request")->capture_default_str();
  app.add_option("--expect", o.expect, "expected answer text; empty accepts any")
      ->capture_default_str();
  app.add_option("--timeout-ms", o.timeout_ms, "limit for each connect and each answer")
      ->capture_default_str()
      ->check(CLI::Range(1, 60000));
  app.add_option("--connect-parallel", o.connect_parallel, "connects in flight at a time")
      ->capture_default_str()
      ->check(CLI::Range(1, 32));
  app.add_option("--max-seconds", o.max_seconds, "cap on the measured phase (and on warm-up)")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 600.0));
  app.add_option("--hold-ms", o.hold_ms, "with -n 0: how long to hold the connections open")
      ->capture_default_str()
      ->check(CLI::Range(0, 600000));
  app.add_option("--ready-file", o.ready_file,
                 "written once all connections are open; with -n 0 removing it ends the hold");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  const std::string url =
      std::string(o.tls ? "wss://" : "ws://") + o.host + ":" + std::to_string(o.port) + o.path;
  zorvi::page::ClientOptions client_options;
  client_options.timeout_ms = o.timeout_ms;

  // At most --connect-parallel connects at a time, well inside a listen backlog of 64.
  std::vector<std::unique_ptr<zorvi::page::WebSocketClient>> clients(
      static_cast<size_t>(o.connections));
  std::vector<std::string> connect_errors(clients.size());
  std::atomic<size_t> next{0};
  const Clock::time_point connect_start = Clock::now();
  {
    std::vector<std::thread> connectors;
    for (int t = 0; t < std::min(o.connect_parallel, o.connections); ++t) {
      connectors.emplace_back([&] {
        for (size_t i = next++; i < clients.size(); i = next++) {
          auto client = std::make_unique<zorvi::page::WebSocketClient>();
          if (client->Connect(o.host, o.port, o.tls, o.path, client_options)) {
            clients[i] = std::move(client);
          } else {
            connect_errors[i] = client->error();
          }
        }
      });
    }
    for (auto& t : connectors) t.join();
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!clients[i]) {
      const auto connected =
          std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c != nullptr; });
      std::printf("{\"url\": %s, \"error\": %s, \"connected\": %ld}\n", JsonString(url).c_str(),
                  JsonString("connect: " + connect_errors[i]).c_str(),
                  static_cast<long>(connected));
      return 1;
    }
  }
  const double connect_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - connect_start).count();
  if (!o.ready_file.empty()) std::ofstream(o.ready_file) << "ready\n";

  if (o.round_trips == 0) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(o.hold_ms);
    while (Clock::now() < until && (o.ready_file.empty() || FileExists(o.ready_file))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& client : clients) client->Close(1000);
    std::printf("{\"url\": %s, \"connections\": %d, \"connect_ms\": %.1f}\n",
                JsonString(url).c_str(), o.connections, connect_ms);
    return 0;
  }

  const auto cap =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.max_seconds));
  std::vector<Worker> workers(clients.size());
  std::latch start(static_cast<std::ptrdiff_t>(clients.size()) + 1);
  std::vector<std::thread> threads;
  threads.reserve(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back(RunConnection, std::ref(*clients[i]), std::cref(o), cap, &start,
                         &workers[i]);
  }
  start.arrive_and_wait();
  const Clock::time_point measure_start = Clock::now();
  for (auto& t : threads) t.join();
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - measure_start).count();
  for (auto& client : clients) client->Close(1000);

  std::vector<uint32_t> all;
  uint64_t errors = 0, mismatches = 0;
  std::string first_error;
  for (const Worker& w : workers) {
    all.insert(all.end(), w.samples_ns.begin(), w.samples_ns.end());
    errors += w.errors;
    mismatches += w.mismatches;
    if (first_error.empty()) first_error = w.first_error;
  }
  std::sort(all.begin(), all.end());
  const uint64_t planned = static_cast<uint64_t>(o.connections) * o.round_trips;
  const bool truncated = all.size() < planned && errors == 0;
  const double mean_us = all.empty() ? 0
                                     : std::accumulate(all.begin(), all.end(), 0.0) / 1000.0 /
                                           static_cast<double>(all.size());

  std::printf(
      "{\"url\": %s, \"connections\": %d, \"round_trips_per_connection\": %d, "
      "\"completed\": %zu, \"errors\": %llu, \"mismatches\": %llu, \"truncated\": %s, "
      "\"connect_ms\": %.1f, \"elapsed_s\": %.3f, \"msgs_per_s\": %.0f, "
      "\"rtt_us\": {\"p50\": %.1f, \"p90\": %.1f, \"p99\": %.1f, \"mean\": %.1f, "
      "\"min\": %.1f, \"max\": %.1f}%s%s}\n",
      JsonString(url).c_str(), o.connections, o.round_trips, all.size(),
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(mismatches),
      truncated ? "true" : "false", connect_ms, elapsed_s,
      elapsed_s > 0 ? static_cast<double>(all.size()) / elapsed_s : 0.0, PercentileUs(all, 50),
      PercentileUs(all, 90), PercentileUs(all, 99), mean_us,
      all.empty() ? 0.0 : all.front() / 1000.0, all.empty() ? 0.0 : all.back() / 1000.0,
      first_error.empty() ? "" : ", \"first_error\": ",
      first_error.empty() ? "" : JsonString(first_error).c_str());
  return errors == 0 && mismatches == 0 ? 0 : 1;
}
