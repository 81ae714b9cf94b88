/*
 * Checks ReadVoipParams and VoipAuditHeader: the defaults taken from a message with no test keys,
 * how the SIP letters, the transport and the jitter switch are read, which values are refused and
 * under which key, and the exact text of the audit header.
 */
#include "agent/wrappers/voip_params.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::agent::wrappers {
namespace {

TEST(VoipParamsTest, Defaults) {
  VoipParams p;
  std::string bad;
  ASSERT_TRUE(ReadVoipParams("testtype=voip", &p, &bad));
  EXPECT_EQ(p.rtt_tests, 5);
  EXPECT_EQ(p.bytes_per_packet, 160);
  EXPECT_EQ(p.seconds, 10);
  EXPECT_EQ(p.packets_per_second, 50);
  EXPECT_EQ(p.discard_ms, 50);
  EXPECT_EQ(p.lines, 1);
  EXPECT_FALSE(p.sip_udp) << "siptype defaults to tcp";
  EXPECT_FALSE(p.do_register || p.do_invite || p.do_bye || p.do_alg) << "siptests defaults to \"\"";
  EXPECT_EQ(p.test_spec_id, -1);
  EXPECT_EQ(p.group_id, -1);
  EXPECT_FALSE(p.rfc_jitter);
  // 1 line × 50 packets a second × 10 s.
  EXPECT_EQ(p.total_packets, 500);
}

TEST(VoipParamsTest, SipChoicesAndJitterMode) {
  struct Case {
    const char* message;
    bool reg, inv, bye, alg, udp, rfc;
  };
  // Each case gives the expected register, invite, bye, ALG, UDP and RFC-jitter flags;
  // "siptype=TCP" and "siptests=rib" show that both readings are case-sensitive.
  const Case cases[] = {
      {"siptests=RIB", true, true, true, false, false, false},
      {"siptests=FB&siptype=udp", false, false, true, true, true, false},
      {"siptype=TCP", false, false, false, false, true, false},  // only exactly "tcp" is TCP
      {"siptype=tcp&r3=yes", false, false, false, false, false, true},
      {"r3=no", false, false, false, false, false, false},
      // Any other transport runs as UDP, and letters other than R, I, B and F ask for nothing.
      {"siptype=sctp", false, false, false, false, true, false},
      {"siptype=", false, false, false, false, false, false},  // empty: the default, "tcp"
      {"siptests=rib", false, false, false, false, false, false},
      {"siptests=RIBX", true, true, true, false, false, false},
      {"siptests=xFyBz", false, false, true, true, false, false},
  };
  for (const Case& c : cases) {
    // A new struct for each case, so no flag from an earlier case can carry into the next.
    VoipParams p;
    std::string bad;
    ASSERT_TRUE(ReadVoipParams(c.message, &p, &bad)) << c.message << " " << bad;
    EXPECT_EQ(p.do_register, c.reg) << c.message;
    EXPECT_EQ(p.do_invite, c.inv) << c.message;
    EXPECT_EQ(p.do_bye, c.bye) << c.message;
    EXPECT_EQ(p.do_alg, c.alg) << c.message;
    EXPECT_EQ(p.sip_udp, c.udp) << c.message;
    EXPECT_EQ(p.rfc_jitter, c.rfc) << c.message;
  }
  VoipParams p;
  std::string bad;
  // Doubling the lines doubles the default total: 2 × 50 × 10 = 1000.
  ASSERT_TRUE(ReadVoipParams("lines=2&packetspersecond=50&simulationseconds=10", &p, &bad));
  EXPECT_EQ(p.total_packets, 1000);
}

TEST(VoipParamsTest, RefusedValues) {
  struct Case {
    const char* message;
    const char* key;
  };
  // The "-5" and "-1" values show that signs are parsed and then refused by the range;
  // "bytesperpacket=40000" passes 32767 and "dscp=64" passes 63 by one.
  const Case cases[] = {
      {"lines=abc", "lines"},
      {"lines=0", "lines"},
      {"lines=200&packetspersecond=200", "lines"},  // 40000 packets a second overflow 16 bits
      {"packetspersecond=0", "packetspersecond"},
      {"packetspersecond=-5", "packetspersecond"},
      {"simulationseconds=x", "simulationseconds"},
      {"simulationseconds=99999999999", "simulationseconds"},
      {"bytesperpacket=-1", "bytesperpacket"},
      {"bytesperpacket=40000", "bytesperpacket"},
      {"dscp=64", "dscp"},
      {"rttnumtests=-1", "rttnumtests"},
      {"groupid=x", "groupid"},
  };
  for (const Case& c : cases) {
    VoipParams p;
    std::string bad;
    EXPECT_FALSE(ReadVoipParams(c.message, &p, &bad)) << c.message;
    // Each message holds one unusable value, or one unusable pair, so the key it names is the only
    // possible answer.
    EXPECT_EQ(bad, c.key) << c.message;
  }
}

TEST(VoipParamsTest, AuditHeader) {
  // The whole string is compared, so any change to its dashes, labels or blank lines fails here.
  EXPECT_EQ(VoipAuditHeader(2, 546),
            "\nVoIP Test Audit\n----------------\nZorvi Version: 546\nVoIP Lines Simulated: 2\n"
            "----------------\n\n");
}

}  // namespace
}  // namespace zorvi::agent::wrappers
