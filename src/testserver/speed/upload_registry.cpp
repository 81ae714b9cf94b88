/*
 * Keeps the state of HTTP-mode uploads. Each Upload record holds its ByteTimeline, its published
 * statistics and a created, receiving or finished state under its own mutex, and wakes report
 * waiters through a condition variable whenever it may have settled. The registry maps random
 * 16-digit hex ids to shared records. The POST side goes Create, Find, BeginReceiving, AddBytes,
 * then MarkIdle or Finish; a report handler goes Find, then WaitSettled. Expired records are
 * dropped lazily, only inside Create and Find.
 */
#include "testserver/speed/upload_registry.h"

#include <cstdio>

namespace zorvi::testserver {

Upload::Upload(size_t max_ms, Clock::time_point now) : timeline_(max_ms), last_activity_(now) {}

bool Upload::BeginReceiving() {
  MutexLock lock(&mutex_);
  // Only the first claim moves kCreated to kReceiving; a second POST for the same id, or one after
  // Finish, is refused.
  if (state_ != State::kCreated) return false;
  state_ = State::kReceiving;
  last_activity_ = Clock::now();
  return true;
}

void Upload::AddBytes(int64_t now_ms, uint64_t bytes) {
  MutexLock lock(&mutex_);
  timeline_.Add(now_ms, bytes);
  // Clearing idle makes a report wait for the next MarkIdle. No notify is needed here, because new
  // bytes never settle a record.
  idle_ = false;
  last_activity_ = Clock::now();
}

void Upload::MarkIdle(std::string statistics) {
  {
    MutexLock lock(&mutex_);
    statistics_ = std::move(statistics);
    idle_ = true;
  }
  // Waiters are woken after the lock is released, so they can take it at once.
  changed_.NotifyAll();
}

void Upload::Finish(std::string statistics) {
  {
    MutexLock lock(&mutex_);
    statistics_ = std::move(statistics);
    state_ = State::kFinished;
    last_activity_ = Clock::now();
  }
  changed_.NotifyAll();
}

void Upload::Shutdown() {
  {
    MutexLock lock(&mutex_);
    shutdown_ = true;
  }
  changed_.NotifyAll();
}

bool Upload::SettledLocked() const {
  // A record whose POST has not begun is not settled either: the agent may ask for the report
  // before the server's thread for its upload got to run.
  return shutdown_ || state_ == State::kFinished || (state_ == State::kReceiving && idle_);
}

Upload::Report Upload::WaitSettled(std::chrono::milliseconds max_wait) {
  MutexLock lock(&mutex_);
  // Returns when settled or when max_wait runs out; after a timeout the copy is taken anyway, so
  // it may be partial or empty.
  changed_.WaitFor(&mutex_, max_wait, [this]() REQUIRES(mutex_) { return SettledLocked(); });
  return Report{timeline_, statistics_};
}

bool Upload::receiving() const {
  MutexLock lock(&mutex_);
  return state_ == State::kReceiving;
}

Upload::Clock::time_point Upload::last_activity() const {
  MutexLock lock(&mutex_);
  return last_activity_;
}

UploadRegistry::UploadRegistry(size_t max_uploads, size_t max_ms,
                               std::chrono::milliseconds keep_for, NowFn now)
    : max_uploads_(max_uploads),
      max_ms_(max_ms),
      keep_for_(keep_for),
      now_(std::move(now)),
      random_(std::random_device{}()) {}

// Runs only from Create and Find under the registry lock, and takes each record's own lock in turn
// through receiving() and last_activity().
void UploadRegistry::DropExpiredLocked(Upload::Clock::time_point now) {
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    const Upload& upload = *it->second;
    // A record still receiving stays: its receiver ends by its own time limit, and then the
    // record ages like any other.
    if (!upload.receiving() && now - upload.last_activity() >= keep_for_) {
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string UploadRegistry::Create() {
  Upload::Clock::time_point now = now_();
  MutexLock lock(&mutex_);
  // After Shutdown no record is created; the empty id is the same refusal a full registry gives.
  if (shutdown_) return "";
  DropExpiredLocked(now);
  if (uploads_.size() >= max_uploads_) return "";
  std::string id;
  // Each try prints one 64-bit draw as 16 zero-padded hex digits (a draw of 0xab gives
  // 00000000000000ab), and draws again if that id is already taken.
  do {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(random_()));
    id = text;
  } while (uploads_.count(id) != 0);
  uploads_.emplace(id, std::make_shared<Upload>(max_ms_, now));
  return id;
}

// An expired id answers null, since the lookup ages the map first.
std::shared_ptr<Upload> UploadRegistry::Find(std::string_view id) {
  MutexLock lock(&mutex_);
  DropExpiredLocked(now_());
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second;
}

void UploadRegistry::Shutdown() {
  MutexLock lock(&mutex_);
  shutdown_ = true;
  for (auto& [id, upload] : uploads_) upload->Shutdown();
}

size_t UploadRegistry::size() const {
  MutexLock lock(&mutex_);
  return uploads_.size();
}

}  // namespace zorvi::testserver
