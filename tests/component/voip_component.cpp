/*
 * Sets up and drives the VoIP component tests and computes their expected jitter. SetUp resets the
 * engine before each test, and TearDown destroys the test handle. Run creates a test against the
 * server, applies the options and then starts it. Status and Figures read the results back
 * afterwards. The two jitter helpers give reference values computed without the engine.
 */
#include "voip_component.h"

#include <cmath>

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/serverconfig/server_ticket.h"

namespace zorvi::component {

void VoipComponentTest::SetUp() {
  engine::SetConfigDirectory(nullptr);
  // Gives the engine log a fresh 4 MiB (1 << 22) buffer; any other return value stops the test
  // before it starts.
  ASSERT_EQ(engine::LogInit(1 << 22), 0);
  engine::ClearServerConfigCache();
  engine::ResetTicketHeldForTesting();
  engine::SetVoipTimeoutMsForTesting(kShortVoipTimeoutMs);
}

void VoipComponentTest::TearDown() {
  // Destroys the engine test here, so its threads finish while the server is still running.
  test_.Reset();
  engine::SetVoipTimeoutMsForTesting(0);
}

testserver::ServerSettings VoipComponentTest::AllPorts(const testserver::VoipImpairment& up,
                                                       const testserver::VoipImpairment& down) {
  testserver::ServerSettings s;
  s.voip.upload_listen = 0;
  s.voip.download_listen = 0;
  s.voip.sip_listen = 0;
  s.voip.upstream = up;
  s.voip.downstream = down;
  return s;
}

void VoipComponentTest::StartServer(testserver::ServerSettings settings) {
  server_ = std::make_unique<testserver::testing::RunningServer>(std::move(settings));
}

std::string VoipComponentTest::ServerText() const {
  return "127.0.0.1:" + std::to_string(server_->port());
}

void VoipComponentTest::Run(const VoipOptions& o, bool wait) {
  const std::string server = ServerText();
  // The same server text is used for both server arguments; Receive stores the new handle in
  // test_.
  ASSERT_EQ(engine::CreateVoipTest(test_.Receive(), "component", server.c_str(), server.c_str(),
                                   o.bytes, o.seconds, o.pps, 50, o.lines, 0, o.sip_register,
                                   o.sip_invite, o.sip_bye, -1),
            engine::kErrNone);
  // These settings are applied between create and start, so they take effect for the run.
  engine::SetVoipTestRttCount(test_.get(), o.rtt);
  engine::SetVoipTestJitterMode(test_.get(), o.rfc_jitter ? 1 : 0);
  engine::SetVoipTestSipOptions(test_.get(), o.sip_udp ? 1 : 0, o.alg_check ? 1 : 0);
  ASSERT_EQ(engine::StartVoipTest(test_.get(), wait ? 1 : 0), engine::kErrNone);
}

int32_t VoipComponentTest::Status() const {
  int32_t status = 0;
  // The getter's return code is ignored; the result stays 0 if the getter leaves it unset.
  engine::GetVoipTestStatus(test_.get(), &status);
  return status;
}

VoipFigures VoipComponentTest::Figures() const {
  VoipFigures f;
  const engine::TestHandle h = test_.get();
  f.up_rc = engine::GetVoipUpStats(h, &f.up_order, &f.up_loss, &f.up_discards);
  // The jitter getter runs only when the stats getter returned 0; its own code then replaces
  // up_rc.
  if (f.up_rc == 0) f.up_rc = engine::GetVoipUpJitter(h, &f.up_avg, &f.up_max);
  f.down_rc = engine::GetVoipDownStats(h, &f.down_order, &f.down_loss, &f.down_discards);
  if (f.down_rc == 0) f.down_rc = engine::GetVoipDownJitter(h, &f.down_avg, &f.down_max);
  engine::GetVoipSipResults(h, &f.reg, &f.inv, &f.bye);
  engine::GetVoipSipAlgResult(h, &f.alg);
  return f;
}

std::string VoipEngineLog() {
  return engine::GlobalEngineLog().Text();
}

double DeviationJitterTenths(const std::vector<int64_t>& transits, const std::vector<bool>& lost) {
  double sum = 0;
  int n = 0;
  for (size_t i = 0; i < transits.size(); ++i) {
    if (lost[i]) continue;
    sum += static_cast<double>(transits[i]);
    ++n;
  }
  // Needs at least one received packet. Example: transits 10, 20, 30 give mean 20, deviations
  // 10+0+10 = 20, so 20/3 × 10 ≈ 66.7 tenths.
  const double mean = sum / n;
  double dev = 0;
  for (size_t i = 0; i < transits.size(); ++i) {
    if (!lost[i]) dev += std::fabs(static_cast<double>(transits[i]) - mean);
  }
  return dev / n * 10;
}

double RfcJitterTenths(const std::vector<int64_t>& transits, const std::vector<bool>& lost) {
  // RFC 3550: J += (|D| − J) / 16 after each packet, kept in sixteenths.
  double j16 = 0, sum = 0;
  int n = 0;
  bool first = true;
  int64_t prev = 0;
  for (size_t i = 0; i < transits.size(); ++i) {
    if (lost[i]) continue;
    if (first) prev = transits[i];
    first = false;
    // The first received packet has a difference of 0. Example: transits 0 then 16 give j16 = 0,
    // then 16 + 0 − floor(8/16) = 16, which is 1 ms.
    j16 += static_cast<double>(std::llabs(transits[i] - prev)) - std::floor((j16 + 8) / 16);
    prev = transits[i];
    sum += j16;
    ++n;
  }
  // Averages j16 over the received packets and converts sixteenths to tenths. For 0, 16 this is 16
  // × 10 / 32 = 5.
  return sum * 10 / (n * 16.0);
}

}  // namespace zorvi::component
