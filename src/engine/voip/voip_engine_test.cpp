// The VoIP API's conventions without a server: creation limits, handles, gates and setters.
#include "engine/voip/voip_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_log.h"
#include "engine/owned_handle.h"

namespace zorvi::engine {
namespace {

using OwnedVoipTest = OwnedHandle<TestHandle, DestroyVoipTest>;

// LogInit runs before every test and again between steps, so Log() holds only the lines of the
// step being checked.
class VoipApiTest : public ::testing::Test {
 protected:
  void SetUp() override { LogInit(1 << 20); }
  int Create(OwnedVoipTest* test, int32_t bytes, int32_t seconds, int32_t pps, int32_t lines,
             const char* server = "127.0.0.1:1") {
    // Loopback port 1 by default, no report server, 50 ms discard, DSCP 0, all three SIP methods
    // on and -1 to keep the log echo.
    return CreateVoipTest(test->Receive(), "sid", server, "", bytes, seconds, pps, 50, lines, 0, 1,
                          1, 1, -1);
  }
  std::string Log() { return GlobalEngineLog().Text(); }
};

TEST_F(VoipApiTest, CreationLimits) {
  OwnedVoipTest t;
  VoipCounts counts;
  ASSERT_EQ(Create(&t, 160, 10, 50, 3), kErrNone);
  ASSERT_EQ(GetVoipCounts(t.get(), &counts), kErrNone);
  EXPECT_EQ(counts.packets_per_test, 1500u) << "50 per line × 3 lines × 10 s";
  // The logged rate is the combined one: 50 per line on 3 lines is 150.
  EXPECT_NE(Log().find("Duration=10s, pps=150, ppt=1500, bpp=160\r\n"), std::string::npos);

  LogInit(1 << 20);
  // 1500 bytes become 1468; 20000 pps for 20 s is 400000 packets, so the duration drops to 300000
  // / 20000 = 15 s.
  ASSERT_EQ(Create(&t, 1500, 20, 20000, 1), kErrNone);
  ASSERT_EQ(GetVoipCounts(t.get(), &counts), kErrNone);
  EXPECT_EQ(counts.packets_per_test, 300000u);
  const std::string log = Log();
  EXPECT_NE(log.find("VoipTest Packet Size limited to 1468 bytes\r\n"), std::string::npos);
  EXPECT_NE(log.find("CreateVoipTest: Packets per test limited to 300000\r\n"), std::string::npos);
  EXPECT_NE(log.find("Duration=15s, pps=20000, ppt=300000, bpp=1468\r\n"), std::string::npos);
}

TEST_F(VoipApiTest, RefusedCreations) {
  // Starts non-null so the check below shows that a refusal clears it.
  TestHandle h = reinterpret_cast<TestHandle>(0x1);
  EXPECT_EQ(CreateVoipTest(&h, "s", "", "", 160, 10, 50, 50, 1, 0, 1, 1, 1, -1),
            kErrServerUnreachable);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(CreateVoipTest(&h, "s", nullptr, "", 160, 10, 50, 50, 1, 0, 1, 1, 1, -1),
            kErrServerUnreachable);
  OwnedVoipTest t;
  // A rate that does not fit its 16-bit field once multiplied by the lines, or none at all.
  EXPECT_EQ(Create(&t, 160, 10, 20000, 2), kErrInvalidParameter);
  EXPECT_EQ(Create(&t, 160, 10, 0, 1), kErrInvalidParameter);
  EXPECT_EQ(Create(&t, 160, 0, 50, 1), kErrInvalidParameter);
  // None of the refused creations leaves a handle behind.
  EXPECT_FALSE(t);
}

TEST_F(VoipApiTest, BadHandles) {
  int32_t v = 7;
  // Neither null nor the address of a local int is a live VoIP test.
  for (TestHandle h : {static_cast<TestHandle>(nullptr), reinterpret_cast<TestHandle>(&v)}) {
    EXPECT_EQ(GetVoipTestStatus(h, &v), kErrInvalidHandle);
    // Even with a bad handle the status out is zeroed.
    EXPECT_EQ(v, 0);
    EXPECT_EQ(SetVoipTestRttCount(h, 1), kErrInvalidHandle);
    EXPECT_EQ(SetVoipTestSipOptions(h, 1, 1), kErrInvalidHandle);
    EXPECT_EQ(StartVoipTest(h, 0), kErrInvalidHandle);
    EXPECT_EQ(GetVoipUpJitter(h, &v, &v), kErrInvalidHandle);
    EXPECT_EQ(GetVoipDownMos(h, &v), kErrInvalidHandle);
    EXPECT_EQ(TerminateVoipTest(h), kErrInvalidHandle);
    EXPECT_EQ(DestroyVoipTest(h), kErrInvalidHandle);
  }
}

TEST_F(VoipApiTest, BeforeTheStartResultsAreBusyAndTerminateReturnsAtOnce) {
  OwnedVoipTest t;
  ASSERT_EQ(Create(&t, 160, 1, 50, 1), kErrNone);
  int32_t status = 0, a = 0, b = 0, c = 0;
  EXPECT_EQ(GetVoipTestStatus(t.get(), &status), kErrNone);
  EXPECT_EQ(status, kStatusInitialising);
  // Created but not started: the result getters answer kErrBusy while progress reads 0.
  EXPECT_EQ(GetVoipUpJitter(t.get(), &a, &b), kErrBusy);
  EXPECT_EQ(GetVoipDownStats(t.get(), &a, &b, &c), kErrBusy);
  EXPECT_EQ(GetVoipSipResults(t.get(), &a, &b, &c), kErrBusy);
  EXPECT_EQ(GetVoipRtt(t.get(), &a, &b, &c, nullptr, nullptr), kErrBusy);
  int32_t progress = -1;
  EXPECT_EQ(GetVoipTestProgress(t.get(), &progress), kErrNone);
  EXPECT_EQ(progress, 0);
  LogInit(1 << 20);
  EXPECT_EQ(TerminateVoipTest(t.get()), kErrNone);
  // No such line shows that Family::Terminate was never reached.
  EXPECT_EQ(Log().find("Terminating Test"), std::string::npos) << "not running: nothing to do";
}

TEST_F(VoipApiTest, AnUnreachableServerFailsWithItsError) {
  // Port 1 on loopback answers no configuration request.
  OwnedVoipTest t;
  ASSERT_EQ(Create(&t, 160, 1, 50, 1), kErrNone);
  // With wait set to 1 the call returns after the run is over, so the status read next is already
  // final.
  ASSERT_EQ(StartVoipTest(t.get(), 1), kErrNone);
  int32_t status = 0, a = 0, b = 0;
  ASSERT_EQ(GetVoipTestStatus(t.get(), &status), kErrNone);
  EXPECT_EQ(status, kStatusFailed);
  EXPECT_EQ(GetLastTestError(), kErrServerUnreachable);
  // After the failure the result getters, progress included, return the test's error rather than
  // busy.
  EXPECT_EQ(GetVoipUpJitter(t.get(), &a, &b), kErrServerUnreachable);
  int32_t progress = 0;
  EXPECT_EQ(GetVoipTestProgress(t.get(), &progress), kErrServerUnreachable);
  const std::string log = Log();
  EXPECT_NE(log.find("Failed to get server config\n"), std::string::npos);
  EXPECT_NE(log.find("Test abandoned at "), std::string::npos);
  EXPECT_NE(log.find("EndVoIPTestSession at "), std::string::npos);
}

}  // namespace
}  // namespace zorvi::engine
