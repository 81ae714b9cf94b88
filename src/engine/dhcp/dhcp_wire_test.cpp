/*
 * Checks the DHCP wire helpers byte for byte. It covers DISCOVER building against hand-written
 * goldens, deriving and matching the transaction id, parsing the option-list text, and reading
 * offers made by the fake server's reply builder. The offer tests run in a fixture that resets the
 * engine log first, because several compare the exact log text the parser writes. Each offer case
 * traces one walk through the options: pads, end options, over-long lengths, overloaded sname and
 * file fields, and datagrams cut short.
 */
#include "engine/dhcp/dhcp_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "platform/clock.h"
#include "testing/fake_clock.h"
#include "testing/fake_dhcp_server.h"

namespace zorvi::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads pairs of hex digits and skips single spaces between them, so each run of digits must have
// an even length. A lone digit left at the end is dropped by the loop bound. Example: "35 0101"
// gives {0x35, 0x01, 0x01}.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The DISCOVER written out by hand from the layout: op, htype, hlen, hops; the xid's bytes
// low first; secs; flags 0x8000; 16 bytes of addresses; 16 of chaddr (the 6-byte hardware
// address, then zeros); 192 of sname and file; the cookie; option 53 = 1; option 55 with the
// codes; option 255.
Bytes GoldenDiscover(const std::string& xid_hex, const std::string& options_hex,
                     const std::string& chaddr_hex = "000000000000") {
  Bytes d = FromHex("01 01 06 00" + xid_hex + "0000 8000 00000000 00000000 00000000 00000000" +
                    chaddr_hex);
  // Pads the 34 bytes written so far (28 fixed header bytes plus the 6-byte chaddr prefix) out to
  // 236 with zeros. The padding is the rest of the 16-byte chaddr, then 64 bytes of sname and 128
  // of file.
  d.resize(236, 0);
  // Option 53 appears here as "350101": code 53, length 1, value 1.
  const Bytes tail = FromHex("63825363 350101" + options_hex + "ff");
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

TEST(DhcpDiscoverTest, GoldenBytesForAFixedClockAndOptionList) {
  // 1000000 ms + 0x73CA4125 = 0x73D98365, written low byte first.
  testing::ScopedFakeClock clock(1000000);
  const uint32_t xid = DhcpXidAt(platform::TimeGetTime());
  EXPECT_EQ(xid, 0x73D98365u);
  // "3706" is option 55 with length 6. The 255 in the list is sent as a code like any other, ahead
  // of the real end option.
  EXPECT_EQ(BuildDhcpDiscover(xid, {1, 3, 6, 15, 44, 255}),
            GoldenDiscover("6583d973", "3706 0103060f2cff"));
  // An empty list leaves option 55 out altogether rather than sending it with length 0.
  EXPECT_EQ(BuildDhcpDiscover(xid, {}), GoldenDiscover("6583d973", ""));
  // 0xFFFFFFFF + 0x73CA4125 wraps modulo 2^32 to 0x73CA4124.
  EXPECT_EQ(DhcpXidAt(0xFFFFFFFFu), 0x73CA4124u) << "the clock wraps, so does the id";
  EXPECT_EQ(BuildDhcpDiscover(xid, {1, 3}, {0x02, 0x42, 0x0A, 0x58, 0x00, 0x7F}),
            GoldenDiscover("6583d973", "3702 0103", "02420a58007f"))
      << "chaddr carries the sending interface's hardware address";
}

TEST(DhcpDiscoverTest, TheLongestListFitsTheBuffer) {
  // Codes 1 through 255, the longest list the builder takes.
  Bytes codes(kDhcpMaxRequestedCodes);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i + 1);
  const Bytes d = BuildDhcpDiscover(1, codes);
  // 501 bytes: 240 of header and cookie, 3 for option 53, 2 for option 55's code and length, the
  // 255 codes and the end option.
  ASSERT_EQ(d.size(), 240u + 3 + 2 + 255 + 1);
  EXPECT_LE(d.size(), kDhcpDiscoverBufferSize);
  // Option 55 follows option 53 at 240..242. Its length byte is 255 and its codes run from offset
  // 245 to 499.
  EXPECT_EQ(d[243], 55);
  EXPECT_EQ(d[244], 255);
  EXPECT_EQ(d[245], 1);
  EXPECT_EQ(d[499], 255) << "the last code";
  EXPECT_EQ(d[500], 255) << "the end option";
  // Reading the codes back through the fake server shows the option parses as it was written.
  EXPECT_EQ(testing::RequestedCodesOf(d), codes);
}

