/*
 * Tests the SIP parsing, response and digest helpers against a REGISTER in the agent's format and
 * an INVITE built from it. They cover incremental reads, broken and oversized input, and the exact
 * echoed response with and without address rewriting. They also check the digest against a fixed
 * expected value.
 */
#include "testserver/voip/sip_request.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::testserver::sip {
namespace {

// A REGISTER as the agent writes it.
const std::string kRegister =
    "REGISTER sip:7635551213@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.7:40312;branch=z9hG4bK2116855942;rport\r\n"
    "From:\"Test\"<sip:7635551212@10.0.0.7:40312>; tag = 271158107\r\n"
    "To:<sip:7635551213@127.0.0.1>; tag = 271158107\r\n"
    "Call-ID: FOOYLUKYYFVWPWZFAJGZRVKDFJZRECRK\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Max-Forwards: 20\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The c= line carries the same address as the Via, so rewriting shows up in the body as well.
const std::string kSdp = "v=0\r\nc=IN IP4 10.0.0.7:40312\r\na=fmtp:101 0-15\r\n\r\n";

std::string Invite() {
  std::string r = kRegister;
  // 8, 16 and 17 are the lengths of "REGISTER", "CSeq: 1 REGISTER" and "Content-Length: 0". The
  // new Content-Length equals kSdp's size, so the appended SDP becomes exactly the body.
  r.replace(0, 8, "INVITE");
  r.replace(r.find("CSeq: 1 REGISTER"), 16, "CSeq: 2 INVITE");
  r.replace(r.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(kSdp.size()));
  return r + kSdp;
}

TEST(SipRequestTest, ReadsARequestInAnySplit) {
  const std::string two = kRegister + Invite();
  // Every prefix shorter than the REGISTER still lacks its blank line, so each one must answer 0
  // (wait), never -1.
  for (size_t cut = 0; cut < kRegister.size(); ++cut) {
    SipRequest r;
    EXPECT_EQ(ParseSipRequest(two.substr(0, cut), &r), 0) << cut;
  }
  SipRequest r;
  // With both requests in one buffer only the first is consumed. Its length is the offset where
  // the INVITE is parsed next.
  ASSERT_EQ(ParseSipRequest(two, &r), static_cast<int64_t>(kRegister.size()));
  EXPECT_EQ(r.method, "REGISTER");
  EXPECT_EQ(r.uri, "sip:7635551213@127.0.0.1:5060");
  ASSERT_EQ(r.via.size(), 1u);
  EXPECT_EQ(ViaSentBy(r.via[0]), "10.0.0.7:40312");
  SipRequest invite;
  ASSERT_EQ(ParseSipRequest(std::string_view(two).substr(kRegister.size()), &invite),
            static_cast<int64_t>(Invite().size()));
  EXPECT_EQ(invite.body, kSdp);
}

TEST(SipRequestTest, BrokenAndOversizedRequests) {
  SipRequest r;
  // A request line without spaces is broken even though the head is complete.
  EXPECT_EQ(ParseSipRequest("garbage\r\n\r\n", &r), -1);
  EXPECT_EQ(ParseSipRequest("REGISTER sip:x SIP/2.0\r\nCSeq: 1 REGISTER\r\n\r\n", &r), -1)
      << "no Via";
  std::string long_body = kRegister;
  long_body.replace(long_body.find("Content-Length: 0"), 17, "Content-Length: 99999999");
  // A Content-Length above kMaxRequestBytes is broken at once, before any body bytes arrive.
  EXPECT_EQ(ParseSipRequest(long_body, &r), -1);
  // More than kMaxRequestBytes without a blank line is broken.
  EXPECT_EQ(ParseSipRequest(std::string(kMaxRequestBytes + 1, 'x'), &r), -1);
}

TEST(SipRequestTest, ResponsesEchoWhatASipServerEchoes) {
  SipRequest r;
  ASSERT_GT(ParseSipRequest(kRegister, &r), 0);
  // The default SipAnswer gives 200 OK. Max-Forwards is not echoed. With no body there is no
  // Content-Type, and Content-Length is 0.
  EXPECT_EQ(BuildSipResponse(r, SipAnswer{}),
            "SIP/2.0 200 OK\r\n"
            "Via: SIP/2.0/UDP 10.0.0.7:40312;branch=z9hG4bK2116855942;rport\r\n"
            "From:\"Test\"<sip:7635551212@10.0.0.7:40312>; tag = 271158107\r\n"
            "To:<sip:7635551213@127.0.0.1>; tag = 271158107\r\n"
            "Call-ID: FOOYLUKYYFVWPWZFAJGZRVKDFJZRECRK\r\n"
            "CSeq: 1 REGISTER\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  SipRequest invite;
  ASSERT_GT(ParseSipRequest(Invite(), &invite), 0);
  SipAnswer answer;
  answer.body = invite.body;
  const std::string echoed = BuildSipResponse(invite, answer);
  // The echoed SDP comes with Content-Type and its own length right before it.
  EXPECT_NE(echoed.find("Content-Type: application/sdp\r\nContent-Length: " +
                        std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp),
            std::string::npos);
  answer.rewrite = true;
  const std::string alg = BuildSipResponse(invite, answer);
  EXPECT_NE(alg.find("Via: SIP/2.0/UDP 192.0.2.1:40312;branch="), std::string::npos) << alg;
  EXPECT_NE(alg.find("c=IN IP4 192.0.2.1:40312"), std::string::npos) << alg;
  EXPECT_EQ(alg.find("10.0.0.7"), alg.find("10.0.0.7:40312>; tag")) << "only Via and SDP change";
}

TEST(SipRequestTest, DigestAsTheAgentComputesIt) {
  // Computed outside the project (Python hashlib) from the agent's recipe.
  EXPECT_EQ(ExpectedDigest("plimsek", "00c0ffee", "REGISTER", "sip:10.0.0.7:40312"),
            "EDF660CE5FD856EB0B1570D1DB211E31");
  SipRequest r;
  ASSERT_GT(ParseSipRequest(kRegister, &r), 0);
  const std::string good =
      "Digest username=\"test\",uri=\"sip:127.0.0.1:5060\",cnonce=\"00c0ffee\",algorithm=MD5,"
      "realm=\"plimsek\",response=\"EDF660CE5FD856EB0B1570D1DB211E31\"";
  r.authorization = good;
  EXPECT_TRUE(DigestMatches(r, "plimsek", "00c0ffee"));
  // The nonce is compared with cnonce, so a different nonce fails before any hashing.
  EXPECT_FALSE(DigestMatches(r, "plimsek", "00c0fff0")) << "another nonce";
  EXPECT_FALSE(DigestMatches(r, "other", "00c0ffee")) << "another realm";
  // One changed hex digit in the response fails the match.
  r.authorization.replace(r.authorization.find("EDF6"), 4, "EDF7");
  EXPECT_FALSE(DigestMatches(r, "plimsek", "00c0ffee"));
  r.authorization = "";
  EXPECT_FALSE(DigestMatches(r, "plimsek", "00c0ffee"));
  EXPECT_EQ(DigestParam(good, "username"), "test");
  EXPECT_EQ(DigestParam(good, "algorithm"), "MD5");
  // A quoted value with no closing quote gives an empty result.
  EXPECT_EQ(DigestParam("Digest realm=x, nonce=\"y", "nonce"), "");
}

}  // namespace
}  // namespace zorvi::testserver::sip
