// Descriptor ownership and the few socket calls the test server needs: a listening TCP socket
// (IPv4 or IPv6), waits that also wake on a stop descriptor, and writes with a time limit.
//
// Ownership: descriptors are held in platform::UniqueFd.
// Thread safety: a UniqueFd belongs to one thread at a time; the free functions are safe on any
// thread. Failure: functions answer false / an invalid UniqueFd / a Wait value and, where a
// caller needs words for it, fill an error text; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace zorvi::testserver {

using platform::UniqueFd;

// Binds a TCP socket to address:port (an IPv4 or IPv6 address without brackets; "::" takes
// IPv4 clients too; port 0 picks an ephemeral port) and listens. *bound_port receives the port
// actually bound. Invalid UniqueFd and *error on failure.
UniqueFd ListenTcp(const std::string& address, uint16_t port, int backlog, uint16_t* bound_port,
                   std::string* error);

// Address and port of a connected socket's peer: dotted IPv4 (also for an IPv4 client of a
// dual-stack listener), else IPv6 text; "0.0.0.0" and 0 when unknown.
std::string PeerAddress(int fd, uint16_t* port);

enum class Wait { kReady, kTimeout, kStopped, kError };

// Waits until fd shows any of `events` (poll flags), the stop descriptor becomes readable (it
// is never drained, so once signalled every wait on it answers kStopped), or timeout_ms passes
// (negative: no limit). stop_fd < 0 means no stop descriptor.
Wait WaitFor(int fd, short events, int stop_fd, int timeout_ms);
// The same, also telling which events fd showed (poll's revents) when the answer is kReady.
Wait WaitForEvents(int fd, short events, int stop_fd, int timeout_ms, short* revents);

// Bytes that have arrived on a socket and wait to be read; 0 when none or unknown.
size_t QueuedInput(int fd);

// Sends all of data, waiting at most timeout_ms for each stretch in which nothing can be sent.
// False when the peer is gone, the wait ran out or stop_fd was signalled.
bool SendAll(int fd, std::string_view data, int stop_fd, int timeout_ms);

// Ends a connection politely after an error answer: no more sending, then the peer's remaining
// input is read and dropped until it closes, falls silent for max_silence_ms, or max_bytes or
// max_ms are reached; the caller closes after that. Closing with unread input would reset the
// connection and could destroy the answer in flight.
void DrainBeforeClose(int fd, int stop_fd, size_t max_bytes, int max_ms, int max_silence_ms);

}  // namespace zorvi::testserver