TEST(DhcpXidTest, MatchesTheBytesTheDiscoverWrote) {
  const Bytes d = BuildDhcpDiscover(0x11223344, {});
  // The xid sits at offsets 4 to 7, written low byte first, as GoldenDiscover lays it out.
  EXPECT_TRUE(DhcpXidMatches(d.data(), d.size(), 0x11223344));
  // The byte-reversed value fails, so the match follows the byte order the builder used.
  EXPECT_FALSE(DhcpXidMatches(d.data(), d.size(), 0x44332211));
  // The xid's last byte is at offset 7, so a 7-byte datagram stops before it.
  EXPECT_FALSE(DhcpXidMatches(d.data(), 7, 0x11223344)) << "too short to hold an xid";
}

// One case: the input text, the codes expected from it, and the text the request keeps.
struct OptionTextCase {
  const char* text;
  std::vector<uint8_t> codes;
  const char* requested;
};

TEST(DhcpOptionTextTest, RunsOfDigitsAreCodes) {
  // The kept text starts at the first digit and runs to the end, trailing separators included. Any
  // non-digit separates codes, a minus is not read as a sign, and leading zeros are allowed
  // ("0255" is 255).
  const OptionTextCase cases[] = {
      {"1,3,6,15,44", {1, 3, 6, 15, 44}, "1,3,6,15,44"},
      {"x1+3", {1, 3}, "1+3"},
      {"1+3+6+15", {1, 3, 6, 15}, "1+3+6+15"},
      {"", {}, ""},
      {"abc+-", {}, ""},
      {"-5", {5}, "5"},
      {"1a2b3", {1, 2, 3}, "1a2b3"},
      {"  007 +0255+", {7, 255}, "007 +0255+"},
      {"0", {0}, "0"},
  };
  for (const OptionTextCase& c : cases) {
    DhcpOptionRequest r;
    ASSERT_EQ(ParseDhcpOptionText(c.text, &r), kErrNone) << c.text;
    EXPECT_EQ(r.codes, c.codes) << c.text;
    EXPECT_EQ(r.text, c.requested) << c.text;
  }
}

TEST(DhcpOptionTextTest, CodesADiscoverCannotCarryAreRefused) {
  std::string at_limit, over_limit;
  // i % 256 equals i here, so this builds the 255 codes 0 to 254, each followed by "+".
  for (int i = 0; i < 255; ++i) at_limit += std::to_string(i % 256) + "+";
  // One more code makes 256, more than a one-byte option length can count.
  over_limit = at_limit + "1";
  // Each single code is above 255. 4294967297 (2^32 + 1) is refused rather than wrapping to 1, and
  // the 20-digit run is refused too.
  const std::string refused[] = {"256", "1+3+300", "99999999999999999999", "4294967297",
                                 over_limit};
  for (const std::string& text : refused) {
    DhcpOptionRequest r;
    r.text = "kept";
    // The message is cut to 40 characters because over_limit is long.
    EXPECT_EQ(ParseDhcpOptionText(text, &r), kErrInvalidParameter) << text.substr(0, 40);
    EXPECT_EQ(r.text, "kept") << "nothing is written on refusal";
  }
  DhcpOptionRequest r;
  EXPECT_EQ(ParseDhcpOptionText(at_limit, &r), kErrNone);
  EXPECT_EQ(r.codes.size(), 255u);
}

// Offers built by hand (testing::BuildDhcpReply) from the layout.
class DhcpOfferTest : public ::testing::Test {
 protected:
  // The exact-log checks below need the log to start empty in each test.
  void SetUp() override { LogInit(1 << 16); }
  static Bytes Offer(Bytes options, uint32_t yiaddr = 0x0A580065, bool bad_cookie = false) {
    testing::DhcpReply r;
    r.xid = {1, 2, 3, 4};
    r.yiaddr = yiaddr;
    r.siaddr = 0x0A580001;
    r.giaddr = 0x0A580002;
    r.bad_cookie = bad_cookie;
    r.options = std::move(options);
    return testing::BuildDhcpReply(r);
  }
  static bool Parse(const Bytes& d, DhcpOffer* offer) {
    return ParseDhcpOffer(d.data(), d.size(), offer);
  }
  static std::string Log() { return GlobalEngineLog().Text(); }
};

