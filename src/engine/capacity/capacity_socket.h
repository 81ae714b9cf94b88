// The capacity test's sockets: one fresh UDP socket (and session id) per stream and per
// information request, sending one datagram, and receiving one datagram from the server
// (ReceiveCapacityPacket).
//
// ReceiveCapacityPacket waits in slices of receive_slice_ms (1 s) for the socket, reads one
// datagram at a time into a 2000-byte buffer and acts on what it is: DownstreamData notes its
// sequence number, ServerError sets serverError and lastError ("server error: %04x, %d\n"),
// InfoReply stores the ticket and the limits (and logs them), BeginUpstreamAck the token,
// UpstreamResultPage is kept as it came (page_head, page_datagram) for the upstream exchange,
// which stores it only when it is the page it asked for. A datagram it cannot use (too long, too
// short, of an unknown type or of another session, a result page cut short) is counted, logged
// the first time its kind comes ("Too much data read\n", "Error processing packet type %04x.
// Last error = %u\n", "Out Of Data Error processing upload page (Len = %d)\n") and ignored: the
// wait goes on for the rest of its time, so a stray datagram neither ends a stream nor floods the
// log. It answers the type of the datagram it used, or 0 when the time ran out or the test is
// being terminated.
//
// Thread safety: the test's worker only. Failure: -4 / -6 from the open (logged), false from a
// send the kernel refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/capacity/capacity_context.h"
#include "engine/data_stream.h"

namespace zorvi::engine {

inline constexpr size_t kCapacityReceiveBuffer = 2000;
inline constexpr size_t kCapacityLargestDatagram = 1990;
// Socket buffers the agent asks for: at the highest rates a server allows, several hundred
// milliseconds of datagrams, so that a worker held back by the machine drops none.
inline constexpr int kCapacitySocketBuffer = 4 * 1024 * 1024;

// Closes the previous socket, opens a new one aimed at the server's capacity port (copied to
// ctx->port) and draws a new session id (drawn also when the open fails). 0, -4 without a host
// name, -6 ("Failed to create UDP socket\n") when the socket cannot be made.
int OpenCapacitySocket(CapacityTestContext* ctx);
// Closes the socket and logs how many datagrams it ignored, when it ignored any.
void CloseCapacitySocket(CapacityTestContext* ctx);

// Sends the whole datagram; false when the kernel did not take it.
bool SendCapacityDatagram(CapacityTestContext* ctx, const uint8_t* bytes, size_t length);
inline bool SendCapacityDatagram(CapacityTestContext* ctx, const DataOutputStream& out) {
  return SendCapacityDatagram(ctx, out.data(), out.size());
}

// See above. *length (may be null) receives the used datagram's length.
uint16_t ReceiveCapacityPacket(CapacityTestContext* ctx, size_t* length, uint32_t timeout_ms);

}  // namespace zorvi::engine
