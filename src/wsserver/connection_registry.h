// The page connections of the agent's listeners, by connection id: one registry that both
// listeners share, so that a reply finds its connection in one look-up, whichever listener
// accepted it.
//
// Connection ids are the registry's own numbers, from 1 up, never given twice: a page that
// connects after another one has gone never receives what was meant for the earlier page (a
// descriptor number is handed out again at once). A listener adds each session it accepts under
// its own owner tag, takes its ended sessions back to free them, and takes all of them back
// when it stops; once taken back, a session receives nothing more.
//
// Ownership: the registry holds a shared reference to each session from Add until it is taken
// back; the listener that took it ends it (Destroy).
// Thread safety: every call from any thread. DeliverMessage sends outside the registry's lock,
// so a router may call it from a session thread, and one slow page never holds up the others.
// Failure: a message for an id that has no session (closed, never given, negative) is dropped;
// DeliverMessage answers false.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "wsserver/http_server_session.h"

namespace zorvi::wsserver {

class ConnectionRegistry {
 public:
  // Tells whose sessions are whose (a listener passes itself); never dereferenced.
  using Owner = const void*;
  using Sessions = std::vector<std::shared_ptr<HttpServerSession>>;

  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // The id for the next connection.
  int NextId() EXCLUDES(mutex_);
  // Lists a session under its id (session->id()) before it starts, so that an answer to its
  // first message finds it.
  void Add(Owner owner, std::shared_ptr<HttpServerSession> session) EXCLUDES(mutex_);

  // Sends text as one text frame to the session with that id (only while it is Open). True
  // when the id has a session (of owner, unless owner is null), also when nothing could be sent
  // because the session is not Open.
  bool DeliverMessage(int connection_id, std::string_view text, Owner owner = nullptr)
      EXCLUDES(mutex_);

  // Takes back owner's sessions whose threads have finished, in the order they were added.
  Sessions TakeFinished(Owner owner) EXCLUDES(mutex_);
  // Takes back all of owner's sessions.
  Sessions TakeAll(Owner owner) EXCLUDES(mutex_);

  size_t Count(Owner owner) const EXCLUDES(mutex_);

 private:
  struct Entry {
    Owner owner;
    std::shared_ptr<HttpServerSession> session;
  };
  template <typename Pick>
  Sessions Take(Owner owner, Pick pick) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  int next_id_ GUARDED_BY(mutex_) = 1;
  // Ordered by id, which is the order of acceptance.
  std::map<int, Entry> sessions_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::wsserver
