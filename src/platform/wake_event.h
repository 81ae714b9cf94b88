// WakeEvent: wakes a thread that sleeps in PollSockets (socket_api.h) beside its sockets (the
// local server's listening thread, the command loop), so that it needs no periodic wake-up.
//
// Linux: a non-blocking eventfd, readable while signalled. A system whose wait takes sockets
// only (Windows) may use a socket here that Signal makes readable; it then starts its socket
// library itself, since an event may be made before anything else of the process uses one.
//
// Ownership: the event owns what it made and releases it when it goes.
// Thread safety: Signal from any thread (also while the owner waits); Clear and the wait by the
// one waiting thread.
// Failure: an event that could not be made is not valid(): its handle() is kInvalidSocket,
// which PollSockets passes over, and Signal does nothing; the waiter then has to look at its
// flags on a time limit of its own.
#pragma once

#include "platform/socket_api.h"

namespace zorvi::platform {

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool valid() const { return IsValidSocket(handle_); }
  // What to wait on with PollSockets (kPollIn): readable once signalled, until Clear.
  SocketHandle handle() const { return handle_; }
  // Makes the handle readable; several signals before a Clear are one.
  void Signal() const;
  // Takes the signal back, after the waiter woke.
  void Clear() const;

 private:
  SocketHandle handle_ = kInvalidSocket;
};

}  // namespace zorvi::platform
