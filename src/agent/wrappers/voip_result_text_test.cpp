/*
 * Tests BuildVoipResults against FakeResults, a source with canned values whose return codes and
 * SIP and ALG values each test sets. The tests check the full message and console text, which
 * notices appear and in what order when parts fail, how SIP times and ALG verdicts are written,
 * the length and content of the detail lists, their cap at the engine's packets per test, and that
 * a failed allocation spoils only the lists it hits.
 */
#include "agent/wrappers/voip_result_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "engine/voip/voip_engine.h"

namespace zorvi::agent::wrappers {
namespace {

// Canned results: 4 packets per direction, packet 1 lost upstream.
class FakeResults : public VoipResultSource {
 public:
  // up_rc and down_rc are each returned by both Jitter and Stats for their direction; detail_rc is
  // returned only by JitterSamples, never by LossFlags.
  int rtt_rc = 0, up_rc = 0, down_rc = 0, mos_rc = 0, sip_rc = 0, detail_rc = 0;
  int32_t reg = 12, inv = 15, bye = 9, alg = 0;
  // The number of packets the fake engine holds; positions at or past it get loss flag -1 and
  // therefore read "?".
  uint32_t packets = 4;

  // Outputs are written even when a failing code is returned, so the builder must go by the code
  // and not by the values.
  int Rtt(int32_t* mn, int32_t* av, int32_t* mx, std::vector<int32_t>* s) override {
    *mn = 1;
    *av = 2;
    *mx = 3;
    *s = {1, 2, 3};
    return rtt_rc;
  }
  int Jitter(bool up, int32_t* a, int32_t* m) override {
    *a = up ? 12 : 5;
    *m = up ? 57 : 20;
    return up ? up_rc : down_rc;
  }
  int Stats(bool up, int32_t* o, int32_t* l, int32_t* d) override {
    *o = 10000;
    *l = up ? 2500 : 0;
    *d = up ? 125 : 0;
    return up ? up_rc : down_rc;
  }
  int Mos(bool up, int32_t* mos) override {
    *mos = up ? 28 : 43;
    return mos_rc;
  }
  int Sip(int32_t* r, int32_t* i, int32_t* b) override {
    *r = reg;
    *i = inv;
    *b = bye;
    return sip_rc;
  }
  int Alg(int32_t* a) override {
    *a = alg;
    return 0;
  }
  // Fills count values starting at position first; positions past packets or past the four canned
  // samples read 0.
  int JitterSamples(bool up, int32_t* v, uint32_t first, uint32_t count) override {
    if (detail_rc != 0) return detail_rc;
    const std::vector<int32_t> samples =
        up ? std::vector<int32_t>{-10, 0, 25, 3} : std::vector<int32_t>{0, 0, 0, 0};
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t i = first + k;
      v[k] = i < packets && i < samples.size() ? samples[i] : 0;
    }
    return 0;
  }
  int LossFlags(bool up, int32_t* f, uint32_t first, uint32_t count) override {
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t i = first + k;
      // -1 at or past packets, 1 for upstream packet 1, otherwise 0.
      f[k] = i >= packets ? -1 : (up && i == 1 ? 1 : 0);
    }
    return 0;
  }
};

TEST(VoipResultTextTest, AllPartsPresent) {
  FakeResults f;
  // A total of 4 gives four entries per list; the upstream sample -10 reads "-1.00", and packet 1
  // reads "-" in both jdu and vlu.
  const VoipResultMessages r = BuildVoipResults(f, 4, 1);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0],
            "%%010100010701020000100&rttmin=1&rttav=2&rttmax=3&upmaxjit=5.70&upavgjit=1.20"
            "&dwmaxjit=2.00&dwavgjit=0.50&uporder=100.0&uploss=25.0&updisc=1.2&dworder=100.0"
            "&dwloss=0.0&dwdisc=0.0&mos=2.8&dmos=4.3&reg=12&inv=15&bye=9&alg=N&rttraw=1,2,3"
            "&jdu=-1.00,-,2.50,0.30&jdd=0.00,0.00,0.00,0.00&vlu=0.00,-,0.00,0.00"
            "&vld=0.00,0.00,0.00,0.00&lines=1");
  // The console has no SIP, ALG or list lines: it ends with the MOS score.
  EXPECT_EQ(r.console,
            "\nVoIP test results\n"
            "Rtt \t: Min: 1, Av: 2, Max: 3\n"
            "Upstream jitter  \t: 1.2ms(Av) 5.7ms(Max)\n"
            "Downstream jitter\t: 0.5ms(Av) 2.0ms(Max)\n"
            "Upstream packets \t: Order=100.00% Loss=25.00% Discards=1.25% \n"
            "Downstream packets \t: Order=100.00% Loss=0.00% Discards=0.00% \n"
            "MOS score \t\t: 2.8\n");
}

