// The capacity engine's exchanges, one stream at a time, against scripted UDP peers: the
// information request, the downstream and upstream streams, and what the receiver ignores.
#include <gtest/gtest.h>

#include <atomic>

#include "capacity_component.h"
#include "engine/capacity/capacity_socket.h"
#include "engine/capacity/capacity_stream.h"
#include "engine/capacity/capacity_wire.h"
#include "engine/capacity/capacity_worker.h"
#include "engine/status_codes.h"

namespace zorvi::component {
namespace {

using engine::CapacityTestContext;
using engine::kCapBeginDownstream;
using engine::kCapBeginUpstream;
using engine::kCapDownstreamData;
using engine::kCapInfoReply;
using engine::kCapInfoRequest;
using engine::kCapRequestUpstreamResult;
using engine::kCapUpstreamData;

// Builds the information reply by hand: the server head, a 20-byte ticket filled with 0x07 so a
// test can check that ticket[0] reached the context, then max transfer (8 bytes), max bandwidth
// (8) and max packet rate (4), in the order GetCapacityServerInfo reads them into max_transfer,
// max_bandwidth and max_packet_rate.
std::string InfoReply(uint64_t session) {
  std::string out = ServerHead(kCapInfoReply, session) + std::string(20, '\x07');
  PutBytes(&out, 1000000, 8);
  PutBytes(&out, 2500000, 8);
  PutBytes(&out, 5000, 4);
  return out;
}

// Head, then a 4-byte sequence; resize pads with zeros up to `size`, so the datagram is exactly
// the packet size the receiver expects, e.g. 200 bytes for Data(s, 7, 200).
std::string Data(uint64_t session, uint32_t sequence, size_t size) {
  std::string out = ServerHead(kCapDownstreamData, session);
  PutBytes(&out, sequence, 4);
  out.resize(size, '\0');
  return out;
}

// A result page of `pages` pages whose entries are {index + 1 ms, 100 bytes}.
std::string Page(uint64_t session, uint8_t pages, uint32_t first, uint32_t count, int16_t loss) {
  // Page head: elapsed ms (8 bytes) and bytes received (8), which the upstream stream copies into
  // elapsed_ms and bytes_received instead of counting them itself.
  std::string out = ServerHead(engine::kCapUpstreamResultPage, session);
  PutBytes(&out, 1234, 8);
  PutBytes(&out, 99900, 8);
  // The cast keeps the 2-byte field's bit pattern; the upstream tests give 0 or 250, which is read
  // back as ctx->loss.
  PutBytes(&out, static_cast<uint16_t>(loss), 2);
  PutBytes(&out, 0, 1);
  // Total pages, entry count and the first entry's index: pages 0..pages-1 together must cover
  // every packet, e.g. {first 0, count 3} then {first 3, count 2} for five packets.
  PutBytes(&out, pages, 1);
  PutBytes(&out, count, 4);
  PutBytes(&out, first, 4);
  for (uint32_t i = 0; i < count; ++i) {
    // Entry time first + i + 1 makes each record's time its packet index plus one, so a record
    // that lands in the wrong slot shows up in the time checks.
    PutBytes(&out, first + i + 1, 4);
    PutBytes(&out, 100, 4);
  }
  return out;
}

// No members of its own; CapacityComponentTest's SetUp runs before each test.
class CapacityExchangeTest : public CapacityComponentTest {};

TEST_F(CapacityExchangeTest, InfoReplyOfAnotherSessionIsRejected) {
  ScriptedPeer peer([](const PeerDatagram& d, const ScriptedPeer::Reply& reply) {
    // The reply's session is one off, so it never matches the request and each wait ends without
    // an answer.
    if (GetBytes(d.bytes, 0, 2) == kCapInfoRequest) reply(InfoReply(SessionOf(d.bytes) + 1));
  });
  auto ctx = ContextFor(peer.port(), 0, 1000);
  EXPECT_FALSE(engine::GetCapacityServerInfo(ctx.get()));
  // Three requests: the first and two retries, matching the two "Retrying" lines and the one final
  // "No response." below.
  EXPECT_EQ(peer.ReceivedOfType(kCapInfoRequest).size(), 3u);
  const std::string log = CapacityLog();
  EXPECT_EQ(Count(log, "Error processing packet type 0205. Last error = 0\n"), 3u) << log;
  EXPECT_EQ(Count(log, "Requesting capacity test server info from 127.0.0.1:" +
                           std::to_string(peer.port()) + "\n"),
            3u);
  EXPECT_EQ(Count(log, "No response. Retrying...\n"), 2u);
  EXPECT_EQ(Count(log, "No response. \n"), 1u);
  // Each request came on a socket of its own with a session of its own.
  const auto requests = peer.ReceivedOfType(kCapInfoRequest);
  // A reply to an earlier request therefore cannot match a later one.
  EXPECT_NE(SessionOf(requests[0].bytes), SessionOf(requests[1].bytes));
}

TEST_F(CapacityExchangeTest, InfoReplyAfterAStrayOneIsTaken) {
  ScriptedPeer peer([](const PeerDatagram& d, const ScriptedPeer::Reply& reply) {
    if (GetBytes(d.bytes, 0, 2) != kCapInfoRequest) return;
    // The XOR with 0xFF changes only the session's low byte; the stray comes first, so the engine
    // must skip it and keep waiting on the same request.
    reply(InfoReply(SessionOf(d.bytes) ^ 0xFF));
    reply(InfoReply(SessionOf(d.bytes)));
  });
  auto ctx = ContextFor(peer.port(), 0, 1000);
  ASSERT_TRUE(engine::GetCapacityServerInfo(ctx.get()));
  EXPECT_EQ(peer.ReceivedOfType(kCapInfoRequest).size(), 1u) << "the stray reply cost nothing";
  // These values are the ones InfoReply wrote, field by field.
  EXPECT_EQ(ctx->max_transfer, 1000000u);
  EXPECT_EQ(ctx->max_bandwidth, 2500000u);
  EXPECT_EQ(ctx->max_packet_rate, 5000u);
  EXPECT_EQ(ctx->ticket[0], 7);
  EXPECT_NE(CapacityLog().find(" MaxTransfer   = 1000000 bytes\n MaxBandwidth  = 2500000 bytes per "
                               "second\n MaxPacketRate = 5000 pps\n"),
            std::string::npos);
}

TEST_F(CapacityExchangeTest, SilentDownstreamIsSentThreeTimesAndLosesEverything) {
  // A peer that never answers: every begin times out.
  ScriptedPeer peer([](const PeerDatagram&, const ScriptedPeer::Reply&) {});
  auto ctx = ContextFor(peer.port(), 0, 1000);
  // 100 pps for 300 ms gives the 30 packets in the TotPkts line below.
  ctx->live.packets_per_second = 100;
  ctx->stream_ms = 300;
  EXPECT_EQ(engine::RunCapacityStream(ctx.get()), 0);
  const auto begins = peer.ReceivedOfType(kCapBeginDownstream);
  ASSERT_EQ(begins.size(), 3u);
  // The sends lie one first-data wait (300 ms here, 5000 ms in a real test) apart.
  for (size_t i = 1; i < begins.size(); ++i) {
    const int64_t gap_ms = (begins[i].arrival_us - begins[i - 1].arrival_us) / 1000;
    // 290 rather than 300 leaves room for timer granularity; the upper bound allows a loaded
    // machine 400 ms of delay.
    EXPECT_GE(gap_ms, 290);
    EXPECT_LT(gap_ms, 290 + 400);
  }
  // A silent server still yields a valid stream: the loss of 10000 is the whole stream lost,
  // unlike the refused stream below, which is invalid with loss 0.
  EXPECT_TRUE(ctx->stream_valid);
  EXPECT_EQ(ctx->loss, 10000);
  const std::string log = CapacityLog();
  EXPECT_NE(log.find("Begin downstream test: PktsPerSec=100, TotPkts=30, PktSz=1000\n"),
            std::string::npos);
  EXPECT_EQ(Count(log, "Downstream test: no response from server. Retrying...\n"), 2u);
  EXPECT_EQ(Count(log, "Downstream test: no response from server. \n"), 1u);
  EXPECT_EQ(Count(log, "Downstream test: no response from server\n\n"), 1u);
  // The three begins belong to one stream, not three.
  EXPECT_EQ(ctx->live.streams_run.load(), 1);
}

TEST_F(CapacityExchangeTest, DownstreamTheServerRefusesIsInvalidNotLost) {
  // The server's refusal (here: longer than it serves) is its answer: the begin is not sent
  // again, and the stream has no loss figure, as an upstream begin the server refused.
  ScriptedPeer peer([](const PeerDatagram& d, const ScriptedPeer::Reply& reply) {
    if (GetBytes(d.bytes, 0, 2) != kCapBeginDownstream) return;
    std::string refusal = ServerHead(engine::kCapServerError, SessionOf(d.bytes));
    // The 4-byte error code that the log prints as "server error: 0203, 5" and the context keeps
    // in last_error.
    PutBytes(&refusal, 5, 4);
    reply(refusal);
  });
  auto ctx = ContextFor(peer.port(), 0, 1000);
  ctx->live.packets_per_second = 100;
  ctx->stream_ms = 300;
  // Set so the history entry can be checked to carry the attempted rate even though nothing was
  // measured.
  ctx->attempted_bps = 800000;
  EXPECT_EQ(engine::RunCapacityStream(ctx.get()), 0);
  EXPECT_EQ(peer.ReceivedOfType(kCapBeginDownstream).size(), 1u);
  EXPECT_FALSE(ctx->stream_valid) << "not a path that lost every packet";
  EXPECT_EQ(ctx->loss, 0);
  EXPECT_TRUE(ctx->server_error);
  EXPECT_EQ(ctx->last_error, 5);
  // -1 marks "no measurement", the same value the history entry holds.
  EXPECT_EQ(ctx->live.measured_bps.load(), -1);
  {
    // The history is read under history_mutex, the lock that guards it.
    MutexLock lock(&ctx->history_mutex);
    ASSERT_EQ(ctx->history.size(), 1u);
    EXPECT_EQ(ctx->history[0].attempted_bps, 800000);
    EXPECT_EQ(ctx->history[0].measured_bps, -1);
    EXPECT_EQ(ctx->history[0].loss, 0);
  }
  const std::string log = CapacityLog();
  EXPECT_EQ(Count(log, "server error: 0203, 5\n"), 1u) << log;
  EXPECT_EQ(Count(log, "Downstream test: no response from server"), 0u) << log;
}

TEST_F(CapacityExchangeTest, DownstreamCountsDuplicatesAndLateSequenceNumbers) {
  ScriptedPeer peer([](const PeerDatagram& d, const ScriptedPeer::Reply& reply) {
    if (GetBytes(d.bytes, 0, 2) != kCapBeginDownstream) return;
    const uint64_t s = SessionOf(d.bytes);
    // Five arrivals for four expected packets: a duplicate of 0, a duplicate of 1, and 7, beyond
    // the last sequence (3).
    for (uint32_t seq : {0u, 0u, 1u, 7u, 1u}) reply(Data(s, seq, 200));
  });
  auto ctx = ContextFor(peer.port(), 0, 200);
  ctx->live.packets_per_second = 10;
  // 10 pps for 400 ms: total_packets is 4.
  ctx->stream_ms = 400;  // four packets
  // Runs as the final stream; the checks below read its per-packet records.
  ctx->final_stream = true;
  EXPECT_EQ(engine::RunCapacityStream(ctx.get()), 0);
  EXPECT_EQ(ctx->total_packets, 4u);
  EXPECT_TRUE(ctx->stream_valid);
  EXPECT_EQ(ctx->loss, 0) << "five arrivals are capped at the four asked for";
  // 5 × 200: every arrival's bytes are counted, duplicates and out-of-range sequences included,
  // while the per-packet records only hold sequences 0 to 3.
  EXPECT_EQ(ctx->bytes_received, 1000u);
  ASSERT_EQ(ctx->packet_records.size(), 4u);
  EXPECT_EQ(ctx->packet_records[0].bytes, 200);
  EXPECT_EQ(ctx->packet_records[1].bytes, 200);
  EXPECT_EQ(ctx->packet_records[2].bytes, 0) << "never came";
  EXPECT_EQ(ctx->packet_records[3].bytes, 0) << "sequence 7 has no record of its own";
  EXPECT_NE(CapacityLog().find("Downstream test: started ok\n"), std::string::npos);
}

TEST_F(CapacityExchangeTest, StrayDatagramsAreIgnoredAndLoggedOncePerKind) {
  ScriptedPeer peer([](const PeerDatagram& d, const ScriptedPeer::Reply& reply) {
    if (GetBytes(d.bytes, 0, 2) != kCapBeginDownstream) return;
    const uint64_t s = SessionOf(d.bytes);
    for (int i = 0; i < 3; ++i) {
      // One byte, shorter than a head: counted as short, like the short data below, and logged as
      // type 0000.
      reply("\x02");                                          // too short for a head
      reply(ServerHead(0x0299, s));                           // unknown type
      // Well-formed data whose session is one off.
      reply(Data(s + 1, 0, 100));                             // another session
      // Longer than the receiver reads, which is logged as "Too much data read".
      reply(std::string(1995, '\x02'));                       // too long
      reply(ServerHead(kCapDownstreamData, s) + "\x01\x02");  // short data
    }
    // The stream's own five packets (50 pps × 100 ms) come after all 15 strays, so the stream ends
    // valid only if no stray ended it.
    for (uint32_t seq = 0; seq < 5; ++seq) reply(Data(s, seq, 100));
  });
  auto ctx = ContextFor(peer.port(), 0, 100);
  ctx->live.packets_per_second = 50;
  ctx->stream_ms = 100;
  engine::RunCapacityStream(ctx.get());
  EXPECT_TRUE(ctx->stream_valid);
  EXPECT_EQ(ctx->loss, 0) << "the stray datagrams did not end the stream";
  const std::string log = CapacityLog();
  EXPECT_EQ(Count(log, "Too much data read\n"), 1u);
  EXPECT_EQ(Count(log, "Error processing packet type 0299. Last error = 0\n"), 1u);
  EXPECT_EQ(Count(log, "Error processing packet type 0202. Last error = 0\n"), 1u)
      << "another session's data; short data is the same kind as the one-byte datagram";
  EXPECT_EQ(Count(log, "Error processing packet type 0000. Last error = 0\n"), 1u);
  // 15 = 3 rounds × 5 strays; "6 short" counts the one-byte datagrams and the short data together.
  EXPECT_NE(log.find("Ignored 15 datagrams (6 short, 3 of unknown type, 3 of another session, 3 "
                     "too long, 0 short result pages)\n"),
            std::string::npos)
      << log;
}

TEST_F(CapacityExchangeTest, AFloodOfStrayDatagramsIsLoggedOnce) {
  ScriptedPeer peer([](const PeerDatagram& d, const ScriptedPeer::Reply& reply) {
    if (GetBytes(d.bytes, 0, 2) != kCapBeginDownstream) return;
    const uint64_t s = SessionOf(d.bytes);
    for (int i = 0; i < 500; ++i) {
      // i + 1 is never zero, so s ^ (i + 1) always differs from s: all 500 are another session's
      // data.
      reply(Data(s ^ static_cast<uint64_t>(i + 1), static_cast<uint32_t>(i), 60));
      // At i = 0, 50, ..., 450 the stream's own sequences 0 to 9 go out between the strays.
      if (i % 50 == 0) reply(Data(s, static_cast<uint32_t>(i / 50), 60));
    }
  });
  auto ctx = ContextFor(peer.port(), 0, 60);
  ctx->live.packets_per_second = 100;
  ctx->stream_ms = 100;  // ten packets
  engine::RunCapacityStream(ctx.get());
  EXPECT_TRUE(ctx->stream_valid);
  EXPECT_EQ(ctx->loss, 0) << "the stream's own ten packets came through the flood";
  const std::string log = CapacityLog();
  // Once for the whole flood: the per-kind log line is not repeated, only the final tally grows.
  EXPECT_EQ(Count(log, "Error processing packet type 0202."), 1u);
  const size_t at = log.find("Ignored ");
  ASSERT_NE(at, std::string::npos);
  // The socket's buffer may drop part of a flood; what arrived was counted.
  EXPECT_GE(std::stoi(log.substr(at + 8)), 100) << log.substr(at, 120);
}

TEST_F(CapacityExchangeTest, UpstreamRetriesTheBeginAndReadsEveryPage) {
  std::atomic<int> begins{0};
  std::atomic<int> page_one_requests{0};
  ScriptedPeer peer([&](const PeerDatagram& d, const ScriptedPeer::Reply& reply) {
    const uint64_t type = GetBytes(d.bytes, 0, 2);
    const uint64_t s = SessionOf(d.bytes);
    if (type == kCapBeginUpstream) {
      // The first begin gets something else; the second its acknowledgement.
      if (begins++ == 0) {
        // A data datagram instead of the acknowledgement: the engine logs it as ignored, finds no
        // answer and sends the begin again.
        reply(Data(s, 0, 50));
      } else {
        std::string ack = ServerHead(engine::kCapBeginUpstreamAck, s);
        // The 8-byte token that every upstream data packet must then carry at offset 30.
        PutBytes(&ack, 0xABCDEF, 8);
        reply(ack);
      }
    } else if (type == kCapRequestUpstreamResult) {
      // The request names the page it wants in its byte at offset 38.
      const uint64_t page = GetBytes(d.bytes, 38, 1);
      if (page == 0) {
        reply(Page(s, 2, 0, 3, 250));
      } else if (page_one_requests++ == 0) {
        // A 30-byte copy is too short for a page: it is logged as "Out Of Data" and skipped, and
        // the whole page that follows answers the same request.
        reply(Page(s, 2, 3, 2, 250).substr(0, 30));  // cut short: ignored
        reply(Page(s, 2, 3, 2, 250));
      }
    }
  });
  auto ctx = ContextFor(peer.port(), 1, 50);
  ctx->live.packets_per_second = 50;
  ctx->stream_ms = 100;  // five packets
  ctx->final_stream = true;
  EXPECT_EQ(engine::RunCapacityStream(ctx.get()), 0);
  EXPECT_EQ(peer.ReceivedOfType(kCapBeginUpstream).size(), 2u);
  const auto data = peer.ReceivedOfType(kCapUpstreamData);
  ASSERT_EQ(data.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(data[i].bytes.size(), 50u);
    // Each data packet is laid out as head, token at 30, a fixed 4-byte marker at 38 and the
    // sequence at 42: 46 bytes of header.
    EXPECT_EQ(GetBytes(data[i].bytes, 30, 8), 0xABCDEFu) << "the acknowledged token";
    EXPECT_EQ(GetBytes(data[i].bytes, 38, 4), 0x504B4958u);
    EXPECT_EQ(GetBytes(data[i].bytes, 42, 4), i);
  }
  // The stream kept its pace: packet n no earlier than n × 20 ms after the first.
  for (uint32_t i = 1; i < 5; ++i) {
    // 50 pps means 20 ms apart; the 1 ms slack allows for timer granularity.
    EXPECT_GE(data[i].arrival_us - data[0].arrival_us, static_cast<int64_t>(i) * 20000 - 1000);
  }
  EXPECT_TRUE(ctx->stream_valid);
  // Loss, elapsed time and byte count all come from the page header (250, 1234, 99900), not from
  // the 5 × 50 bytes sent.
  EXPECT_EQ(ctx->loss, 250);
  EXPECT_EQ(ctx->elapsed_ms, 1234u);
  EXPECT_EQ(ctx->bytes_received, 99900u);
  ASSERT_EQ(ctx->packet_records.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // Times 1 to 5 show page 0's three entries and page 1's two were both placed at their indices.
    EXPECT_EQ(ctx->packet_records[static_cast<size_t>(i)].time, i + 1);
    EXPECT_EQ(ctx->packet_records[static_cast<size_t>(i)].bytes, 100);
  }
  const std::string log = CapacityLog();
  for (const char* line :
       {"Begin upstream test: PktsPerSec=50, TotPkts=5, PktSz=50\n",
        "SendBeginUpstreamPacket: ignoring packet type 0202\n",
        "SendBeginUpstreamPacket: no response [retries=Retrying]\n",
        "SendBeginUpstreamPacket: OK\n", "begin packet ok, sending upstream...\n",
        "5 packets sent in ", "Sending upstream complete, downloading results...\n",
        "Out Of Data Error processing upload page (Len = 30)\n", "Results downloaded ok\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(CapacityExchangeTest, UpstreamTakesOnlyThePageItAskedFor) {
  // Page 0 comes twice (a network may duplicate a datagram, and a request sent again is answered
  // again): the copy that waits in the socket is no answer to the request for page 1, whose
  // records would otherwise never be asked for.
  std::atomic<int> page_one_requests{0};
  ScriptedPeer peer([&](const PeerDatagram& d, const ScriptedPeer::Reply& reply) {
    const uint64_t type = GetBytes(d.bytes, 0, 2);
    const uint64_t s = SessionOf(d.bytes);
    if (type == kCapBeginUpstream) {
      std::string ack = ServerHead(engine::kCapBeginUpstreamAck, s);
      PutBytes(&ack, 1, 8);
      reply(ack);
    } else if (type == kCapRequestUpstreamResult) {
      if (GetBytes(d.bytes, 38, 1) == 0) {
        reply(Page(s, 2, 0, 3, 0));
        // The duplicate stays in the socket and is read while the engine waits for page 1; taking
        // it as page 1's answer would leave records 3 and 4 unfilled and never requested.
        reply(Page(s, 2, 0, 3, 0));
      } else {
        ++page_one_requests;
        reply(Page(s, 2, 3, 2, 0));
      }
    }
  });
  auto ctx = ContextFor(peer.port(), 1, 50);
  ctx->live.packets_per_second = 50;
  ctx->stream_ms = 100;  // five packets
  ctx->final_stream = true;
  EXPECT_EQ(engine::RunCapacityStream(ctx.get()), 0);
  EXPECT_TRUE(ctx->stream_valid);
  // One request for page 1: the duplicate was skipped and did not cost a resend.
  EXPECT_EQ(page_one_requests.load(), 1);
  ASSERT_EQ(ctx->packet_records.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ctx->packet_records[static_cast<size_t>(i)].time, i + 1) << i;
    EXPECT_EQ(ctx->packet_records[static_cast<size_t>(i)].bytes, 100) << i;
  }
  const std::string log = CapacityLog();
  // The skipped duplicate is logged exactly once.
  EXPECT_EQ(Count(log, "SendRequestUpstreamResult: ignoring packet type 020a\n"), 1u) << log;
  EXPECT_NE(log.find("Results downloaded ok\n"), std::string::npos);
}

TEST_F(CapacityExchangeTest, UpstreamWithoutAcknowledgementGivesUp) {
  // Silent peer: the begin is never acknowledged.
  ScriptedPeer peer([](const PeerDatagram&, const ScriptedPeer::Reply&) {});
  auto ctx = ContextFor(peer.port(), 1, 100);
  ctx->live.packets_per_second = 10;
  ctx->stream_ms = 300;
  engine::RunCapacityStream(ctx.get());
  EXPECT_EQ(peer.ReceivedOfType(kCapBeginUpstream).size(), 3u);
  // No data is sent without an acknowledged token.
  EXPECT_TRUE(peer.ReceivedOfType(kCapUpstreamData).empty());
  EXPECT_FALSE(ctx->stream_valid);
  const std::string log = CapacityLog();
  EXPECT_EQ(Count(log, "SendBeginUpstreamPacket: no response [retries=Retrying]\n"), 2u);
  // The third miss ends the tries: two "Retrying" and one "Giving up".
  EXPECT_EQ(Count(log, "SendBeginUpstreamPacket: no response [retries=Giving up]\n"), 1u);
  EXPECT_NE(log.find("SendBeginUpstreamPacket: failed\nUpstream test: no response from server\n\n"),
            std::string::npos);
}

TEST_F(CapacityExchangeTest, UpstreamPacketsBelow46BytesKeepTheirSize) {
  ScriptedPeer peer([](const PeerDatagram& d, const ScriptedPeer::Reply& reply) {
    const uint64_t type = GetBytes(d.bytes, 0, 2);
    const uint64_t s = SessionOf(d.bytes);
    if (type == kCapBeginUpstream) {
      std::string ack = ServerHead(engine::kCapBeginUpstreamAck, s);
      PutBytes(&ack, 1, 8);
      reply(ack);
    } else if (type == kCapRequestUpstreamResult) {
      // One page with no entries ends the download at once; this test only checks what was sent.
      reply(Page(s, 1, 0, 0, 0));
    }
  });
  // A 40-byte packet size, below the 46-byte data header.
  auto ctx = ContextFor(peer.port(), 1, 40);
  ctx->live.packets_per_second = 100;
  // 100 pps for 30 ms: three packets.
  ctx->stream_ms = 30;
  engine::RunCapacityStream(ctx.get());
  const auto data = peer.ReceivedOfType(kCapUpstreamData);
  ASSERT_EQ(data.size(), 3u);
  for (const PeerDatagram& d : data) {
    EXPECT_EQ(d.bytes.size(), 40u);
    // Bytes 38 and 39 are the first two of the marker; the sequence at 42 is cut off entirely.
    EXPECT_EQ(d.bytes.substr(38), "PK") << "the header is cut off at the packet size";
  }
}

}  // namespace
}  // namespace zorvi::component
