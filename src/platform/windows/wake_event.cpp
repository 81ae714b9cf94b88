// The wake event on Windows, where the wait takes sockets only: a UDP socket on loopback
// connected to itself. Signal sends it a byte, which makes it readable; Clear reads every
// byte that came.
#include "platform/wake_event.h"

namespace zorvi::platform {

WakeEvent::WakeEvent() {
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
