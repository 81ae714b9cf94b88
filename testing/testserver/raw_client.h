// A raw loopback client for tests of the test server's data services: it sends what a test
// tells it to, piece by piece, and collects what arrives, with a time limit on every wait.
//
// Thread safety: one client belongs to one thread. Failure: the constructor throws
// std::runtime_error when it cannot connect (a broken test environment); the other calls answer
// false when their wait ran out or the connection ended first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/loopback.h"

namespace zorvi::testserver::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port, with TCP_NODELAY so that each Send leaves at once.
  explicit RawClient(uint16_t port);

  int fd() const { return fd_.get(); }
  bool Send(std::string_view bytes);
  // Waits until at least n bytes have arrived in all.
  bool ReadAtLeast(size_t n, int timeout_ms = 5000);
  // Waits until needle appears in what arrived, at or after `from`; *at gets its position.
  bool ReadUntil(std::string_view needle, size_t from, size_t* at, int timeout_ms = 5000);
  // Waits until the server closes (or resets) the connection.
  bool ReadUntilClosed(int timeout_ms = 5000);
  // Closes the sending direction.
  void ShutdownWrite();
  void Close() { fd_.Reset(); }

  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  // One wait and read; false when nothing came in time or the connection ended.
  bool ReadSome(int timeout_ms);

  zorvi::testing::UniqueFd fd_;
  std::string received_;
  bool closed_ = false;
};

}  // namespace zorvi::testserver::testing
