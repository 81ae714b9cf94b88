// The pieces of the peer tests' delay relay (delay_relay_main.cpp): a userspace program on a TUN
// device in a router namespace that holds every forwarded packet for a fixed time, because this
// kernel has no netem to delay a link.
//
// Policy routing sends the router's forwarded packets into the TUN device; the relay reads each,
// adds 1 to its IPv4 TTL (the kernel decremented it once on the way in and will again on the way
// out, and the relay must not show as an extra hop), keeps it until its time has come, and
// writes it back, in the order it came. A queue beyond its byte limit drops what arrives.
//
// Ownership: the queue owns copies of the packets. Thread safety: one thread uses a queue.
// Failure: a packet that is not IPv4 (or too short to be) passes unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zorvi::peers {

// Adds 1 to an IPv4 packet's TTL and updates its header checksum to match (RFC 1624). False,
// with the packet unchanged, when it is no IPv4 packet or its TTL is already 255.
bool AddOneToTtl(uint8_t* packet, size_t length);

// The IPv4 header checksum over `header_length` bytes, as it should stand in the header.
uint16_t Ipv4HeaderChecksum(const uint8_t* header, size_t header_length);

class DelayQueue {
 public:
  DelayQueue(int64_t delay_ns, size_t limit_bytes) : delay_ns_(delay_ns), limit_(limit_bytes) {}

  // Keeps a copy of the packet until now_ns + the delay; false (dropped) when the queue holds
  // its limit already.
  bool Push(const uint8_t* packet, size_t length, int64_t now_ns);
  // The oldest packet whose time has come, or null. It stays valid until the next call.
  const std::vector<uint8_t>* PopDue(int64_t now_ns);
  // Nanoseconds until the oldest packet is due (0 when it is); -1 when the queue is empty.
  int64_t NanosUntilDue(int64_t now_ns) const;

  size_t packets() const { return queue_.size(); }
  size_t bytes() const { return bytes_; }
  uint64_t dropped() const { return dropped_; }

 private:
  struct Held {
    int64_t due_ns;
    std::vector<uint8_t> bytes;
  };

  int64_t delay_ns_;
  size_t limit_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
  std::deque<Held> queue_;
  std::vector<uint8_t> popped_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of sent packets, used again
};

}  // namespace zorvi::peers
