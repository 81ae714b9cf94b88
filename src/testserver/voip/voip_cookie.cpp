#include "testserver/voip/voip_cookie.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <random>

namespace zorvi::testserver::voip {
namespace {

void Put(uint8_t* at, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

int64_t PeriodOf(int64_t now_us) {
  return now_us / kCookiePeriodUs;
}

}  // namespace

CookieJar::CookieJar() {
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    std::random_device device;
    for (uint8_t& b : secret_) b = static_cast<uint8_t>(device());
  }
}

uint64_t CookieJar::Compute(const sockaddr_in& from, uint64_t session, int64_t period) const {
  // Period, address and port as they are on the wire, session id: 22 bytes.
  uint8_t message[22];
  Put(message, static_cast<uint64_t>(period), 8);
  Put(message + 8, ntohl(from.sin_addr.s_addr), 4);
  Put(message + 12, ntohs(from.sin_port), 2);
  Put(message + 14, session, 8);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), message, sizeof(message),
           digest, &length) == nullptr ||
      length < 8) {
    return 0;  // never valid: Valid refuses a cookie of 0
  }
  uint64_t cookie = 0;
  for (int i = 0; i < 8; ++i) cookie = cookie << 8 | digest[i];
  return cookie;
}

uint64_t CookieJar::Issue(const sockaddr_in& from, uint64_t session, int64_t now_us) const {
  return Compute(from, session, PeriodOf(now_us));
}

bool CookieJar::Valid(const sockaddr_in& from, uint64_t session, uint64_t cookie,
                      int64_t now_us) const {
  if (cookie == 0) return false;
  const int64_t period = PeriodOf(now_us);
  return cookie == Compute(from, session, period) || cookie == Compute(from, session, period - 1);
}

}  // namespace zorvi::testserver::voip

namespace zorvi::testserver::voip {

void ReachableAddresses::Note(uint32_t address, int64_t now_us) {
  MutexLock lock(&mutex_);
  last_[address] = now_us;
  order_.emplace_back(now_us, address);
  TrimLocked(now_us);
}

bool ReachableAddresses::Recent(uint32_t address, int64_t now_us) {
  MutexLock lock(&mutex_);
  TrimLocked(now_us);
  const auto it = last_.find(address);
  return it != last_.end() && now_us - it->second <= keep_us_;
}

size_t ReachableAddresses::size() {
  MutexLock lock(&mutex_);
  return last_.size();
}

void ReachableAddresses::TrimLocked(int64_t now_us) {
  // The front is the oldest note: stale (the address was noted again since), expired, or the
  // oldest address while the table holds too many, or too many notes of the same few.
  while (!order_.empty()) {
    const auto [noted, address] = order_.front();
    const auto it = last_.find(address);
    const bool live = it != last_.end() && it->second == noted;
    if (live && now_us - noted <= keep_us_ && last_.size() <= capacity_ &&
        order_.size() <= 2 * capacity_) {
      break;
    }
    if (live) last_.erase(it);
    order_.pop_front();
  }
}

}  // namespace zorvi::testserver::voip
