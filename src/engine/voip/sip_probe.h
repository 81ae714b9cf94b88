// The SIP ALG probe: up to three SIP requests (REGISTER, INVITE, BYE) to the test server's SIP
// port over UDP or TCP, each timed to its 200 response, a proxy challenge answered once with a
// digest, and a check that the server's echo of the Via line and of the INVITE's SDP body came
// back as they were sent (any change: an ALG rewrote the message on the way).
//
// OpenSipProbe opens the socket once per test ("Not doing SIP tests\n" when no method is asked
// for; "Failed to create UDP socket for SIP test\n" / "Opening SIP socket\n" and "Failed to
// connect to SIP socket\n"). The UDP socket is bound when it is opened, so that the very first
// request already names its real port. RunSipTransaction runs one request: "SIP sending:
// %s\r\n", then responses until a 200, with a 5-second wait that restarts at every complete
// response header ("SIP measure: response timeout\r\n" when it runs out). A transaction never
// lasts beyond kSipTransactionLimitMs, however many provisional answers or stray bytes come.
// (SetVoipTimeoutMsForTesting shortens the wait, and the limit in proportion.) Only the
// transaction's own answers count: over UDP those from the server's SIP address and port, and
// in either transport those whose CSeq names the transaction (sip_message.h), so that a late
// answer to an earlier request, or a 200 the server resends, is not timed as this one's.
//
// Ownership: the probe owns its socket (closed by CloseSipProbe or with the probe).
// Thread safety: the VoIP worker only. Failure: -1 from a transaction that measured no 200.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/net/socket.h"
#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

inline constexpr uint32_t kSipWaitMs = 5000;
// SIP's own transaction time-out (64 × T1).
inline constexpr uint32_t kSipTransactionLimitMs = 32000;
inline constexpr int kSipReceiveBytes = 1500;

// flags bits of the VoIP test.
inline constexpr uint32_t kSipRegisterFlag = 1u << 0;
inline constexpr uint32_t kSipInviteFlag = 1u << 1;
inline constexpr uint32_t kSipByeFlag = 1u << 2;
inline constexpr uint32_t kSipUdpFlag = 1u << 3;
inline constexpr uint32_t kSipAlgFlag = 1u << 4;

struct SipProbe {
  EngineSocketPtr socket;
  uint32_t server_ip = 0;  // host order
  uint16_t port = 0;
  std::string via_line;  // the Via line last sent
  bool udp = false;
  int32_t alg_result = 0;    // 1 once an echo came back changed
  int32_t transactions = 0;  // the CSeq counter
  // The ALG check has looked at an echo (a Via line or the SDP of a transaction's own answer):
  // without one, no alg_result of 0 means "not detected".
  bool echo_compared = false;
  int32_t other_answers = 0;  // answers of other transactions, read and ignored
  int32_t strangers = 0;      // UDP datagrams from another address than the server's SIP port
};

// The ALG verdict of a test: 1 detected, 0 not detected (an echo was compared), kSipAlgFailed
// when requests were to go out but no echo came back to compare (no socket, no connection, no
// answer), kSipAlgNotRun when no SIP method was asked for.
inline constexpr int32_t kSipAlgFailed = -1;
inline constexpr int32_t kSipAlgNotRun = -2;
int32_t SipAlgVerdict(const SipProbe& probe, uint32_t flags);

void OpenSipProbe(SipProbe* probe, const ServerConfig& server, uint32_t flags);
void CloseSipProbe(SipProbe* probe);

// method: "REGISTER", "INVITE" or "BYE". local_ip: the agent's address (host order) for the
// request texts. Returns the ms from the last send to the end of the 200's headers, or -1.
int32_t RunSipTransaction(const char* method, SipProbe* probe, uint32_t local_ip, bool enabled,
                          const std::atomic<int32_t>* terminate);

}  // namespace zorvi::engine
