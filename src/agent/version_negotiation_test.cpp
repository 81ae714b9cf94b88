/*
 * Checks version negotiation through VarnTestInstance. Each Exchange clears the sent list, sends
 * one page request on connection_ and returns what reached the page. The fixture clears the update
 * source before and after each test. FakeUpdater always reports a given major and minor and counts
 * update requests, so each case chooses the server version the agent compares. Expected texts are
 * built from the header's help constants and from the agent's version 546, which the agent joins
 * from 5.46.
 */
#include "agent/version_negotiation.h"

#include <gtest/gtest.h>

#include "agent/agent_state.h"
#include "agent/agent_test_support.h"
#include "agent/app_updater_link.h"
#include "agent/varn_test_instance.h"

namespace zorvi::agent {
namespace {

using V = std::vector<std::string>;

// The code 249 reply head followed by the version text 5.46.
const std::string kReply = "%%0301000249010200005.46";
const std::string kProceedMsg = "%%010100025101000000";
const std::string kProceedNoOfferMsg = "%%010100025101020000";
const std::string kOptional =
    "%%010100025001020000There is an update for the test environment available. Would you "
    "like to update?";
const std::string kNecessary =
    "%%010100025001020000A necessary test environment update is available, would you like to "
    "update?";
const std::string kUseless =
    "%%010100055101020112An update to the test environment is necessary. The version on the "
    "server is not compatible." +
    std::string(kNotCompatibleHelpAddress);

// Both builders put 546 as the number in the link and end it with the stored range.
std::string Required(int lo, int hi) {
  return "%%010100055101020093An update to the test environment is required. Click here for "
         "information" +
         std::string(kUpdateHelpAddress) + "546&min=" + std::to_string(lo) +
         "&max=" + std::to_string(hi);
}
std::string CannotProceed(int lo, int hi) {
  return "%%010100055101020095The test cannot proceed without an update. For more information "
         "click here." +
         std::string(kUpdateHelpAddress) + "546&min=" + std::to_string(lo) +
         "&max=" + std::to_string(hi);
}

// An updater stand-in that knows a server version.
class FakeUpdater : public AppUpdateSource {
 public:
  FakeUpdater(int major, int minor) : major_(major), minor_(minor) {}
  // Returning 0 makes CheckForUpdate use the joined major and minor as the server version.
  int GetAppUpdateVersion(int* major, int* minor, char* revision) override {
    *major = major_;
    *minor = minor_;
    *revision = 0;
    return 0;
  }
  int RequestAppUpdate() override {
    ++requests;
    return 0;
  }
  int requests = 0;

 private:
  int major_, minor_;
};

class VersionTest : public ::testing::Test {
 protected:
  // A null source means GetAppUpdateVersion fails, as in WithoutAnUpdater. TearDown clears it
  // again because tests register local updaters that die when the test ends.
  void SetUp() override {
    ResetAgentStateForTesting();
    SetAppUpdateSource(nullptr);
  }
  void TearDown() override { SetAppUpdateSource(nullptr); }

  // An exchange of the page on connection_; each page has its own version state.
  V Exchange(const std::string& type, int code, const std::string& f1 = "",
             const std::string& f2 = "") {
    sent_.Clear();
    instance_.HandlePageMessage(connection_, PageRequest(type, code, f1, f2));
    return sent_.Messages();
  }

