// The self-updater of a managed agent: a thread that reads the update server's version file
// now and then and, when the page accepts the update (or, if so configured, whenever the
// server's version is newer), downloads the new application to "appupdate" in the program
// directory. Installing it is not its business: it fetches the file and remembers that the
// current version is now the server's, so that the same version is not fetched again.
//
// The thread: log "AppUpdaterThread running\nCurrent version of app is %d.%d\n"; then for
// ever: log "Checking version on server. %s/%s\n" (host, path), read
// <root>/<app>/<platform>/version.txt, log "HttpGet returned %d. Version on server is %d.%d\n";
// wait the interval (1440 minutes unless given) in 5-second ticks, at each tick downloading
// <root>/<app>/<platform>/application when asked to and the last check answered 200 with a
// version. A page's request fetches one version file's application once (the same version,
// revision and checksum are not fetched again on request, whichever page asks, whatever came
// of the first download), so that no page can make the agent download again and again. When the
// server did not answer at all, the next check comes 1, 2, then 3 minutes later; from the fourth
// failure in a row on, after the full interval.
//
// Ownership: the updater owns its thread and joins it in Stop (also run by the destructor).
// Register it with agent::SetAppUpdateSource after Start and unregister it before it goes.
// Thread safety: GetAppUpdateVersion and RequestAppUpdate from any thread (the page's); Start
// and Stop from the owner's. Time passes through platform/clock.h, so a FakeClock runs the
// waits through. Failure: no answer, an error status or a bad download are logged and tried
// again later; none of them ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "agent/app_updater_link.h"
#include "base/thread_annotations.h"
#include "engine/net/http_transport.h"
#include "host/update_fetch.h"
#include "host/updater_log.h"
#include "host/version_file.h"

namespace zorvi::host {

inline constexpr const char* kUpdatePathRoot = "appupdates";
inline constexpr const char* kUpdatePlatform = "linux";
inline constexpr int kDefaultIntervalMinutes = 1440;
inline constexpr int kTickMs = 5000;
inline constexpr int kMaxQuickRetries = 3;

struct AppUpdaterSettings {
  std::string directory;  // program directory: the updater log and "appupdate"
  std::string host;       // "host" or "host:port"
  std::string path_root = kUpdatePathRoot;
  std::string program_path;  // the application's name comes from it
  std::string platform = kUpdatePlatform;
  int32_t current_major = 0;
  int32_t current_minor = 0;
  char current_revision = 0;
  bool auto_update = false;
  int interval_minutes = 0;  // below 1: kDefaultIntervalMinutes
  uint64_t max_application_bytes = kDefaultMaxApplicationBytes;
  bool echo_log = true;  // the updater log also to standard output
  // How often a wait looks at the stop request (so that a stop is prompt). Tests on a fake
  // clock raise it to the tick, so that their waits take a few yields instead of thousands.
  uint32_t stop_check_ms = 250;
};

class AppUpdater final : public agent::AppUpdateSource {
 public:
  // connector: how requests reach the server (the engine's sockets when empty).
  explicit AppUpdater(AppUpdaterSettings settings, engine::HttpConnector connector = {});
  ~AppUpdater() override;
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // Starts the thread without waiting for it. False when it cannot start.
  bool Start();
  // Asks the thread to end (a request under way is broken off) and returns at once.
  void RequestStop() { stop_.store(true); }
  // RequestStop, then joins the thread.
  void Stop();

  int GetAppUpdateVersion(int* major, int* minor, char* revision) override;
  int RequestAppUpdate() override;

  const std::string& app_name() const { return app_name_; }
  std::string version_path() const;
  std::string application_path() const;
  // The running version as the updater sees it (the server's after a download).
  int32_t current_major() const { return current_major_.load(); }
  int32_t current_minor() const { return current_minor_.load(); }
  // Checks and downloads made so far (for tests and the status command).
  int checks() const { return checks_.load(); }
  int downloads() const { return downloads_.load(); }
  UpdaterLog& log() { return log_; }

 private:
  void Run();
  // One version check; the minutes to wait before the next.
  int Check();
  void Download();
  bool Newer() const;
  // The version file read last names what a page's request has fetched already.
  bool FetchedOnRequest() const;
  // Waits ms in short slices; false when asked to stop.
  bool Wait(uint32_t ms);

  const AppUpdaterSettings settings_;
  const std::string app_name_;
  const UpdateServerAddress server_;
  engine::HttpConnector connector_;
  UpdaterLog log_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> update_requested_{false};
  // The server's version as the last check found it: written by the thread, read by the
  // page's threads as one whole.
  mutable Mutex version_mutex_;
  int32_t server_major_ GUARDED_BY(version_mutex_) = -1;
  int32_t server_minor_ GUARDED_BY(version_mutex_) = 0;
  char server_revision_ GUARDED_BY(version_mutex_) = 0;
  std::atomic<int32_t> current_major_;
  std::atomic<int32_t> current_minor_;
  std::atomic<char> current_revision_;
  std::atomic<int> checks_{0};
  std::atomic<int> downloads_{0};

  // The thread's own state.
  ServerVersion version_;
  int last_status_ = 0;
  bool last_check_usable_ = false;  // 200 with a version file within its bound
  bool hold_auto_update_ = false;   // a download was refused: wait for the next check
  std::optional<ServerVersion> fetched_on_request_;  // what a page's request fetched last
  int failures_ = 0;

  std::thread thread_;
};

// A connector whose connections end (reads and writes fail at once) when stop is set: the
// engine's sockets underneath, each read waiting at most the client's short receive slice.
engine::HttpConnector StoppableConnector(const std::atomic<bool>* stop);

}  // namespace zorvi::host
