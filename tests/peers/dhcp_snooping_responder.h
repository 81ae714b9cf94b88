// A small scripted DHCP server for the DHCP peers test, standing for what dnsmasq does not show:
// the segment of a switch with DHCP snooping, where a DISCOVER whose chaddr is not the hardware
// address it was sent from gets no answer, and a server whose offers pad their options, use an
// option overload (the file field holds options) and leave siaddr 0 (the server is named only by
// option 54).
//
// It runs on a thread of its own inside the server namespace: a packet socket on the server's
// interface sees each DISCOVER with the Ethernet source it came from; a UDP socket bound to
// that interface broadcasts the offer to port 68. Every DISCOVER and what became of it is
// written to its log (the test's ground truth, printed beside the agent's figures).
//
// Ownership: owns its sockets and thread; the destructor stops and joins. Thread safety: the
// readers may be called from any thread. Failure: ready() is false, with the reason in error(),
// when the namespace or a socket could not be had.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvi::peers {

struct SnoopingOffer {
  uint32_t yiaddr = 0;     // host order
  uint32_t server_id = 0;  // option 54, host order
  std::string codes;       // the option codes as the offer carries them, in order, joined by "+"
};

class SnoopingDhcpResponder {
 public:
  // ns: the server namespace; device: its interface there; server_address: its address (host
  // order), for option 54; offered: the address to offer.
  SnoopingDhcpResponder(const std::string& ns, const std::string& device, uint32_t server_address,
                        uint32_t offered);
  ~SnoopingDhcpResponder();
  SnoopingDhcpResponder(const SnoopingDhcpResponder&) = delete;
  SnoopingDhcpResponder& operator=(const SnoopingDhcpResponder&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // What the offers carry.
  SnoopingOffer offer() const;
  std::vector<std::string> Log() const;
  int discovers() const { return discovers_.load(); }
  int offers() const { return offers_.load(); }

 private:
  // On the responder's thread, inside the namespace: opens the sockets, fulfils `started`, then
  // answers until stopped.
  void Run(const std::string& device, std::promise<void>* started);

  const uint32_t server_address_;
  const uint32_t offered_;
  bool ready_ = false;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::atomic<int> discovers_{0};
  std::atomic<int> offers_{0};
  mutable std::mutex mutex_;  // guards log_
  std::vector<std::string> log_;
  std::thread thread_;
};

}  // namespace zorvi::peers
