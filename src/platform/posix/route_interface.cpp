/*
 * Answers questions about the local network through the kernel: the outgoing interface for an IPv4
 * destination (one netlink route query), the interface's kind (read from a sysfs-style directory),
 * and its Ethernet hardware address (an ioctl on a throwaway socket). Each function is
 * independent, opens and closes its own descriptor, and reports success by its return value.
 * Results go into the output pointers only when the whole lookup succeeded; a null pointer just
 * skips that output.
 */
#include "platform/route_interface.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

// The netlink macros cast byte pointers to header pointers; the kernel aligns every message and
// attribute to 4 bytes, which clang cannot see.
#pragma GCC diagnostic ignored "-Wcast-align"

namespace zorvi::platform {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

// Asks the routing table how the kernel would reach one address, as a single RTM_GETROUTE request,
// and takes the RTA_OIF attribute of the reply as the interface index.
bool GetBestRouteInterface(uint32_t host_order_address, int* if_index, std::string* if_name) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct Request {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  // The length covers the header and rtmsg first, so the attribute below can be placed at its
  // aligned end.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  // A prefix length of 32 asks for the route to exactly this host rather than a network.
  request.route.rtm_dst_len = 32;
  auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                         NLMSG_ALIGN(request.header.nlmsg_len));
  attr->rta_type = RTA_DST;
  attr->rta_len = RTA_LENGTH(4);
  uint32_t dst = htonl(host_order_address);
  std::memcpy(RTA_DATA(attr), &dst, 4);
  // The final length is the aligned header plus the aligned attribute; 8 bytes for a 4-byte
  // address, well inside the 64 reserved.
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attr->rta_len);

  bool found = false;
  int oif = 0;
  if (send(fd, &request, request.header.nlmsg_len, 0) >= 0) {
    pollfd p{fd, POLLIN, 0};
    alignas(nlmsghdr) char reply[8192];
    // Waits at most 2000 ms for the reply; on timeout found stays false and the function fails.
    if (poll(&p, 1, 2000) > 0) {
      ssize_t n = recv(fd, reply, sizeof(reply), 0);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply);
           n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != RTM_NEWROUTE) continue;
        auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
        int len = static_cast<int>(RTM_PAYLOAD(h));
        for (rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          // If several RTA_OIF attributes arrive, the last one read wins.
          if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
            std::memcpy(&oif, RTA_DATA(a), sizeof(int));
            found = true;
          }
        }
      }
    }
  }
  close(fd);
  if (!found) return false;
  char name[IF_NAMESIZE] = {};
  // The index must still name an interface; one that vanished meanwhile makes the whole call fail.
  if (if_indextoname(static_cast<unsigned>(oif), name) == nullptr) return false;
  if (if_index != nullptr) *if_index = oif;
  if (if_name != nullptr) *if_name = name;
  return true;
}

// Classifies an interface from files under sysfs_root/<name>; fails when the name is empty, holds
// a slash, or the type file cannot be read as a number.
bool GetInterfaceType(const std::string& if_name, int* if_type, const std::string& sysfs_root) {
  // A slash would let the name reach outside sysfs_root, so it is refused.
  if (if_name.empty() || if_name.find('/') != std::string::npos) return false;
  const std::string dir = sysfs_root + "/" + if_name;
  std::ifstream type_file(dir + "/type");
  int arphrd = -1;
  if (!(type_file >> arphrd)) return false;
  int type = kIfTypeOther;
  // The wireless check comes first because a wireless interface also reports an Ethernet hardware
  // type.
  if (Exists(dir + "/wireless") || Exists(dir + "/phy80211")) {
    type = kIfTypeWireless;
  } else if (arphrd == 1) {
    type = kIfTypeEthernet;
  } else if (arphrd == 772) {
    type = kIfTypeLoopback;
  }
  if (if_type != nullptr) *if_type = type;
  return true;
}

bool GetInterfaceHardwareAddress(const std::string& if_name, std::array<uint8_t, 6>* address) {
  // The name plus its terminating zero must fit ifr_name; the zeroed request supplies that
  // terminator.
  if (if_name.empty() || if_name.size() >= IF_NAMESIZE) return false;
  // Asked of a socket rather than read from /sys, whose view is that of the namespace it was
  // mounted in, not necessarily the caller's.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, if_name.data(), if_name.size());
  const bool read = ioctl(fd, SIOCGIFHWADDR, &request) == 0;
  close(fd);
  // Only Ethernet-style addresses are accepted, so exactly 6 bytes of sa_data are meaningful.
  if (!read || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return false;
  std::array<uint8_t, 6> bytes{};
  std::memcpy(bytes.data(), request.ifr_hwaddr.sa_data, bytes.size());
  // An all-zero address counts as having no address.
  if (bytes == std::array<uint8_t, 6>{}) return false;
  if (address != nullptr) *address = bytes;
  return true;
}

}  // namespace zorvi::platform
