/*
 * Acts as a DHCP server on one device of a namespace: it answers each DISCOVER with a fixed OFFER
 * in an unusual layout and logs each DISCOVER it sees. The constructor starts a thread that enters
 * the namespace and opens two sockets: a packet socket for received IPv4 frames and a UDP socket
 * on port 67 for sending. The constructor returns only once that setup has succeeded or failed.
 * The loop polls both sockets every 100 ms until the destructor sets stop_, replies only when the
 * frame's source MAC equals chaddr, and appends one line per DISCOVER to log_, which Log copies
 * under mutex_.
 */
#include "tests/peers/dhcp_snooping_responder.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/unique_fd.h"
#include "tests/peers/dhcp_segment.h"

namespace zorvi::peers {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
// Offsets in the BOOTP header: chaddr at 28, the file field at 108, and the magic cookie at 236,
// with options after it.
constexpr size_t kChaddr = 28;
constexpr size_t kFile = 108;
constexpr size_t kCookie = 236;
constexpr uint8_t kCookieBytes[4] = {99, 130, 83, 99};

std::string Mac(const uint8_t* p) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4],
                p[5]);
  return text;
}

std::string Dotted(uint32_t host_order) {
  in_addr a{};
  // Takes a host-order address, e.g. 0x0A580001 prints as 10.88.0.1.
  a.s_addr = htonl(host_order);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void Put32(Bytes* b, uint32_t host_order) {
  // Appends big-endian: 0x0A580001 gives 10, 88, 0, 1.
  for (int shift = 24; shift >= 0; shift -= 8)
    b->push_back(static_cast<uint8_t>(host_order >> shift));
}

// The offer: options padded here and there, the domain name in the file field (option 52 = 1),
// siaddr 0, the server named by option 54 alone.
Bytes BuildOffer(const uint8_t* discover, uint32_t yiaddr, uint32_t server) {
  // The 236-byte fixed header stays zero except where set below, so ciaddr, siaddr and giaddr are
  // 0.
  Bytes d(kCookie, 0);
  d[0] = 2;  // BOOTREPLY
  // htype 1 and hlen 6, an Ethernet hardware address.
  d[1] = 1;
  d[2] = 6;
  std::memcpy(d.data() + 4, discover + 4, 4);    // xid
  std::memcpy(d.data() + 10, discover + 10, 2);  // flags
  for (int i = 0; i < 4; ++i)
    d[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(yiaddr >> (24 - 8 * i));
  std::memcpy(d.data() + kChaddr, discover + kChaddr, 16);
  // Option 15 with the 8 bytes "test.lan", ended by 255; clients reach it only because option 52
  // is 1.
  const Bytes file = {15, 8, 't', 'e', 's', 't', '.', 'l', 'a', 'n', 255};
  std::memcpy(d.data() + kFile, file.data(), file.size());
  d.insert(d.end(), std::begin(kCookieBytes), std::end(kCookieBytes));
  // Option 53 = 2 (OFFER), a pad byte, then the header of option 54, the server identifier.
  d.insert(d.end(), {53, 1, 2, 0, 54, 4});
  Put32(&d, server);
  d.insert(d.end(), {0, 0, 1, 4, 255, 255, 255, 0, 0, 3, 4});
  Put32(&d, server);
  // Option 51 lease 0x00000E10 = 3600 s, option 52 = 1 (file field holds options), end 255, then
  // three pads.
  d.insert(d.end(), {51, 4, 0, 0, 14, 16, 52, 1, 1, 255, 0, 0, 0});
  return d;
}

// The DHCP message of an IPv4/UDP packet to the server port, or null.
const uint8_t* DhcpOf(const uint8_t* p, size_t n, size_t* length) {
  // The IPv4 header length comes from IHL, e.g. 5 gives 20 bytes, and the UDP header adds 8.
  if (n < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) return nullptr;
  const size_t ip = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (n < ip + 8) return nullptr;
  const uint8_t* udp = p + ip;
  // Only the destination port is checked; the UDP length field is ignored, so the DHCP length is
  // the rest of the frame.
  if ((udp[2] << 8 | udp[3]) != kServerPort) return nullptr;
  *length = n - ip - 8;
  return udp + 8;
}

}  // namespace

SnoopingDhcpResponder::SnoopingDhcpResponder(const std::string& ns, const std::string& device,
                                             uint32_t server_address, uint32_t offered)
    : server_address_(server_address), offered_(offered) {
  // The lambda holds started by reference, so the constructor must wait for set_value before
  // returning.
  std::promise<void> started;
  std::future<void> up = started.get_future();
  thread_ = std::thread([this, ns, device, &started] {
    // The thread stays in ns until the lambda returns.
    ThreadInNamespace there;
    if (!there.Enter(ns, &error_)) {
      started.set_value();
      return;
    }
    Run(device, &started);
  });
  up.wait();
}

SnoopingDhcpResponder::~SnoopingDhcpResponder() {
  // The loop rechecks stop_ after each poll of at most 100 ms, so join does not wait for traffic.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

SnoopingOffer SnoopingDhcpResponder::offer() const {
  // The codes follow BuildOffer's order, with 15 last because it sits in the file field.
  return {offered_, server_address_, "53+54+1+3+51+52+15"};
}

std::vector<std::string> SnoopingDhcpResponder::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void SnoopingDhcpResponder::Run(const std::string& device, std::promise<void>* started) {
  const unsigned index = if_nametoindex(device.c_str());
  // A SOCK_DGRAM packet socket delivers the IP packet without the Ethernet header, hence DhcpOf
  // starts at IPv4, while sll_addr still gives the source MAC.
  platform::UniqueFd frames(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
  platform::UniqueFd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_IP);
  link.sll_ifindex = static_cast<int>(index);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kServerPort);
  const int on = 1;
  // The && chain stops at the first failing step, and error_ reports the device with
  // strerror(errno).
  const bool ok = index != 0 && frames.valid() && sender.valid() &&
                  bind(frames.get(), reinterpret_cast<sockaddr*>(&link), sizeof link) == 0 &&
                  setsockopt(sender.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
                  setsockopt(sender.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                             static_cast<socklen_t>(device.size())) == 0 &&
                  bind(sender.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  if (!ok) {
    error_ = "the responder's sockets on " + device + ": " + std::strerror(errno);
    started->set_value();
    return;
  }
  ready_ = true;
  started->set_value();
  uint8_t buffer[2048];
  while (!stop_.load()) {
    pollfd p[2] = {{frames.get(), POLLIN, 0}, {sender.get(), POLLIN, 0}};
    // A time-out or error only leads back to the stop_ check.
    if (poll(p, 2, 100) <= 0) continue;
    if ((p[1].revents & POLLIN) != 0) {
      // The same DISCOVERs reach the UDP socket too: the packet socket's copies are the ones read.
      (void)!recv(sender.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_ll from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(frames.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
    // The packet socket also sees this host's own outgoing frames, including its offers;
    // PACKET_OUTGOING skips them.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    size_t length = 0;
    const uint8_t* dhcp = DhcpOf(buffer, static_cast<size_t>(n), &length);
    // Accepts only a BOOTREQUEST with the cookie and option 53 first with value 1 (DISCOVER);
    // kCookie + 7 covers the cookie and that 3-byte option.
    if (dhcp == nullptr || length < kCookie + 7 || dhcp[0] != 1 ||
        std::memcmp(dhcp + kCookie, kCookieBytes, 4) != 0 || dhcp[kCookie + 4] != 53 ||
        dhcp[kCookie + 6] != 1) {
      continue;
    }
    ++discovers_;
    char xid[16];
    std::snprintf(xid, sizeof xid, "%02x%02x%02x%02x", dhcp[4], dhcp[5], dhcp[6], dhcp[7]);
    const std::string sender_mac = Mac(from.sll_addr);
    const std::string chaddr = Mac(dhcp + kChaddr);
    std::string line =
        std::string("DHCPDISCOVER xid ") + xid + " from " + sender_mac + " chaddr " + chaddr;
    // A DISCOVER whose chaddr is not the frame's source MAC is logged but not answered.
    if (from.sll_halen != 6 || std::memcmp(from.sll_addr, dhcp + kChaddr, 6) != 0) {
      line += ": chaddr is not the sender's, dropped";
    } else {
      const Bytes reply = BuildOffer(dhcp, offered_, server_address_);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kClientPort);
      // Broadcast to port 68 because the client has no address yet.
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      const bool sent =
          sendto(sender.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(reply.size());
      // offers_ counts only complete sends.
      if (sent) ++offers_;
      line += sent ? ": DHCPOFFER " + Dotted(offered_) + " server-id " + Dotted(server_address_) +
                         " siaddr 0.0.0.0 options " + offer().codes
                   : std::string(": the offer could not be sent: ") + std::strerror(errno);
    }
    // Log reads log_ from other threads, so the append holds mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(line);
  }
}

}  // namespace zorvi::peers
