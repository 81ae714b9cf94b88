/*
 * Runs the self-updater's thread: each pass reads the server's version file, then waits the
 * interval in 5-second ticks, downloading the application when a page asked or, with automatic
 * updates, when the server's version is newer. Check copies the server's version under
 * version_mutex_ for the page threads, whose only way in is GetAppUpdateVersion and the
 * update_requested_ flag; the rest of the thread's state is used only by Run and what it calls.
 * Stop sets stop_, which ends the waits and makes streams from StoppableConnector fail, then
 * joins.
 */
#include "host/app_updater.h"

#include <algorithm>
#include <system_error>

#include "engine/engine_log.h"
#include "engine/net/address_gate.h"
#include "platform/clock.h"

namespace zorvi::host {
namespace {

// Once stop is set every read and write fails with -1 without reaching the inner stream, which is
// how Stop breaks off a request under way; Close still goes through.
class StoppableStream final : public platform::Stream {
 public:
  StoppableStream(std::unique_ptr<platform::Stream> inner, const std::atomic<bool>* stop)
      : inner_(std::move(inner)), stop_(stop) {}
  int Read(void* buffer, size_t size, int timeout_ms) override {
    return stop_->load() ? -1 : inner_->Read(buffer, size, timeout_ms);
  }
  int Write(const void* data, size_t size, int timeout_ms) override {
    return stop_->load() ? -1 : inner_->Write(data, size, timeout_ms);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<platform::Stream> inner_;
  // Not owned: the updater's stop_, which must outlive the stream.
  const std::atomic<bool>* stop_;
};

// The phrase after "App update discarded: "; any result without its own case reads as a save
// failure.
const char* DownloadProblem(DownloadResult result) {
  switch (result) {
    case DownloadResult::kHttpStatus:
      return "the server did not send it";
    case DownloadResult::kTooLarge:
      return "it is larger than the limit";
    case DownloadResult::kNoLength:
      return "the server did not say how long it is";
    case DownloadResult::kIncomplete:
      return "it did not arrive whole";
    case DownloadResult::kChecksum:
      return "its SHA-256 is not the one the version file names";
    default:
      return "it could not be saved";
  }
}

}  // namespace

engine::HttpConnector StoppableConnector(const std::atomic<bool>* stop) {
  engine::HttpConnector sockets = engine::SocketConnector();
  return [sockets, stop](const std::string& host, int port,
                         engine::HttpResponse* response) -> std::unique_ptr<platform::Stream> {
    // No new connection is opened after a stop; a null stream from the sockets passes on as a
    // failed connection.
    if (stop->load()) return nullptr;
    std::unique_ptr<platform::Stream> stream = sockets(host, port, response);
    if (!stream) return nullptr;
    return std::make_unique<StoppableStream>(std::move(stream), stop);
  };
}

AppUpdater::AppUpdater(AppUpdaterSettings settings, engine::HttpConnector connector)
    : settings_(std::move(settings)),
      app_name_(AppNameFromProgramPath(settings_.program_path)),
      server_(ParseUpdateHost(settings_.host)),
      connector_(connector ? std::move(connector) : StoppableConnector(&stop_)),
      log_(settings_.directory, settings_.echo_log),
      current_major_(settings_.current_major),
      current_minor_(settings_.current_minor),
      current_revision_(settings_.current_revision) {}

AppUpdater::~AppUpdater() {
  Stop();
}

bool AppUpdater::Start() {
  // False while a thread runs; clearing stop_ lets a Start after Stop run again.
  if (thread_.joinable()) return false;
  stop_.store(false);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void AppUpdater::Stop() {
  stop_.store(true);
  // Without a running thread this only sets the flag, so a second Stop or the destructor after
  // Stop does no harm.
  if (thread_.joinable()) thread_.join();
}

std::string AppUpdater::version_path() const {
  return settings_.path_root + "/" + app_name_ + "/" + settings_.platform + "/version.txt";
}

std::string AppUpdater::application_path() const {
  return settings_.path_root + "/" + app_name_ + "/" + settings_.platform + "/application";
}

int AppUpdater::GetAppUpdateVersion(int* major, int* minor, char* revision) {
  MutexLock lock(&version_mutex_);
  // server_major_ starts at -1 and stays so until a check has stored a parsed version.
  if (server_major_ < 0) return -1;
  *major = server_major_;
  *minor = server_minor_;
  *revision = server_revision_;
  return 0;
}

int AppUpdater::RequestAppUpdate() {
  {
    MutexLock lock(&version_mutex_);
    if (server_major_ < 0) return -1;
  }
  // Only a flag: the thread takes it at its next tick, at most kTickMs later, and only if the last
  // check was a usable 200.
  update_requested_.store(true);
  return 0;
}

bool AppUpdater::Wait(uint32_t ms) {
  while (ms > 0 && !stop_.load()) {
    // Slices of stop_check_ms, at least 1, so a stop is seen within one slice: 5000 ms at 250 ms
    // is 20 sleeps.
    const uint32_t slice = std::min(ms, std::max<uint32_t>(settings_.stop_check_ms, 1));
    platform::SleepMs(slice);
    ms -= slice;
  }
  return !stop_.load();
}

bool AppUpdater::Newer() const {
  MutexLock lock(&version_mutex_);
  // The revision takes no part: 5.46 with revision b is not newer than 5.46.
  return server_major_ > current_major_.load() ||
         (server_major_ == current_major_.load() && server_minor_ > current_minor_.load());
}

int AppUpdater::Check() {
  const int interval =
      settings_.interval_minutes < 1 ? kDefaultIntervalMinutes : settings_.interval_minutes;
  int wait = interval;
  const std::string path = version_path();
  log_.Printf("Checking version on server. %s/%s\n", settings_.host.c_str(), path.c_str());
  const VersionFileAnswer answer = FetchVersionFile(connector_, server_, "/" + path);
  // A body over the bound is not parsed, so version_ keeps what the previous check found.
  if (!answer.too_large) ParseVersionFile(answer.body, app_name_, &version_);
  int32_t major, minor;
  {
    MutexLock lock(&version_mutex_);
    server_major_ = version_.major;
    server_minor_ = version_.minor;
    server_revision_ = version_.revision;
    major = server_major_;
    minor = server_minor_;
  }
  log_.Printf("HttpGet returned %d. Version on server is %d.%d\n", answer.status, major, minor);
  if (answer.too_large) {
    log_.Printf("The version file is larger than %zu bytes and was not read\n",
                kMaxVersionFileBytes);
  }
  if (answer.status == 0) {
    // Status 0 means no answer: failures 1, 2 and 3 wait that many minutes; from the fourth in a
    // row failures_ stays 3 and wait keeps the full interval. Any answer resets the count.
    if (failures_ < kMaxQuickRetries) {
      ++failures_;
      wait = failures_;
    }
  } else {
    failures_ = 0;
  }
  last_status_ = answer.status;
  last_check_usable_ = answer.status == 200 && !answer.too_large;
  // A new check lifts the hold a refused download set.
  hold_auto_update_ = false;
  checks_.fetch_add(1);
  return wait;
}

void AppUpdater::Download() {
  const std::string path = application_path();
  log_.Printf("Downloading %s/%s\n", settings_.host.c_str(), path.c_str());
  const DownloadOutcome outcome =
      DownloadApplication(connector_, server_, "/" + path, settings_.directory, version_,
                          settings_.max_application_bytes);
  switch (outcome.result) {
    case DownloadResult::kSaved:
      // Only a saved file moves the current version, so Newer turns false and automatic updates
      // stop fetching that version.
      current_major_.store(version_.major);
      current_minor_.store(version_.minor);
      current_revision_.store(version_.revision);
      downloads_.fetch_add(1);
      log_.Printf("Version %d.%d saved as %s/%s (%lld bytes, SHA-256 %s)\n", version_.major,
                  version_.minor, settings_.directory.c_str(), kApplicationFileName,
                  static_cast<long long>(outcome.received), outcome.sha256.c_str());
      return;
    case DownloadResult::kCannotCreate:
      return;  // as a file that cannot be opened always was: skipped without a message
    case DownloadResult::kWriteError:
      engine::LogPrintf("App update write error");
      return;
    default:
      // Not fetched again before the next check, which may find another file.
      hold_auto_update_ = true;
      log_.Printf("App update discarded: %s (HTTP status %d, %lld bytes declared, %lld received)\n",
                  DownloadProblem(outcome.result), outcome.status,
                  static_cast<long long>(outcome.declared),
                  static_cast<long long>(outcome.received));
      return;
  }
}

bool AppUpdater::FetchedOnRequest() const {
  // Equal only when the last page-requested fetch was for this exact version, revision and
  // checksum; a change in any of them allows one more fetch.
  return fetched_on_request_ && fetched_on_request_->major == version_.major &&
         fetched_on_request_->minor == version_.minor &&
         fetched_on_request_->revision == version_.revision &&
         fetched_on_request_->sha256 == version_.sha256;
}

void AppUpdater::Run() {
  // The update server is the user's own configuration, not a page's target: whatever test runs
  // meanwhile, its page's address rule is not this thread's.
  const engine::ScopedAddressGate own(engine::OpenAddressGate());
  log_.Printf("AppUpdaterThread running\nCurrent version of app is %d.%d\n",
              settings_.current_major, settings_.current_minor);
  while (!stop_.load()) {
    const int wait_minutes = Check();
    // 12 ticks of kTickMs make a minute: a 10-minute wait is 120 ticks.
    for (int tick = 0; tick < wait_minutes * 12; ++tick) {
      // major >= 0 keeps downloads to checks that found a version.
      if (last_status_ == 200 && last_check_usable_ && version_.major >= 0) {
        // An accepted offer, or an automatic update to a newer version. Any page may accept
        // an offer, as often as it likes: one version file's download is fetched once for
        // them all, whether it succeeded or not.
        if (update_requested_.exchange(false)) {
          if (FetchedOnRequest()) {
            log_.Printf("Version %d.%d was fetched already; not fetched again\n", version_.major,
                        version_.minor);
          } else {
            // Recorded before the download, so a refused or failed one also counts as fetched.
            fetched_on_request_ = version_;
            Download();
          }
        } else if (settings_.auto_update && !hold_auto_update_ && Newer()) {
          Download();
        }
      }
      if (!Wait(kTickMs)) return;
    }
  }
}

}  // namespace zorvi::host
