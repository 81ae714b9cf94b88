// A byte stream with waiting reads: the seam under the WebSocket session and the HTTP client.
//
// Production streams wrap a socket descriptor (FdStream here, the TLS stream of the local
// server, the engine socket of the HTTP client); tests use the in-memory streams of
// testing/memory_stream.h to feed bytes in any split and to inject failures.
//
// Thread safety: a stream is read by one thread and written by one thread; Close may be called
// from another thread to end a blocked Read (it then returns -1).
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/socket_api.h"

namespace zorvi::platform {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads up to size bytes, waiting at most timeout_ms (0: only what is there already).
  // Returns the bytes read (> 0), 0 when nothing arrived in time, -1 once the stream has ended
  // (the peer closed, an error, or Close).
  virtual int Read(void* buffer, size_t size, int timeout_ms) = 0;
  // Writes data, waiting at most timeout_ms for room. Returns the bytes written, which is short
  // of size only when the time ran out, or -1 on an error.
  virtual int Write(const void* data, size_t size, int timeout_ms) = 0;
  // Ends the stream in both directions; later reads and writes return -1.
  virtual void Close() = 0;
};

// A stream over a connected socket, which it owns. Close shuts the connection down (which wakes
// a reader blocked in another thread); the socket itself is closed by the destructor, once no
// thread can be using its number any more.
class FdStream final : public Stream {
 public:
  explicit FdStream(SocketHandle socket);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  int Read(void* buffer, size_t size, int timeout_ms) override;
  int Write(const void* data, size_t size, int timeout_ms) override;
  void Close() override;
  SocketHandle fd() const { return fd_.get(); }
  bool closed() const { return closed_.load(); }

 private:
  const UniqueSocket fd_;
  std::atomic<bool> closed_{false};
};

// Waits until the socket is readable (kPollIn of socket_api.h) or writable (kPollOut) or
// timeout_ms passed; restarts after signals. 1 ready (including an error or hang-up
// condition), 0 time-out, -1 error.
int PollFd(SocketHandle fd, short events, int timeout_ms);

}  // namespace zorvi::platform
