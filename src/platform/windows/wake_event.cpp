// The wake event on Windows, where the wait takes sockets only: a UDP socket on loopback
// connected to itself. Signal sends it a byte, which makes it readable; Clear reads every
// byte that came.
//
// The event starts the socket library itself: it is made before anything else of the process
// touches a socket (the agent's stop signal, a WebServer before its thread starts WinSock), and
// without the start-up WinSock makes no socket at all. The event would then not be valid and
// the command loop would never see the stop: the orderly stop would wait for the watchdog.
#include "platform/wake_event.h"

#include "platform/socket_startup.h"

namespace zorvi::platform {

WakeEvent::WakeEvent() {
  // Counted by WinSock: one more start-up costs nothing and is matched by the process's end.
  if (SocketLibraryStartup(2, 2) != 0) return;
  UniqueSocket socket(OpenSocket(SocketKind::kUdp));
  Ipv4Endpoint self{0x7F000001, 0};
  if (!socket.valid() || BindSocket(socket.get(), self) != 0 ||
      !LocalEndpoint(socket.get(), &self) || ConnectSocket(socket.get(), self) != 0 ||
      !SetSocketNonBlocking(socket.get(), true)) {
    return;
  }
  handle_ = socket.Release();
}

WakeEvent::~WakeEvent() {
  CloseSocket(handle_);
}

void WakeEvent::Signal() const {
  if (!valid()) return;
  const char one = 1;
  // A full buffer is as good as a wake-up: the waiter has bytes to read anyway.
  SendBytes(handle_, &one, 1, kNoWait);
}

void WakeEvent::Clear() const {
  if (!valid()) return;
  char bytes[64];
  while (ReceiveBytes(handle_, bytes, sizeof(bytes), kNoWait) > 0) {
  }
}

}  // namespace zorvi::platform
