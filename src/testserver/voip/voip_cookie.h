// Proof that the address a ReceiveSessionStart came from receives what is sent to it, before a
// stream of up to 300000 datagrams goes there (a start's source address is whatever its sender
// wrote in it).
//
// CookieJar: a cookie is the first 8 bytes of HMAC-SHA256 under a secret the server draws at
// start-up, over the requester's address and port, the session id and the current 30-second
// period. It is valid in its own period and the next, so that an agent answers well within its
// lifetime (it answers at once) and a cookie seen on the way cannot be used for another address
// or session. The server keeps nothing per cookie: a flood of spoofed starts costs it one hash
// each and no memory.
//
// ReachableAddresses: addresses that lately completed a TCP exchange with the server (the
// handshake is a proof of its own); an agent fetches the configuration over HTTP right before it
// asks for a stream. Bounded: the oldest address goes when the table is full, and entries leave
// in the order they were noted, so no call walks the whole table.
//
// Thread safety: CookieJar is const after construction, any thread; ReachableAddresses locks.
// Failure: none (a secret that cannot be drawn from the system's generator is drawn from
// std::random_device).
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"

namespace zorvi::testserver::voip {

inline constexpr int64_t kCookiePeriodUs = 30 * 1000000ll;
inline constexpr int64_t kReachableKeepUs = 120 * 1000000ll;
inline constexpr size_t kReachableCapacity = 4096;

class CookieJar {
 public:
  using Secret = std::array<uint8_t, 32>;

  CookieJar();  // a fresh random secret
  explicit CookieJar(const Secret& secret) : secret_(secret) {}

  // The cookie for a start from `from` with session id `session` at now_us (steady clock).
  uint64_t Issue(const sockaddr_in& from, uint64_t session, int64_t now_us) const;
  // True when cookie was issued for this address, port and session in this period or the last.
  bool Valid(const sockaddr_in& from, uint64_t session, uint64_t cookie, int64_t now_us) const;

 private:
  uint64_t Compute(const sockaddr_in& from, uint64_t session, int64_t period) const;

  Secret secret_{};
};

class ReachableAddresses {
 public:
  explicit ReachableAddresses(size_t capacity = kReachableCapacity,
                              int64_t keep_us = kReachableKeepUs)
      : capacity_(capacity), keep_us_(keep_us) {}

  // address in network order, as in sockaddr_in.
  void Note(uint32_t address, int64_t now_us);
  bool Recent(uint32_t address, int64_t now_us);
  size_t size();

 private:
  void TrimLocked(int64_t now_us) REQUIRES(mutex_);

  const size_t capacity_;
  const int64_t keep_us_;
  Mutex mutex_;
  std::unordered_map<uint32_t, int64_t> last_ GUARDED_BY(mutex_);
  // (time noted, address) in the order noted; an entry older than the address's last is stale.
  std::deque<std::pair<int64_t, uint32_t>> order_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::testserver::voip