  // Starts at 4; WithAServerVersion increments it so each case is a page with no earlier exchange.
  int connection_ = 4;
  SentMessages sent_;
  // Declared after sent_, and members are built in declaration order, so the router exists before
  // the instance takes it.
  VarnTestInstance instance_{sent_.Router()};
};

TEST_F(VersionTest, WithoutAnUpdater) {
  // 546 lies in 540–560, so the answer is proceed and the codes are "0001".
  EXPECT_EQ(Exchange("09", 249, "540", "560"), (V{kReply, kProceedMsg}));
  EXPECT_EQ(CurrentCodes(), "0001");
  EXPECT_EQ(instance_.records().Version(4).number, 546);
  // 546 is below 550 and above 545, so both ranges give "required".
  EXPECT_EQ(Exchange("09", 249, "550", "560"), (V{kReply, Required(550, 560)}));
  EXPECT_EQ(Exchange("09", 249, "400", "545"), (V{kReply, Required(400, 545)}));
  // Texts that are not numbers read as 0.
  EXPECT_EQ(Exchange("09", 249, "abc", "560"), (V{kReply, kProceedMsg}));
  EXPECT_EQ(Exchange("09", 249, "540", "xyz"), (V{kReply, Required(540, 0)}));
  // Accepting without an updater still answers; the request itself answers -1.
  EXPECT_EQ(Exchange("09", 250), V{"%%010100025201000000"});
  EXPECT_EQ(CurrentCodes(), "0002");
  // With no update source the request itself answers -1.
  EXPECT_EQ(RequestAppUpdate(), -1);
  // May-proceed was never set: the test cannot proceed.
  EXPECT_EQ(Exchange("09", 550), V{CannotProceed(540, 0)});
  EXPECT_EQ(CurrentCodes(), "0003");
}

// For instance, 5.50 joins to 550: inside 540–560 and above 546, so it is offered, and a decline
// still proceeds. Inside 550–560 it is a necessary offer, so a decline is refused with step "03".
// 5.49 is below 550, so an update cannot help and the page may proceed.
TEST_F(VersionTest, WithAServerVersion) {
  struct Case {
    int major, minor;
    std::string lo, hi;
    std::string offer;
    std::string after_decline;
    std::string step;
  } cases[] = {
      {5, 50, "540", "560", kOptional, kProceedMsg, "04"},
      {5, 50, "550", "560", kNecessary, CannotProceed(550, 560), "03"},
      {5, 49, "550", "560", kUseless, kProceedMsg, "04"},
      {5, 46, "540", "560", kProceedNoOfferMsg, kProceedMsg, "04"},
      {5, 70, "540", "560", kProceedNoOfferMsg, kProceedMsg, "04"},
      {5, 7, "540", "560", kProceedNoOfferMsg, kProceedMsg, "04"},  // 57 ≤ 546
      {5, 100, "540", "6000", kOptional, kProceedMsg, "04"},        // 5100 > 546
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " " + c.lo + "-" + c.hi);
    // A new connection, so the previous case's may_proceed cannot carry over.
    ++connection_;  // a fresh page
    FakeUpdater updater(c.major, c.minor);
    SetAppUpdateSource(&updater);
    EXPECT_EQ(Exchange("09", 249, c.lo, c.hi), (V{kReply, c.offer}));
    EXPECT_EQ(Exchange("09", 550), V{c.after_decline});
    EXPECT_EQ(CurrentCodes(), "00" + c.step);
    EXPECT_EQ(Exchange("09", 250), V{"%%010100025201000000"});
    EXPECT_EQ(updater.requests, 1);
    // Cleared before updater goes out of scope at the end of the iteration.
    SetAppUpdateSource(nullptr);
  }
}

// One page's exchange changes nothing of another page's: its range, its may-proceed, its
// version number.
TEST_F(VersionTest, EachPageHasItsOwnExchange) {
  // Server 550 is outside neither range: page 4 (550–560) gets the necessary offer, page 5
  // (540–560) the optional one.
  FakeUpdater updater(5, 50);
  SetAppUpdateSource(&updater);
  connection_ = 4;
  EXPECT_EQ(Exchange("09", 249, "550", "560"), (V{kReply, kNecessary}));
  connection_ = 5;
  EXPECT_EQ(Exchange("09", 249, "540", "560"), (V{kReply, kOptional}));
  connection_ = 4;
  EXPECT_EQ(Exchange("09", 550), V{CannotProceed(550, 560)}) << "page 5 may proceed, not 4";
  connection_ = 5;
  EXPECT_EQ(Exchange("09", 550), V{kProceedMsg});
  // No exchange: the default version gives 0 in the link and 0 as the stored number.
  connection_ = 6;  // never exchanged anything
  EXPECT_EQ(Exchange("09", 550),
            V{"%%010100055101020095The test cannot proceed without an update. For more "
              "information click here." +
              std::string(kUpdateHelpAddress) + "0&min=0&max=0"});
  EXPECT_EQ(instance_.records().Version(6).number, 0);
  EXPECT_EQ(instance_.records().Version(5).number, 546);
}

// Only the exact password proceeds; a trailing space, another case or an empty text is refused.
TEST_F(VersionTest, Password) {
  EXPECT_EQ(Exchange("09", 248, "mopleraxundi"), V{kProceedMsg});
  EXPECT_EQ(Exchange("09", 248, "mopleraxundi "), V{"%%010100055201000000"});
  EXPECT_EQ(Exchange("09", 248, "Mopleraxundi"), V{"%%010100055201000000"});
  EXPECT_EQ(Exchange("09", 248, ""), V{"%%010100055201000000"});
  EXPECT_EQ(CurrentCodes(), "0000") << "the password changes nothing else";
}

// Digits are joined, not scaled, so 6.0 gives 60.
TEST_F(VersionTest, JoinedVersions) {
  EXPECT_EQ(JoinedVersion(5, 46), 546);
  EXPECT_EQ(JoinedVersion(5, 7), 57);
  EXPECT_EQ(JoinedVersion(5, 100), 5100);
  EXPECT_EQ(JoinedVersion(6, 0), 60);
}

}  // namespace
}  // namespace zorvi::agent
