// What the VoIP engine's component tests share: an in-process plimsek-server with its VoIP and
// SIP ports, a VoIP test run against it, the figures the run produced, and the ground truth of
// an impairment worked out independently of the engine.
//
// Each test starts from a clean engine (no configuration file, an empty engine log, no cached
// server configuration, no ticket held) and with the exchanges' 5 s wait shortened, so that
// the failure paths run in a fraction of their real time.
//
// Ownership: a VoipRun owns its engine test and destroys it (joining its threads) before the
// server stops. Thread safety: the test's own thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/owned_handle.h"
#include "engine/voip/voip_engine.h"
#include "testing/testserver/test_client.h"
#include "testserver/common/server_settings.h"

namespace zorvi::component {

inline constexpr uint32_t kShortVoipTimeoutMs = 600;

struct VoipOptions {
  int32_t bytes = 160;
  int32_t seconds = 1;
  int32_t pps = 50;  // per line
  int32_t lines = 1;
  int32_t rtt = 2;
  bool sip_register = true, sip_invite = true, sip_bye = true;
  bool sip_udp = true;
  bool alg_check = true;
  bool rfc_jitter = false;
};

struct VoipFigures {
  int up_rc = 0, down_rc = 0;  // the statistics getters' answers
  int32_t up_order = 0, up_loss = 0, up_discards = 0, up_avg = 0, up_max = 0;
  int32_t down_order = 0, down_loss = 0, down_discards = 0, down_avg = 0, down_max = 0;
  int32_t reg = -1, inv = -1, bye = -1, alg = -1;
};

using OwnedVoipTest = engine::OwnedHandle<engine::TestHandle, engine::DestroyVoipTest>;

class VoipComponentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A server with all three VoIP ports on free ports and these impairments.
  static testserver::ServerSettings AllPorts(const testserver::VoipImpairment& up = {},
                                             const testserver::VoipImpairment& down = {});
  void StartServer(testserver::ServerSettings settings);
  std::string ServerText() const;
  testserver::Server& server() { return server_->server(); }

  // Creates and starts a test (waiting for its end when wait is set).
  void Run(const VoipOptions& options, bool wait = true);
  int32_t Status() const;
  VoipFigures Figures() const;

  std::unique_ptr<testserver::testing::RunningServer> server_;
  OwnedVoipTest test_;
};

std::string VoipEngineLog();

// Jitter in tenths of a ms, worked out from the transits a delay pattern gives each received
// packet (lost packets have none): the deviation mode's average, and the RFC 3550 estimator's
// average, both in doubles.
double DeviationJitterTenths(const std::vector<int64_t>& transits, const std::vector<bool>& lost);
double RfcJitterTenths(const std::vector<int64_t>& transits, const std::vector<bool>& lost);

}  // namespace zorvi::component