// down_rc fails both downstream jitter and stats, yet only one downstream notice is sent; reg -1
// counts as a SIP failure, and alg -1 gives "n/a".
TEST(VoipResultTextTest, MissingPartsSendTheirNoticesFirst) {
  FakeResults f;
  f.rtt_rc = -7;
  f.down_rc = -7;
  f.mos_rc = -5;
  f.reg = -1;
  f.alg = -1;
  const VoipResultMessages r = BuildVoipResults(f, 4, 1);
  // Four notices and then the results message; there is no upstream notice because up_rc stays 0.
  ASSERT_EQ(r.messages.size(), 5u);
  EXPECT_EQ(r.messages[0], kRttNotice);
  EXPECT_EQ(r.messages[1], kMosNotice);
  EXPECT_EQ(r.messages[2], kSipNotice);
  EXPECT_EQ(r.messages[3], kDownstreamNotice);
  const std::string& text = r.messages[4];
  EXPECT_EQ(text.find("&rttmin="), std::string::npos);
  EXPECT_EQ(text.find("&rttraw="), std::string::npos);
  EXPECT_EQ(text.find("&dwmaxjit="), std::string::npos);
  EXPECT_EQ(text.find("&dworder="), std::string::npos);
  EXPECT_EQ(text.find("&mos="), std::string::npos);
  EXPECT_EQ(text.find("&reg="), std::string::npos) << "a negative time is left out";
  EXPECT_NE(text.find("&inv=15&bye=9&alg=n/a&jdu="), std::string::npos) << text;
}

TEST(VoipResultTextTest, SipCallFailureCountsNoSipFailureAndAlgVerdicts) {
  FakeResults f;
  // Because the Sip call itself fails, neither the SIP fields nor the SIP notice appear, so the
  // text goes straight from dmos to alg.
  f.sip_rc = -1;
  f.alg = 1;
  const VoipResultMessages r = BuildVoipResults(f, 4, 1);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("&mos=2.8&dmos=4.3&alg=Y&rttraw="), std::string::npos);
}

TEST(VoipResultTextTest, DetailListsHoldEveryPacketThePageExpects) {
  FakeResults f;
  // The page expects 6 packets; the engine has 4.
  VoipResultMessages r = BuildVoipResults(f, 6, 2);
  EXPECT_NE(r.messages.back().find("&jdu=-1.00,-,2.50,0.30,?,?&jdd="), std::string::npos)
      << r.messages.back();
  EXPECT_NE(r.messages.back().find("&vld=0.00,0.00,0.00,0.00,?,?&lines=2"), std::string::npos);
  // detail_rc fails only JitterSamples, so the two jitter lists become "error" while the loss
  // lists still come out in full.
  f.detail_rc = -7;
  r = BuildVoipResults(f, 6, 2);
  EXPECT_NE(r.messages.back().find("&jdu=error&jdd=error&vlu=0.00,-,"), std::string::npos);
  // With 2 lines, 50 packets a second for 10 s, every list has 1000 entries.
  f.detail_rc = 0;
  f.packets = 1000;
  r = BuildVoipResults(f, 1000, 2);
  const std::string& t = r.messages.back();
  for (const char* key : {"&jdu=", "&jdd=", "&vlu=", "&vld="}) {
    // Adding 5 skips each key, since all four are five characters long.
    const size_t at = t.find(key) + 5;
    const std::string list = t.substr(at, t.find('&', at) - at);
    EXPECT_EQ(std::count(list.begin(), list.end(), ',') + 1, 1000) << key;
  }
}

// The entries of the list after key: its commas plus one, counted up to the next '&' or the end of
// the text.
size_t Entries(const std::string& text, const char* key) {
  const size_t at = text.find(key) + std::string(key).size();
  const std::string list = text.substr(at, text.find('&', at) - at);
  return static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

// The lists stop at the most packets an engine test carries, whatever lines × rate × seconds
// the page asked for (the engine shortened the test; up to 118 million entries otherwise).
TEST(VoipResultTextTest, DetailListsStopAtTheEnginesPacketsPerTest) {
  // Held as int64 so that kCap + 1 and 32767 × 3600 can be formed without overflow.
  constexpr int64_t kCap = static_cast<int64_t>(engine::kVoipMaxPacketsPerTest);
  struct Case {
    int64_t page_expects;
    size_t entries;
  } cases[] = {
      {kCap - 1, kCap - 1},
      {kCap, kCap},
      {kCap + 1, kCap},
      {int64_t{32767} * 3600, kCap},
  };
  FakeResults f;
  // These are fewer packets than even kCap - 1, so in every case each list ends in "?" entries, as
  // the checks below require.
  f.packets = 288000;  // 32000 packets a second for 9 s: the engine's shortened test
  for (const Case& c : cases) {
    const VoipResultMessages r = BuildVoipResults(f, c.page_expects, 1000);
    const std::string& t = r.messages.back();
    for (const char* key : {"&jdu=", "&jdd=", "&vlu=", "&vld="}) {
      EXPECT_EQ(Entries(t, key), c.entries) << c.page_expects << key;
    }
    EXPECT_NE(t.find(",0.00,?,?,"), std::string::npos) << "past the engine's packets";
    // The last 13 characters are the final "?" entry and the lines field, with 1000 written as
    // given.
    EXPECT_EQ(t.substr(t.size() - 13), ",?&lines=1000");
  }
}

// A list that cannot be held reads as one that cannot be read; the rest of the results go out.
TEST(VoipResultTextTest, AListThatCannotBeHeldIsAnError) {
  // Throws only on downstream LossFlags calls; since both list kinds read loss flags, jdd and vld
  // become "error" while the upstream lists and the other fields are kept.
  struct Hungry : FakeResults {
    int LossFlags(bool up, int32_t* f, uint32_t first, uint32_t count) override {
      if (!up) throw std::bad_alloc();
      return FakeResults::LossFlags(up, f, first, count);
    }
  } f;
  const VoipResultMessages r = BuildVoipResults(f, 4, 1);
  const std::string& t = r.messages.back();
  EXPECT_NE(t.find("&jdu=-1.00,-,2.50,0.30&jdd=error&vlu=0.00,-,0.00,0.00&vld=error&lines=1"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("&mos=2.8&dmos=4.3"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::agent::wrappers