TEST_F(DhcpOfferTest, AValidOfferWithSeveralOptions) {
  const Bytes d = Offer({53,  1,   2,   54, 4, 10, 88, 0,  1, 51, 4, 0, 0,  14, 16, 1, 4,
                         255, 255, 255, 0,  3, 4,  10, 88, 0, 1,  6, 4, 10, 88, 0,  1, 255});
  DhcpOffer offer;
  ASSERT_TRUE(Parse(d, &offer));
  // Codes are joined with "+" in the order met, and the end option is not counted.
  EXPECT_EQ(offer.received_text, "53+54+51+1+3+6");
  EXPECT_EQ(offer.received_count, 6);
  EXPECT_EQ(offer.offered_ip, 0x0A580065u);
  EXPECT_EQ(offer.server_ip, 0x0A580001u);
  EXPECT_EQ(offer.relay_ip, 0x0A580002u);
  // Each pass takes the addresses at the offer's option 53, so the line comes twice.
  EXPECT_EQ(Log(),
            "Option 53 length 1\nOffered IP Address received\nOption 54 length 4\n"
            "Option 51 length 4\nOption 1 length 4\nOption 3 length 4\nOption 6 length 4\n"
            "Offered IP Address received\n");
}

TEST_F(DhcpOfferTest, NoMessageTypeTwoIsNoOffer) {
  DhcpOffer offer;
  offer.received_text = "untouched";
  EXPECT_FALSE(Parse(Offer({53, 1, 5, 54, 4, 10, 88, 0, 1, 255}), &offer)) << "an ACK";
  EXPECT_FALSE(Parse(Offer({54, 4, 10, 88, 0, 1, 255}), &offer)) << "no option 53";
  // Option 53 with length 0 is followed by byte 2; reading that byte as the type would wrongly
  // make this an offer.
  EXPECT_FALSE(Parse(Offer({53, 0, 2, 1, 255}), &offer))
      << "a type without a value byte does not borrow the next option's";
  // A refused datagram leaves the output struct untouched.
  EXPECT_EQ(offer.received_text, "untouched");
  EXPECT_EQ(Log().find("Offered"), std::string::npos);
}

TEST_F(DhcpOfferTest, TheFirstOfferTypeCounts) {
  DhcpOffer offer;
  // The first 53 says 5 and the second says 2; the datagram is still taken as an offer and both
  // codes are listed.
  ASSERT_TRUE(Parse(Offer({53, 1, 5, 53, 1, 2, 255}), &offer));
  EXPECT_EQ(offer.received_text, "53+53");
}

TEST_F(DhcpOfferTest, ABadCookieEndsTheReading) {
  DhcpOffer offer;
  EXPECT_FALSE(
      Parse(Offer({53, 1, 2, 54, 4, 10, 88, 0, 1, 1, 4, 255, 255, 255, 0, 255}, 1, true), &offer));
  EXPECT_EQ(Log(), "Bad DHCP cookie\n");
}

