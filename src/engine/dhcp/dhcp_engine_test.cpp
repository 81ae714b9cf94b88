// The DHCP test's calls without a network: handles, settings and their bounds, the getters'
// gate. The discovery itself is tested over loopback in tests/component.
#include "engine/dhcp/dhcp_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/owned_handle.h"
#include "engine/status_codes.h"

namespace zorvi::engine {
namespace {

using OwnedDhcpTest = OwnedHandle<TestHandle, DestroyDhcpTest>;

class DhcpTestApiTest : public ::testing::Test {
 protected:
  // The default sid comes from the engine's settings: read none from, and write none to, the
  // working directory.
  void SetUp() override { SetConfigDirectory(nullptr); }
};

TEST_F(DhcpTestApiTest, BadHandlesAnswerMinusThree) {
  int marker = 0;
  // nullptr and the address of a local int: neither was made by CreateDhcpTest, so every call must
  // refuse both.
  TestHandle bad[] = {nullptr, &marker};
  for (TestHandle h : bad) {
    // status starts at 5 so that the check below shows GetDhcpStatus writes 0 even when it refuses
    // the handle.
    int32_t status = 5, value = 0;
    std::string text;
    uint32_t a = 0;
    EXPECT_EQ(GetDhcpStatus(h, &status), kErrInvalidHandle);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(GetDhcpProgress(h, &value), kErrInvalidHandle);
    EXPECT_EQ(SetDhcpRetries(h, 1, 1), kErrInvalidHandle);
    EXPECT_EQ(SetDhcpSid(h, "s"), kErrInvalidHandle);
    EXPECT_EQ(SetDhcpTestSpecId(h, 1), kErrInvalidHandle);
    EXPECT_EQ(SetDhcpGroupId(h, 1), kErrInvalidHandle);
    EXPECT_EQ(SetDhcpProxy(h, 1), kErrInvalidHandle);
    EXPECT_EQ(StartDhcpTest(h, 0), kErrInvalidHandle);
    EXPECT_EQ(GetDhcpOffer(h, &value), kErrInvalidHandle);
    EXPECT_EQ(GetDhcpRequestedOptions(h, &text), kErrInvalidHandle);
    EXPECT_EQ(GetDhcpReceivedOptions(h, &text), kErrInvalidHandle);
    EXPECT_EQ(GetDhcpReportId(h, &value), kErrInvalidHandle);
    EXPECT_EQ(GetDhcpGroupId(h, &value), kErrInvalidHandle);
    EXPECT_EQ(GetDhcpAddresses(h, &a, &a, &a), kErrInvalidHandle);
    EXPECT_EQ(GetDhcpAuditText(h, &text), kErrInvalidHandle);
    EXPECT_EQ(TerminateDhcpTest(h), kErrInvalidHandle);
    // Terminate and destroy go through the same refusal as the getters and setters.
    EXPECT_EQ(DestroyDhcpTest(h), kErrInvalidHandle);
  }
}

TEST_F(DhcpTestApiTest, CreateReadsTheOptionTextAndStartsInStatusOne) {
  OwnedDhcpTest t;
  // In "x1+3" the leading x is skipped, giving codes 1 and 3 and the requested text "1+3"; the
  // empty report server leaves the report server unset.
  ASSERT_EQ(CreateDhcpTest(t.Receive(), "x1+3", "sid", 4, "", -1), kErrNone);
  ASSERT_TRUE(t);
  int32_t status = 0, value = 7;
  EXPECT_EQ(GetDhcpStatus(t.get(), &status), kErrNone);
  EXPECT_EQ(status, kStatusInitialising);
  std::string text;
  // Not yet started, the initial status counts as running for the result getters.
  EXPECT_EQ(GetDhcpRequestedOptions(t.get(), &text), kErrBusy) << "results wait for the end";
  EXPECT_EQ(GetDhcpOffer(t.get(), &value), kErrBusy);
  // Progress has no result gate and reads 0 before the start.
  EXPECT_EQ(GetDhcpProgress(t.get(), &value), kErrNone);
  EXPECT_EQ(value, 0);
}

TEST_F(DhcpTestApiTest, AnOptionTextADiscoverCannotCarryCreatesNothing) {
  std::string thousands;
  // 3000 codes, far past the 255 that the one-byte length of option 55 can hold.
  for (int i = 0; i < 3000; ++i) thousands += "1+";
  for (const std::string& options :
       {std::string("1+3+256"), thousands, std::string("1+99999999999999999999999")}) {
    // h starts non-null (its own address), so the check below proves that a refused create writes
    // nullptr.
    TestHandle h = &h;
    EXPECT_EQ(CreateDhcpTest(&h, options.c_str(), nullptr, 0, "", -1), kErrInvalidParameter);
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(DhcpTestApiTest, RetriesAndTimeOutsOutsideTheirBoundsAreRefused) {
  OwnedDhcpTest t;
  ASSERT_EQ(CreateDhcpTest(t.Receive(), "", nullptr, 0, nullptr, -1), kErrNone);
  // Both bounds are inclusive: 10 retries with a 60 s time-out are accepted.
  EXPECT_EQ(SetDhcpRetries(t.get(), kDhcpMaxRetries, kDhcpMaxTimeoutSeconds), kErrNone);
  EXPECT_EQ(SetDhcpRetries(t.get(), kDhcpMaxRetries + 1, 1), kErrInvalidParameter);
  EXPECT_EQ(SetDhcpRetries(t.get(), 1, kDhcpMaxTimeoutSeconds + 1), kErrInvalidParameter);
  // The values that once wrapped: retries + 1 and attempts × time-out × 1000 in 32 bits.
  EXPECT_EQ(SetDhcpRetries(t.get(), INT32_MAX, 4), kErrInvalidParameter);
  // 2^29 s per attempt: 3 × 536870912 × 1000 goes far beyond 32 bits, but the call is refused
  // first because 536870912 is above 60.
  EXPECT_EQ(SetDhcpRetries(t.get(), 2, 536870912), kErrInvalidParameter);
  // -1 and 0 pass the bound check and then skip both writes.
  EXPECT_EQ(SetDhcpRetries(t.get(), -1, 0), kErrNone) << "negative and zero keep the settings";
  // INT32_MIN never reaches retries + 1, since negative retries skip that write.
  EXPECT_EQ(SetDhcpRetries(t.get(), INT32_MIN, INT32_MIN), kErrNone);
}

TEST_F(DhcpTestApiTest, AFreedHandleIsRefused) {
  TestHandle h = nullptr;
  ASSERT_EQ(CreateDhcpTest(&h, "1", nullptr, 0, nullptr, -1), kErrNone);
  EXPECT_EQ(DestroyDhcpTest(h), kErrNone);
  int32_t status = 3;
  // After destroy, the family no longer knows the pointer value, so both the status read and a
  // second destroy refuse it.
  EXPECT_EQ(GetDhcpStatus(h, &status), kErrInvalidHandle);
  EXPECT_EQ(DestroyDhcpTest(h), kErrInvalidHandle);
}

}  // namespace
}  // namespace zorvi::engine
