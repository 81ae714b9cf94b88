/*
 * Supports capacity tests: ScriptedPeer runs a datagram endpoint on a free loopback port, records
 * each datagram under a mutex and hands it to a handler with a reply function bound to the sender.
 * The byte helpers write and read big-endian fields; ServerHead builds the two-byte type and
 * eight-byte session prefix that ReceivedOfType and SessionOf read back. ContextFor aims an engine
 * context at that port with short timings, and SetUp resets engine-wide state.
 */
#include "capacity_component.h"

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/serverconfig/server_ticket.h"

namespace zorvi::component {

engine::CapacityTimings ShortTimings() {
  engine::CapacityTimings t;
  t.receive_slice_ms = 50;
  t.info_wait_ms = 300;
  t.first_data_wait_ms = 300;
  t.next_data_wait_ms = 150;
  t.ack_wait_ms = 300;
  t.result_pause_ms = 50;
  t.result_wait_ms = 300;
  t.result_resend_pause_ms = 50;
  t.cycle_pause_ms = 20;
  t.pretest_stream_ms = 300;
  t.final_stream_ms = 800;
  return t;
}

ScriptedPeer::ScriptedPeer(Handler handler) : handler_(std::move(handler)) {
  std::string error;
  const bool started = endpoint_.Start(
      "127.0.0.1", 0,
      [this](const testserver::Datagram& d) {
        // The bytes are copied into the record before locking, so received_ owns its own data.
        PeerDatagram copy{std::string(d.bytes), d.arrival_us};
        {
          std::lock_guard lock(mutex_);
          received_.push_back(copy);
        }
        const sockaddr_in from = d.from;
        // The sender address is captured by value, so each reply goes back to that datagram's own
        // source.
        handler_(copy, [this, from](const std::string& bytes) { endpoint_.SendTo(bytes, from); });
      },
      &error);
  EXPECT_TRUE(started) << error;
}

ScriptedPeer::~ScriptedPeer() {
  endpoint_.Stop();
}

std::vector<PeerDatagram> ScriptedPeer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<PeerDatagram> ScriptedPeer::ReceivedOfType(uint16_t type) const {
  std::vector<PeerDatagram> out;
  for (const PeerDatagram& d : Received()) {
    if (GetBytes(d.bytes, 0, 2) == type) out.push_back(d);
  }
  return out;
}

void PutBytes(std::string* out, uint64_t value, size_t n) {
  // Big-endian: PutBytes(&s, 0x0102, 2) appends 0x01, then 0x02.
  for (size_t i = n; i > 0; --i) out->push_back(static_cast<char>(value >> (8 * (i - 1)) & 0xFF));
}

uint64_t GetBytes(const std::string& s, size_t at, size_t n) {
  uint64_t v = 0;
  // Bytes past the end are not read, so a short datagram gives a smaller value instead of failing:
  // n 2 on a one-byte string yields that byte alone.
  for (size_t i = 0; i < n && at + i < s.size(); ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

uint64_t SessionOf(const std::string& datagram) {
  return GetBytes(datagram, 2, 8);
}

std::string ServerHead(uint16_t type, uint64_t session) {
  std::string out;
  PutBytes(&out, type, 2);
  PutBytes(&out, session, 8);
  return out;
}

std::unique_ptr<engine::CapacityTestContext> ContextFor(uint16_t port, int direction,
                                                        uint32_t packet_size) {
  auto ctx = std::make_unique<engine::CapacityTestContext>();
  // When MakeServerConfig gives nothing, the default server settings stay and only the port below
  // is set.
  if (engine::ServerConfigPtr config = engine::MakeServerConfig("127.0.0.1")) {
    ctx->settings.server = *config;
  }
  ctx->settings.server.capacity_port = port;
  ctx->settings.direction = direction;
  ctx->settings.packet_size = packet_size;
  ctx->timings = ShortTimings();
  ctx->max_transfer = 100000000;
  ctx->max_bandwidth = 12500000;
  ctx->max_packet_rate = 10000;
  ctx->status = engine::kStatusTesting;
  return ctx;
}

void CapacityComponentTest::SetUp() {
  engine::SetConfigDirectory(nullptr);
  ASSERT_EQ(engine::LogInit(1 << 20), 0);
  engine::LogBeginTest("capacity component test");
  engine::ClearServerConfigCache();
  engine::ResetTicketHeldForTesting();
}

std::string CapacityLog() {
  return engine::GlobalEngineLog().Text();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace zorvi::component
