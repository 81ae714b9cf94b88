// A platform::Stream over an EngineSocket, so that the HTTP exchange runs the same over a real
// connection as over the in-memory streams of the tests.
//
// Read maps to SocketReceive (poll, then a non-blocking receive), Write to SocketSendAll with
// the given time limit. Write answers the bytes sent, -1 only when the socket failed before any
// byte went out (a partly sent text still counts its bytes, which callers log).
//
// Ownership: the stream owns the socket; destroying it closes the descriptor.
// Thread safety: one reader and one writer thread; Close may come from any thread (it shuts the
// connection down, which wakes a blocked reader; the descriptor is closed by the destructor).
#pragma once

#include <cstddef>

#include "engine/net/socket.h"
#include "platform/stream.h"

namespace zorvi::engine {

class EngineSocketStream final : public platform::Stream {
 public:
  explicit EngineSocketStream(EngineSocketPtr socket);
  ~EngineSocketStream() override = default;
  EngineSocketStream(const EngineSocketStream&) = delete;
  EngineSocketStream& operator=(const EngineSocketStream&) = delete;

  int Read(void* buffer, size_t size, int timeout_ms) override;
  int Write(const void* data, size_t size, int timeout_ms) override;
  void Close() override;

  EngineSocket* socket() const { return socket_.get(); }

 private:
  EngineSocketPtr socket_;
};

}  // namespace zorvi::engine
