// plimsek-server: the reference test server. Parses the command line, starts the server,
// prints the bound address on one "listening on" line (scripts read the port from it) and runs
// until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "testserver/command_line.h"
#include "testserver/server.h"

int main(int argc, char** argv) {
  using zorvi::testserver::CommandLine;
  using zorvi::testserver::Server;

  CommandLine command_line = zorvi::testserver::ParseCommandLine(argc, argv);
  if (!command_line.run) {
    std::fputs(command_line.out_text.c_str(), stdout);
    std::fputs(command_line.err_text.c_str(), stderr);
    return command_line.exit_code;
  }

  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for sigwait below instead of ending the process in the middle of a request.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Server server(command_line.settings);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "plimsek-server: %s\n", error.c_str());
    return zorvi::testserver::kExitCannotRun;
  }
  const auto& settings = server.settings();
  std::fprintf(stderr, "plimsek-server: files from %s, reports in %s\n",
               settings.files_dir.empty() ? "(none)" : settings.files_dir.c_str(),
               settings.database.c_str());
  if (settings.speed.download_listen || settings.speed.upload_listen) {
    std::fprintf(stderr, "plimsek-server: speed data ports: download %u, upload %u\n",
                 static_cast<unsigned>(settings.ports.download),
                 static_cast<unsigned>(settings.ports.upload));
  }
  if (settings.capacity.listen) {
    std::fprintf(stderr, "plimsek-server: capacity UDP port %u\n",
                 static_cast<unsigned>(settings.ports.capacity));
  }
  std::printf("plimsek-server listening on %s:%u\n", settings.address.c_str(),
              static_cast<unsigned>(server.http_port()));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::fprintf(stderr, "plimsek-server: %s, stopping\n",
               signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  server.Stop();
  return zorvi::testserver::kExitOk;
}