// A pad (0) is one byte, not an option: servers pad to align options or to a minimum size.
TEST_F(DhcpOfferTest, APadIsOneByteAndNoOption) {
  struct Case {
    Bytes options;
    const char* received;
  } cases[] = {
      {{53, 1, 2, 0, 0, 1, 4, 255, 255, 255, 0, 255}, "53+1"},
      {{53, 1, 2, 0, 54, 4, 10, 88, 0, 1, 255}, "53+54"},
      {{0, 0, 0, 53, 1, 2, 0, 51, 4, 0, 0, 14, 16, 0, 0, 0, 255}, "53+51"},
      {{53, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, "53"},
  };
  // The third case starts with pads before option 53. The fourth pads to the end with no end
  // option, and the walk still finishes.
  for (const Case& c : cases) {
    DhcpOffer offer;
    ASSERT_TRUE(Parse(Offer(c.options), &offer)) << c.received;
    EXPECT_EQ(offer.received_text, c.received);
  }
  EXPECT_EQ(Log().find("Option 0 "), std::string::npos) << Log();
}

// Option 52 lends the file field (1), the sname field (2) or both (3) to options, which are
// read after the options field: file first, then sname, each to its own end option.
TEST_F(DhcpOfferTest, OverloadedFileAndSnameFieldsHoldOptions) {
  struct Case {
    uint8_t overload;
    const char* received;
  } cases[] = {{1, "53+52+15"}, {2, "53+52+54"}, {3, "53+52+15+54"}, {0, "53+52"}};
  for (const Case& c : cases) {
    Bytes d = Offer({53, 1, 2, 52, 1, c.overload, 255});
    // The file field holds option 15 ("test") and an end option; the option 3 after that end must
    // stay unread.
    const Bytes file = {15, 4, 't', 'e', 's', 't', 255, 3, 4, 9, 9, 9, 9};
    // The sname field opens with a pad, then option 54, an end option and an option 6 that must
    // stay unread.
    const Bytes sname = {0, 54, 4, 10, 88, 0, 9, 255, 6, 4, 9, 9, 9, 9};
    // The file field starts at 108 and sname at 44, after the 28 fixed bytes and 16 of chaddr.
    std::copy(file.begin(), file.end(), d.begin() + 108);
    std::copy(sname.begin(), sname.end(), d.begin() + 44);
    DhcpOffer offer;
    ASSERT_TRUE(Parse(d, &offer)) << int{c.overload};
    EXPECT_EQ(offer.received_text, c.received) << int{c.overload};
  }
  // An option in the file field that claims more than the field holds ends that field's walk.
  Bytes d = Offer({53, 1, 2, 52, 1, 1, 255});
  // After 120 zero pads, option 6 at offset 228 claims 10 bytes, but only 6 remain before the
  // field ends at 236 (108 + 128).
  d[108 + 120] = 6;
  d[108 + 121] = 10;
  DhcpOffer offer;
  ASSERT_TRUE(Parse(d, &offer));
  EXPECT_EQ(offer.received_text, "53+52");
}

TEST_F(DhcpOfferTest, TheServerIsTheServerIdentifierWhenSiaddrIsZero) {
  testing::DhcpReply r;
  r.xid = {1, 2, 3, 4};
  r.yiaddr = 0x0A580065;
  r.options = {53, 1, 2, 0, 54, 4, 10, 88, 0, 1, 255};
  DhcpOffer offer;
  ASSERT_TRUE(Parse(testing::BuildDhcpReply(r), &offer));
  // With siaddr 0, the server comes from option 54.
  EXPECT_EQ(offer.server_ip, 0x0A580001u);
  r.siaddr = 0x0A580009;  // a next boot server given: siaddr stands
  ASSERT_TRUE(Parse(testing::BuildDhcpReply(r), &offer));
  EXPECT_EQ(offer.server_ip, 0x0A580009u);
  r.siaddr = 0;
  r.options = {53, 1, 2, 255};
  ASSERT_TRUE(Parse(testing::BuildDhcpReply(r), &offer));
  EXPECT_EQ(offer.server_ip, 0u) << "neither siaddr nor an identifier";
}

TEST_F(DhcpOfferTest, ALengthRunningPastTheEndStopsTheWalk) {
  DhcpOffer offer;
  // Option 3 starts at 243 and the datagram ends at 249, so only 4 value bytes stand against a
  // length of 200.
  ASSERT_TRUE(Parse(Offer({53, 1, 2, 3, 200, 10, 88, 0, 1}), &offer));
  EXPECT_EQ(offer.received_text, "53");
  EXPECT_EQ(offer.received_count, 1);
  ASSERT_TRUE(Parse(Offer({53, 1, 2, 3, 5, 10, 88, 0, 1}), &offer)) << "one byte short";
  EXPECT_EQ(offer.received_text, "53");
  ASSERT_TRUE(Parse(Offer({53, 1, 2, 3, 4, 10, 88, 0, 1}), &offer)) << "exactly at the end";
  EXPECT_EQ(offer.received_text, "53+3");
}

TEST_F(DhcpOfferTest, TheWalkEndsAtTheEndOptionOrWhenTwoBytesRemain) {
  DhcpOffer offer;
  // The end option stops the walk; the option 1 after it is not listed.
  ASSERT_TRUE(Parse(Offer({53, 1, 2, 255, 1, 4, 255, 255, 255, 0}), &offer));
  EXPECT_EQ(offer.received_text, "53");
  // After option 53 only two bytes remain (option 6 with length 0), and the walk stops without
  // listing it.
  ASSERT_TRUE(Parse(Offer({53, 1, 2, 6, 0}), &offer));
  EXPECT_EQ(offer.received_text, "53");
}

TEST_F(DhcpOfferTest, ShortDatagramsAreNoOffer) {
  const Bytes whole = Offer({53, 1, 2, 255});
  // 240 bytes of header and cookie plus the 4 option bytes; the builder appends nothing.
  ASSERT_EQ(whole.size(), 244u);
  for (size_t length = 0; length < 243; ++length) {
    DhcpOffer offer;
    EXPECT_FALSE(ParseDhcpOffer(whole.data(), length, &offer)) << length;
  }
  DhcpOffer offer;
  // 243 bytes hold option 53's code, length and value but no end option.
  EXPECT_TRUE(ParseDhcpOffer(whole.data(), 243, &offer)) << "cookie and option 53 = 2";
  EXPECT_FALSE(ParseDhcpOffer(nullptr, 300, &offer));
}

TEST_F(DhcpOfferTest, AnOfferWithoutAnAddressIsStillAnOffer) {
  DhcpOffer offer;
  ASSERT_TRUE(Parse(Offer({53, 1, 2, 255}, 0), &offer));
  EXPECT_EQ(offer.offered_ip, 0u);
  // yiaddr 0 logs the no-address line on both passes in place of "Offered IP Address received".
  EXPECT_EQ(Log(), "Option 53 length 1\nNo IP address offered\nNo IP address offered\n");
}

}  // namespace
}  // namespace zorvi::engine
