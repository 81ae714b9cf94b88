// The kernel's view of one TCP connection (TCP_INFO), reduced to the figures the test server
// reports as its TCP statistics.
//
// Older kernels hand out a shorter record; a figure the running kernel does not have stays 0
// and its has_ flag false.
//
// Thread safety: ReadTcpSnapshot may be called from any thread for a descriptor it may use.
// Failure: false when the descriptor is not a TCP socket (the snapshot is then all zeros).
#pragma once

#include <cstdint>

namespace zorvi::testserver {

// tcpi_ca_state values that mark a recovery.
inline constexpr uint8_t kTcpCaRecovery = 3;  // fast retransmit / fast recovery
inline constexpr uint8_t kTcpCaLoss = 4;      // retransmission time-out

struct TcpSnapshot {
  uint8_t ca_state = 0;
  uint8_t probes = 0;  // zero-window probes sent and not answered
  uint32_t pmtu = 0;
  uint32_t snd_mss = 0;
  uint32_t rcv_mss = 0;
  uint32_t total_retrans = 0;  // segments retransmitted over the connection's life
  uint64_t bytes_retrans = 0;
  uint32_t dsack_dups = 0;  // retransmissions the peer reported as duplicates
  uint32_t rcv_ooopack = 0;
  uint32_t snd_wnd = 0;  // the peer's advertised window
  bool has_bytes_retrans = false;
  bool has_dsack_dups = false;
  bool has_rcv_ooopack = false;
  bool has_snd_wnd = false;
};

bool ReadTcpSnapshot(int fd, TcpSnapshot* out);

}  // namespace zorvi::testserver
