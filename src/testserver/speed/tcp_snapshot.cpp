#include "testserver/speed/tcp_snapshot.h"

// The kernel's own header: glibc's <netinet/tcp.h> stops at older fields. The two cannot be
// included together, so this file is the only one that reads TCP_INFO.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace zorvi::testserver {

bool ReadTcpSnapshot(int fd, TcpSnapshot* out) {
  *out = TcpSnapshot();
  tcp_info info;
  std::memset(&info, 0, sizeof(info));
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  out->ca_state = info.tcpi_ca_state;
  out->probes = info.tcpi_probes;
  out->pmtu = info.tcpi_pmtu;
  out->snd_mss = info.tcpi_snd_mss;
  out->rcv_mss = info.tcpi_rcv_mss;
  out->total_retrans = info.tcpi_total_retrans;
  auto filled = [length](size_t offset, size_t size) { return length >= offset + size; };
  out->has_bytes_retrans =
      filled(offsetof(tcp_info, tcpi_bytes_retrans), sizeof(info.tcpi_bytes_retrans));
  out->has_dsack_dups = filled(offsetof(tcp_info, tcpi_dsack_dups), sizeof(info.tcpi_dsack_dups));
  out->has_rcv_ooopack =
      filled(offsetof(tcp_info, tcpi_rcv_ooopack), sizeof(info.tcpi_rcv_ooopack));
  out->has_snd_wnd = filled(offsetof(tcp_info, tcpi_snd_wnd), sizeof(info.tcpi_snd_wnd));
  // The record was zeroed first, so a field the kernel did not fill reads as 0.
  out->bytes_retrans = info.tcpi_bytes_retrans;
  out->dsack_dups = info.tcpi_dsack_dups;
  out->rcv_ooopack = info.tcpi_rcv_ooopack;
  out->snd_wnd = info.tcpi_snd_wnd;
  return true;
}

}  // namespace zorvi::testserver
