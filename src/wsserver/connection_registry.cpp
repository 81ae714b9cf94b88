/*
 * Maps connection ids to an owner tag and a session under one mutex. Each look-up or removal
 * happens under the lock. A delivery copies the session's shared pointer out and sends after the
 * lock is released, so a slow send never blocks other callers.
 */
#include "wsserver/connection_registry.h"

#include <climits>
#include <utility>

namespace zorvi::wsserver {

int ConnectionRegistry::NextId() {
  MutexLock lock(&mutex_);
  // Two thousand million connections in one run would end the numbers; an id is never given
  // twice, so from then on no connection gets one.
  if (next_id_ == INT_MAX) return -1;
  return next_id_++;
}

void ConnectionRegistry::Add(Owner owner, std::shared_ptr<HttpServerSession> session) {
  const int id = session->id();
  MutexLock lock(&mutex_);
  // A second Add with the same id replaces the earlier entry.
  sessions_.insert_or_assign(id, Entry{owner, std::move(session)});
}

bool ConnectionRegistry::DeliverMessage(int connection_id, std::string_view text, Owner owner) {
  std::shared_ptr<HttpServerSession> session;
  {
    MutexLock lock(&mutex_);
    const auto it = sessions_.find(connection_id);
    // A null owner matches any entry.
    if (it == sessions_.end() || (owner != nullptr && it->second.owner != owner)) return false;
    // The copied pointer keeps the session alive even if TakeAll removes it before SendText runs.
    session = it->second.session;
  }
  session->SendText(text);
  return true;
}

template <typename Pick>
ConnectionRegistry::Sessions ConnectionRegistry::Take(Owner owner, Pick pick) {
  Sessions taken;
  MutexLock lock(&mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.owner == owner && pick(*it->second.session)) {
      taken.push_back(std::move(it->second.session));
      // erase returns the next iterator, so the loop stays valid while it removes entries.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

ConnectionRegistry::Sessions ConnectionRegistry::TakeFinished(Owner owner) {
  return Take(owner, [](const HttpServerSession& s) { return s.finished(); });
}

ConnectionRegistry::Sessions ConnectionRegistry::TakeAll(Owner owner) {
  return Take(owner, [](const HttpServerSession&) { return true; });
}

size_t ConnectionRegistry::Count(Owner owner) const {
  MutexLock lock(&mutex_);
  size_t n = 0;
  for (const auto& [id, entry] : sessions_) {
    if (entry.owner == owner) ++n;
  }
  return n;
}

}  // namespace zorvi::wsserver
