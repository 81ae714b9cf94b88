// What the capacity engine's component tests share: a scripted UDP peer that stands where the
// server's capacity service would (it answers each datagram as the test tells it to), a
// capacity context aimed at it for running one exchange at a time, short timings, and the
// engine log.
//
// Ownership: a ScriptedPeer owns its port and thread; its handler runs on that thread and
// must only touch what the test keeps alive until the peer is gone (declare the peer last).
// Thread safety: Sent()/Received() may be read from the test's thread while the peer runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capacity/capacity_context.h"
#include "testserver/common/udp_endpoint.h"

namespace zorvi::component {

// Timings a tenth of the protocol's or less, so that a retry sequence takes a fraction of a
// second; the streams stay long enough to carry a few hundred packets.
engine::CapacityTimings ShortTimings();

struct PeerDatagram {
  std::string bytes;
  int64_t arrival_us = 0;
};

class ScriptedPeer {
 public:
  // Answers one datagram: the handler gets it and a way to reply to its sender.
  using Reply = std::function<void(const std::string& bytes)>;
  using Handler = std::function<void(const PeerDatagram& d, const Reply& reply)>;

  explicit ScriptedPeer(Handler handler);
  ~ScriptedPeer();

  uint16_t port() const { return endpoint_.port(); }
  std::vector<PeerDatagram> Received() const;
  // Received datagrams of one type.
  std::vector<PeerDatagram> ReceivedOfType(uint16_t type) const;

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<PeerDatagram> received_;
  testserver::UdpEndpoint endpoint_;  // last: its thread uses the members above
};

// Big-endian helpers for building the peer's answers by hand.
void PutBytes(std::string* out, uint64_t value, size_t n);
uint64_t GetBytes(const std::string& s, size_t at, size_t n);
// Type and session of a datagram the agent sent.
uint64_t SessionOf(const std::string& datagram);
std::string ServerHead(uint16_t type, uint64_t session);

// A context aimed at 127.0.0.1:port as the worker would have it after the server's information
// (ticket zeros, the limits given), with short timings.
std::unique_ptr<engine::CapacityTestContext> ContextFor(uint16_t port, int direction,
                                                        uint32_t packet_size);

class CapacityComponentTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// The engine log's whole text.
std::string CapacityLog();
size_t Count(const std::string& text, const std::string& part);

}  // namespace zorvi::component
