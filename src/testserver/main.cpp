// plimsek-server: the reference test server. Parses the command line (and the configuration
// file it names), starts the server, prints the bound addresses on one "listening on" line
// and one "admin on" line (scripts read the ports from them), tells a service manager it is
// ready, and runs until a signal:
//   SIGTERM  drain: unready, new tickets refused, running tests finish (at most
//            --drain-seconds), then exit 0; a second SIGTERM stops at once
//   SIGINT   stop at once (Ctrl-C of a demo)
//   SIGHUP   reopen the log file
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/service_notify.h"
#include "testserver/command_line.h"
#include "testserver/common/listen_address.h"
#include "testserver/server.h"
#include "testserver/store/store_location.h"

namespace {

using zorvi::testserver::Server;

// Waits for the signals and drains; returns when the server is to stop.
void RunUntilStopped(Server& server, const sigset_t& signals) {
  using Clock = std::chrono::steady_clock;
  const auto drain_limit = std::chrono::seconds(server.settings().drain_seconds);
  Clock::time_point drain_began;
  for (;;) {
    const timespec slice{0, 100'000'000L};  // a tenth of a second
    const int signal_number = sigtimedwait(&signals, nullptr, &slice);
    if (signal_number == SIGHUP) {
      std::string error;
      if (!server.ReopenLog(&error)) std::fprintf(stderr, "plimsek-server: %s\n", error.c_str());
      continue;
    }
    if (signal_number == SIGINT || (signal_number == SIGTERM && server.draining())) {
      server.LogEvent(signal_number == SIGINT ? "SIGINT, stopping" : "second SIGTERM, stopping");
      std::fprintf(stderr, "plimsek-server: %s, stopping\n",
                   signal_number == SIGINT ? "SIGINT" : "SIGTERM");
      return;
    }
    if (signal_number == SIGTERM) {
      std::fprintf(stderr, "plimsek-server: SIGTERM, draining (at most %u s)\n",
                   server.settings().drain_seconds);
      zorvi::platform::NotifyServiceManager("STOPPING=1\nSTATUS=Draining");
      server.BeginDrain();
      drain_began = Clock::now();
      continue;
    }
    if (!server.draining()) continue;
    if (server.Drained()) {
      server.LogEvent("drained, stopping");
      return;
    }
    if (Clock::now() - drain_began >= drain_limit) {
      server.LogEvent("drain time is up, stopping with tests still running");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using zorvi::testserver::CommandLine;

  CommandLine command_line = zorvi::testserver::ParseCommandLine(argc, argv);
  if (!command_line.run) {
    std::fputs(command_line.out_text.c_str(), stdout);
    std::fputs(command_line.err_text.c_str(), stderr);
    return command_line.exit_code;
  }

  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for sigtimedwait below instead of ending the process in the middle of a request.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Server server(command_line.settings);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "plimsek-server: %s\n", error.c_str());
    return zorvi::testserver::kExitCannotRun;
  }
  const auto& settings = server.settings();
  std::fprintf(stderr, "plimsek-server: files from %s, reports in %s (%s) as %s\n",
               settings.files_dir.empty() ? "(none)" : settings.files_dir.c_str(),
               zorvi::testserver::LocationForDisplay(settings.database).c_str(),
               server.store().backend(), settings.server_name.c_str());
  if (settings.speed.download_listen || settings.speed.upload_listen) {
    std::fprintf(stderr, "plimsek-server: speed data ports: download %u, upload %u\n",
                 static_cast<unsigned>(settings.ports.download),
                 static_cast<unsigned>(settings.ports.upload));
  }
  if (settings.capacity.listen) {
    std::fprintf(stderr, "plimsek-server: capacity UDP port %u\n",
                 static_cast<unsigned>(settings.ports.capacity));
  }
  const std::string not_ready = server.NotReadyReason();
  if (!not_ready.empty())
    std::fprintf(stderr, "plimsek-server: not ready: %s\n", not_ready.c_str());
  std::printf("plimsek-server listening on %s\n",
              zorvi::testserver::HostPortText(settings.address, server.http_port()).c_str());
  if (server.admin_port() != 0) {
    std::printf(
        "plimsek-server admin on %s\n",
        zorvi::testserver::HostPortText(settings.admin.address, server.admin_port()).c_str());
  }
  std::fflush(stdout);
  // Every listener is bound: a service manager may send traffic now (readiness for new tests
  // is /readyz's business).
  zorvi::platform::NotifyServiceManager("READY=1\nSTATUS=Serving");

  RunUntilStopped(server, signals);
  server.Stop();
  return zorvi::testserver::kExitOk;
}
