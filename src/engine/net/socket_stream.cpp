/*
 * Adapts an EngineSocket to the stream interface. Read and Write answer -1 for a missing or
 * already failed socket, treat a negative time-out as zero, and clamp sizes to int. Close shuts
 * the connection and sets the failed flag, so every later Read or Write answers -1.
 */
#include "engine/net/socket_stream.h"

#include <climits>
#include <utility>

#include "platform/socket_api.h"

namespace zorvi::engine {
namespace {

int ClampSize(size_t size) {
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

}  // namespace

EngineSocketStream::EngineSocketStream(EngineSocketPtr socket) : socket_(std::move(socket)) {}

int EngineSocketStream::Read(void* buffer, size_t size, int timeout_ms) {
  if (!socket_ || socket_->failed.load() != 0) return -1;
  if (timeout_ms < 0) timeout_ms = 0;
  // Splits milliseconds into the seconds and microseconds the socket calls take: 1500 ms becomes 1
  // s and 500000 µs.
  return SocketReceive(socket_.get(), timeout_ms / 1000, (timeout_ms % 1000) * 1000, buffer,
                       ClampSize(size));
}

int EngineSocketStream::Write(const void* data, size_t size, int timeout_ms) {
  if (!socket_ || socket_->failed.load() != 0) return -1;
  if (timeout_ms < 0) timeout_ms = 0;
  int sent = SocketSendAll(socket_.get(), timeout_ms / 1000, (timeout_ms % 1000) * 1000, data,
                           ClampSize(size));
  // Only a failure with nothing sent becomes -1; a partial send still answers its count.
  if (sent == 0 && size > 0 && socket_->failed.load() != 0) return -1;
  return sent;
}

void EngineSocketStream::Close() {
  if (!socket_) return;
  if (platform::IsValidSocket(socket_->socket)) platform::ShutdownSocket(socket_->socket);
  socket_->failed.store(1);
}

}  // namespace zorvi::engine
