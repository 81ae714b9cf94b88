/*
 * Manages the UDP socket that one capacity stream or request uses: it opens the socket toward the
 * server's capacity port with enlarged buffers and a fresh session id, sends whole datagrams, and
 * receives until one usable datagram arrives. All shared state lives in the CapacityTestContext:
 * the socket, the session id that ParseServerDatagram checks, the ignored-datagram counters, and
 * the fields each received kind writes. OpenCapacitySocket comes first and closes any earlier
 * socket; CloseCapacitySocket reports the counters before dropping it. Send answers false and
 * receive answers 0 when no socket is open.
 */
#include "engine/capacity/capacity_socket.h"

#include <array>
#include <string>

#include "engine/engine_log.h"
#include "engine/random_fill.h"
#include "engine/run_time.h"
#include "platform/clock.h"
#include "platform/socket_api.h"

namespace zorvi::engine {
namespace {

void RaiseBuffer(platform::SocketHandle fd, platform::SocketBuffer buffer) {
  // The forced form goes beyond the system's limit but needs CAP_NET_ADMIN; the plain one is
  // capped at that limit. Set silently: the stream's log has no room for two lines per socket.
  if (!platform::ForceSocketBufferSize(fd, buffer, kCapacitySocketBuffer)) {
    platform::SetSocketBufferSize(fd, buffer, kCapacitySocketBuffer);
  }
}

// Logs the kind's line the first time it comes in this socket's life.
void NoteIgnored(uint32_t* counter, const char* line) {
  // Post-increment: only the first datagram of each kind is logged; later ones are only counted
  // for the summary at close.
  if ((*counter)++ == 0) LogWrite(line);
}

// Same first-only rule, but the line also carries the last server error code so far, which a
// ServerError datagram sets.
void NoteIgnoredType(CapacityTestContext* ctx, uint32_t* counter, uint16_t type) {
  if ((*counter)++ == 0) {
    LogPrintf("Error processing packet type %04x. Last error = %u\n", type,
              static_cast<uint32_t>(ctx->last_error));
  }
}

// The ticket goes into later begin datagrams, and max_transfer caps each stream's packet count in
// PlanCapacityStream.
void StoreInfoReply(CapacityTestContext* ctx, const ParsedDatagram& d) {
  ctx->ticket = d.ticket;
  ctx->max_transfer = d.max_transfer;
  ctx->max_bandwidth = d.max_bandwidth;
  ctx->max_packet_rate = d.max_packet_rate;
  // Only the low words of the two 64-bit limits count.
  LogPrintf(
      " MaxTransfer   = %d bytes\n MaxBandwidth  = %u bytes per second\n MaxPacketRate = %d "
      "pps\n",
      static_cast<int32_t>(static_cast<uint32_t>(d.max_transfer)),
      static_cast<uint32_t>(d.max_bandwidth), static_cast<int32_t>(d.max_packet_rate));
}

}  // namespace

int OpenCapacitySocket(CapacityTestContext* ctx) {
  // Closing first logs the old socket's counts; only then are the counters zeroed for the new
  // socket.
  CloseCapacitySocket(ctx);
  ctx->ignored = IgnoredDatagrams{};
  const std::string& host_text = ctx->settings.server.host;
  // The text up to the first ':' is the host; without a ':', find gives npos and the whole text is
  // kept. Text that starts with ':' leaves an empty host, which opens nothing.
  const std::string host = host_text.substr(0, host_text.find(':'));
  int result = kErrNone;
  if (host.empty()) {
    result = kErrNoResource;
  } else {
    ctx->port = ctx->settings.server.capacity_port;
    ctx->socket = UdpOpen(host.c_str(), ctx->port, 0);
    // A socket that opened but could not be configured is dropped as well, so later sends and
    // receives see no socket.
    if (!ctx->socket || !SocketSetBlocking(ctx->socket.get(), 1)) {
      ctx->socket.reset();
      LogWrite("Failed to create UDP socket\n");
      result = kErrSocket;
    } else {
      RaiseBuffer(ctx->socket->socket, platform::SocketBuffer::kReceive);
      RaiseBuffer(ctx->socket->socket, platform::SocketBuffer::kSend);
    }
  }
  // Drawn even when the open failed; low mixes the elapsed milliseconds into a second random draw,
  // kept to 32 bits.
  ctx->session.high = EngineRand();
  ctx->session.low = static_cast<uint32_t>(GetElapsedMs()) * EngineRand();
  return result;
}

void CloseCapacitySocket(CapacityTestContext* ctx) {
  if (!ctx->socket) return;
  const IgnoredDatagrams& i = ctx->ignored;
  // More than one, because a single ignored datagram has already had its first-of-kind line.
  if (i.total() > 1) {
    LogPrintf(
        "Ignored %u datagrams (%u short, %u of unknown type, %u of another session, %u too long, "
        "%u short result pages)\n",
        i.total(), i.too_short, i.unknown_type, i.foreign_session, i.too_long, i.short_page);
  }
  ctx->socket.reset();
}

bool SendCapacityDatagram(CapacityTestContext* ctx, const uint8_t* bytes, size_t length) {
  if (!ctx->socket) return false;
  const platform::IoResult sent =
      platform::SendTo(ctx->socket->socket, bytes, length, platform::kNoWait, ctx->socket->peer);
  // A send that took fewer bytes than the datagram counts as a failure, just like an error.
  return sent == static_cast<platform::IoResult>(length);
}

uint16_t ReceiveCapacityPacket(CapacityTestContext* ctx, size_t* length, uint32_t timeout_ms) {
  if (!ctx->socket) return 0;
  std::array<uint8_t, kCapacityReceiveBuffer> buffer;
  const uint32_t start = platform::TimeGetTime();
  for (;;) {
    if (ctx->terminate_requested()) return 0;
    // Unsigned subtraction stays correct when the millisecond counter wraps.
    const uint32_t spent = platform::TimeGetTime() - start;
    if (spent >= timeout_ms) return 0;
    // Waiting at most one slice means terminate is checked between slices; a 5000 ms wait with
    // 1000 ms slices checks it at least five times.
    const uint32_t wait = std::min(timeout_ms - spent, ctx->timings.receive_slice_ms);
    // Splits the wait into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    const int ready = SocketWaitReadable(ctx->socket->socket, static_cast<int>(wait / 1000),
                                         static_cast<int>(wait % 1000) * 1000);
    if (ready <= 0) {
      // A wait that failed at once would otherwise spin until the time-out.
      if (ready < 0) platform::SleepMs(1);
      continue;
    }
    // kWholeLength answers the datagram's real length, so that one too long for the buffer is
    // recognised rather than read cut short.
    const platform::IoResult n =
        platform::ReceiveBytes(ctx->socket->socket, buffer.data(), buffer.size(),
                               platform::kNoWait | platform::kWholeLength);
    if (n <= 0) continue;
    const auto size = static_cast<size_t>(n);
    // Any length above 1990 is ignored rather than parsed, including one beyond the 2000-byte
    // buffer that kWholeLength reports.
    if (size > kCapacityLargestDatagram) {
      NoteIgnored(&ctx->ignored.too_long, "Too much data read\n");
      continue;
    }
    // Parsing against this socket's session id sorts datagrams of other sessions out as
    // kForeignSession.
    const ParsedDatagram d = ParseServerDatagram(buffer.data(), size, ctx->session.id());
    switch (d.kind) {
      case ServerDatagram::kTooShort:
        // A result page that still holds a whole server header is counted as a short page,
        // separately from other short datagrams.
        if (d.type == kCapUpstreamResultPage && size >= kServerHeadBytes) {
          if (ctx->ignored.short_page++ == 0) {
            LogPrintf("Out Of Data Error processing upload page (Len = %d)\n",
                      static_cast<int>(size));
          }
        } else {
          NoteIgnoredType(ctx, &ctx->ignored.too_short, d.type);
        }
        continue;
      case ServerDatagram::kUnknownType:
        NoteIgnoredType(ctx, &ctx->ignored.unknown_type, d.type);
        continue;
      case ServerDatagram::kForeignSession:
        NoteIgnoredType(ctx, &ctx->ignored.foreign_session, d.type);
        continue;
      case ServerDatagram::kData:
        ctx->last_sequence = d.sequence;
        break;
      case ServerDatagram::kError:
        ctx->server_error = true;
        ctx->last_error = d.error_code;
        LogPrintf("server error: %04x, %d\n", d.type, d.error_code);
        break;
      case ServerDatagram::kInfo:
        StoreInfoReply(ctx, d);
        break;
      case ServerDatagram::kAck:
        ctx->upstream_token = d.token;
        break;
      case ServerDatagram::kPage:
        // Kept, not stored: only the exchange knows which page it asked for.
        ctx->page_head = d.page;
        ctx->page_datagram.assign(buffer.data(), buffer.data() + size);
        break;
    }
    // Only a used datagram sets *length; ignored ones never reach here.
    if (length != nullptr) *length = size;
    // Error, info, ack and page datagrams also return their type. For example,
    // NextDownstreamAction reads a ServerError type before any data as a refusal.
    return d.type;
  }
}

}  // namespace zorvi::engine
