/*
 * Checks the SIP request builder and the response reader against fixed texts. The golden tests
 * build REGISTER, INVITE and BYE requests from one shared set of parts and compare them byte for
 * byte, including the SDP body and the authorization line. The reader tests start a round with a
 * Via line and a send time, feed response bytes with their arrival times, and check the returned
 * step, the elapsed time in result(), and whether the echoed Via or SDP was seen as changed.
 * Several tests feed every split of a response, so the outcome cannot depend on how the bytes
 * arrive.
 */
#include "engine/voip/sip_message.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/voip/sip_digest.h"

namespace zorvi::engine {
namespace {

using Step = SipResponseReader::Step;

// The agent's address and port text; it shows up in the Via and From lines, inside the SDP, and in
// the reader's request URI.
constexpr char kLocal[] = "10.0.0.7:40312";
// The exact body SipSdpBody must produce for kLocal; its 220 bytes are the INVITE's Content-Length
// and the echo the reader compares.
constexpr char kSdp[] =
    "v=0\r\no=3cxVCE 8000 8000 IN IP4 10.0.0.7:40312\r\ns=SIP Call\r\nc=IN IP4 10.0.0.7:40312\r\n"
    "t=0 0\r\nm=audio 40004 RTP/AVP 0 101\r\na=sendrecv\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=ptime:20\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n\r\n";
// The Via line every reader starts its round with; a response that echoes it as it is gives no
// alg.
constexpr char kVia[] = "Via: SIP/2.0/UDP 10.0.0.7:40312;branch=z9hG4bK2116855942;rport";

// udp picks the transport named in the Via line: with false the INVITE golden below carries TCP.
SipRequestParts Parts(const char* method, int cseq, bool udp = true) {
  SipRequestParts p;
  p.method = method;
  p.server_text = "127.0.0.1:5060";
  p.server_ip = "127.0.0.1";
  p.local_text = kLocal;
  p.udp = udp;
  p.cseq = cseq;
  return p;
}

TEST(SipMessageTest, RegisterGolden) {
  // server_text and server_ip are used apart: the request URI takes the port, the To line only the
  // address.
  EXPECT_EQ(BuildSipRequest(Parts("REGISTER", 1)),
            "REGISTER sip:7635551213@127.0.0.1:5060 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 10.0.0.7:40312;branch=z9hG4bK2116855942;rport\r\n"
            "From:\"Test\"<sip:7635551212@10.0.0.7:40312>; tag = 271158107\r\n"
            "To:<sip:7635551213@127.0.0.1>; tag = 271158107\r\n"
            "Call-ID: FOOYLUKYYFVWPWZFAJGZRVKDFJZRECRK\r\n"
            "CSeq: 1 REGISTER\r\n"
            "Max-Forwards: 20\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST(SipMessageTest, InviteGoldenWithItsSdp) {
  // The SDP is checked alone first, so a failure below points at the header part.
  EXPECT_EQ(SipSdpBody(kLocal), kSdp);
  SipRequestParts p = Parts("INVITE", 2, false);
  p.body = SipSdpBody(kLocal);
  // Content-Length counts the body, 220 bytes here, and the body follows the empty line unchanged.
  EXPECT_EQ(BuildSipRequest(p),
            std::string("INVITE sip:7635551213@127.0.0.1:5060 SIP/2.0\r\n"
                        "Via: SIP/2.0/TCP 10.0.0.7:40312;branch=z9hG4bK2116855942;rport\r\n"
                        "From:\"Test\"<sip:7635551212@10.0.0.7:40312>; tag = 271158107\r\n"
                        "To:<sip:7635551213@127.0.0.1>; tag = 271158107\r\n"
                        "Call-ID: FOOYLUKYYFVWPWZFAJGZRVKDFJZRECRK\r\n"
                        "CSeq: 2 INVITE\r\n"
                        "Max-Forwards: 20\r\n"
                        "Content-Length: 220\r\n"
                        "\r\n") +
                kSdp);
}

TEST(SipMessageTest, ByeGoldenAndTheAuthorizationLineAfterAChallenge) {
  SipRequestParts p = Parts("BYE", 1);
  // The second argument, the nonce, comes out as the cnonce field. The line sits between
  // Max-Forwards and Content-Length.
  p.authorization =
      SipAuthorizationLine(p.server_text, "y", "x", "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(
      BuildSipRequest(p),
      "BYE sip:7635551213@127.0.0.1:5060 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.0.0.7:40312;branch=z9hG4bK2116855942;rport\r\n"
      "From:\"Test\"<sip:7635551212@10.0.0.7:40312>; tag = 271158107\r\n"
      "To:<sip:7635551213@127.0.0.1>; tag = 271158107\r\n"
      "Call-ID: FOOYLUKYYFVWPWZFAJGZRVKDFJZRECRK\r\n"
      "CSeq: 1 BYE\r\n"
      "Max-Forwards: 20\r\n"
      "Proxy-Authorization: Digest username=\"test\",uri=\"sip:127.0.0.1:5060\","
      "cnonce=\"y\",algorithm=MD5,realm=\"x\",response=\"0123456789ABCDEF0123456789ABCDEF\"\r\n"
      "Content-Length: 0\r\n"
      "\r\n");
}

// A reader for transaction 1 of the method, one round sent at 1000 ms.
SipResponseReader Reader(const char* method = "REGISTER", std::string sdp = "") {
  // With the send at 1000 ms, every result below is the feed time minus 1000. The sdp is the body
  // that was sent, against which an answered body is compared.
  SipResponseReader r(method, 1, std::string("sip:") + kLocal, std::move(sdp));
  r.StartRound(kVia, 1000);
  return r;
}

// Content-Length is taken from the body's size. The CSeq defaults to transaction 1 of REGISTER,
// the one Reader() waits for.
std::string Response(const std::string& status, const std::string& via = kVia,
                     const std::string& body = "", const std::string& extra = "",
                     const std::string& cseq = "1 REGISTER") {
  return status + "\r\n" + via + "\r\nCSeq: " + cseq + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(SipMessageTest, StatusLinesOfBothKinds) {
  // RTSP/1.0 and a lower-case sip/2.0 status line both count; fed at 1012 after the send at 1000,
  // the result is 12, and the unchanged Via gives no alg.
  for (const char* status : {"RTSP/1.0 200 OK", "SIP/2.0 200 OK", "sip/2.0 200 OK"}) {
    SipResponseReader r = Reader();
    EXPECT_EQ(r.Feed(Response(status), 1012), Step::kFinished) << status;
    EXPECT_EQ(r.result(), 12) << status;
    EXPECT_FALSE(r.alg()) << status;
  }
  SipResponseReader other = Reader();
  // An HTTP status line is not a response here: the reader keeps waiting and result stays -1.
  EXPECT_EQ(other.Feed(Response("HTTP/1.1 200 OK"), 1012), Step::kWaiting);
  EXPECT_EQ(other.result(), -1);
}

TEST(SipMessageTest, ProvisionalAnswersWaitForTheFinalOne) {
  SipResponseReader r = Reader();
  // A 1xx answer keeps the wait going but moves last_mark to its arrival. The final result is
  // still timed from the send: 1020 - 1000 = 20.
  EXPECT_EQ(r.Feed(Response("SIP/2.0 100 Trying"), 1003), Step::kWaiting);
  EXPECT_EQ(r.last_mark(), 1003u) << "a complete response header restarts the wait";
  EXPECT_EQ(r.Feed(Response("SIP/2.0 180 Ringing"), 1007), Step::kWaiting);
  EXPECT_EQ(r.result(), -1);
  EXPECT_EQ(r.Feed(Response("SIP/2.0 200 OK"), 1020), Step::kFinished);
  EXPECT_EQ(r.result(), 20);
}

TEST(SipMessageTest, TheEchoedSdpComparesEqualWithItsCrBytes) {
  // Every split of the response gives the same outcome.
  const std::string response = Response("SIP/2.0 200 OK", kVia, kSdp, "", "1 INVITE");
  // cut runs from 0 to the full size, so an empty first feed and an empty second feed are both
  // tried; a first feed that already finishes skips the second.
  for (size_t cut = 0; cut <= response.size(); ++cut) {
    SipResponseReader r = Reader("INVITE", kSdp);
    Step s = r.Feed(response.substr(0, cut), 1005);
    if (s == Step::kWaiting) s = r.Feed(response.substr(cut), 1005);
    EXPECT_EQ(s, Step::kFinished) << cut;
    EXPECT_EQ(r.result(), 5) << cut;
    EXPECT_FALSE(r.alg()) << cut;
  }
}

TEST(SipMessageTest, SdpChangesMarkAnAlg) {
  std::string rewritten = kSdp;
  // Replaces the first occurrence of the 8-character local address with another of the same
  // length, so only the content differs from the sent SDP.
  rewritten.replace(rewritten.find("10.0.0.7"), 8, "93.1.2.3");
  SipResponseReader r = Reader("INVITE", kSdp);
  EXPECT_EQ(r.Feed(Response("SIP/2.0 200 OK", kVia, rewritten, "", "1 INVITE"), 1005),
            Step::kFinished);
  EXPECT_TRUE(r.alg());

  // A body shorter than the one sent is compared over its own length only.
  SipResponseReader shorter = Reader("INVITE", kSdp);
  // Only the first 40 bytes of the SDP come back; as a prefix of the sent body they match, so no
  // alg.
  EXPECT_EQ(
      shorter.Feed(
          Response("SIP/2.0 200 OK", kVia, std::string(kSdp).substr(0, 40), "", "1 INVITE"), 1005),
      Step::kFinished);
  EXPECT_FALSE(shorter.alg());

  // A body that ends without an empty line ends at its announced length.
  const std::string two_lines = "v=0\r\no=3cxVCE 8000 8000 IN IP4 10.0.0.7:40312\r\n";
  SipResponseReader framed = Reader("INVITE", kSdp);
  // The body has no empty line of its own and ends at its Content-Length; it matches the start of
  // the sent SDP, so no alg.
  EXPECT_EQ(framed.Feed(Response("SIP/2.0 200 OK", kVia, two_lines, "", "1 INVITE"), 1005),
            Step::kFinished);
  EXPECT_FALSE(framed.alg());
}

TEST(SipMessageTest, AnswersOfOtherTransactionsAreReadThroughAndIgnored) {
  // BYE is transaction 3. Before its own 200 come INVITE's 200 resent (the server has seen no
  // ACK; its SDP and Via rewritten), REGISTER's 200 late, and a 407 of REGISTER: none of them
  // is timed, compared, answered or restarts the wait. Every split gives the same outcome.
  std::string rewritten = kSdp;
  rewritten.replace(rewritten.find("10.0.0.7"), 8, "93.1.2.3");
  const std::string changed_via = "Via: SIP/2.0/UDP 93.1.2.3:40312;branch=z9hG4bK2116855942;rport";
  const std::string challenge = "Proxy-Authenticate: Digest realm=\"x\", nonce=\"y\"\r\n";
  // Three answers of other transactions back to back. cut splits only these; the own 200 is fed
  // whole afterwards.
  const std::string others =
      Response("SIP/2.0 200 OK", changed_via, rewritten, "", "2 INVITE") +
      Response("SIP/2.0 200 OK", changed_via, "", "", "1 REGISTER") +
      Response("SIP/2.0 407 Proxy Authentication Required", kVia, "", challenge, "1 REGISTER");
  const std::string own = Response("SIP/2.0 200 OK", kVia, "", "", "3 BYE");
  for (size_t cut = 0; cut <= others.size(); ++cut) {
    SipResponseReader r("BYE", 3, std::string("sip:") + kLocal, "");
    r.StartRound(kVia, 1000);
    EXPECT_EQ(r.Feed(others.substr(0, cut), 1005), Step::kWaiting) << cut;
    EXPECT_EQ(r.Feed(others.substr(cut), 1010), Step::kWaiting) << cut;
    EXPECT_EQ(r.result(), -1) << cut;
    // Only the transaction's own complete headers move last_mark, so it stays at the send time,
    // and the own 200 at 1030 gives 30.
    EXPECT_EQ(r.last_mark(), 1000u) << cut << ": the wait goes on from the send";
    EXPECT_FALSE(r.alg()) << cut;
    EXPECT_FALSE(r.has_digest()) << cut;
    EXPECT_FALSE(r.echo_compared()) << cut;
    // All three foreign answers are counted, whatever the split.
    EXPECT_EQ(r.ignored(), 3) << cut;
    EXPECT_EQ(r.Feed(own, 1030), Step::kFinished) << cut;
    EXPECT_EQ(r.result(), 30) << cut;
    EXPECT_TRUE(r.echo_compared()) << cut;
  }
}

TEST(SipMessageTest, WhichCSeqLinesNameTheTransaction) {
  struct Case {
    const char* line;
    bool ours;
  };
  // The header name and the method match without regard to case, and spaces or tabs may separate
  // the fields. The number must be exactly 3 and the method whole: 30, 2, -3, a missing field or
  // BYEX is another transaction's.
  const Case cases[] = {
      {"CSeq: 3 BYE", true},     {"cseq:3   bye ", true}, {"CSeq:\t3\tBYE", true},
      {"CSeq: 3 INVITE", false}, {"CSeq: 30 BYE", false}, {"CSeq: 2 BYE", false},
      {"CSeq: BYE", false},      {"CSeq: 3", false},      {"CSeq: 3 BYEX", false},
      {"CSeq: -3 BYE", false},
  };
  for (const Case& c : cases) {
    SipResponseReader r("BYE", 3, std::string("sip:") + kLocal, "");
    r.StartRound(kVia, 1000);
    const std::string response =
        std::string("SIP/2.0 200 OK\r\n") + kVia + "\r\n" + c.line + "\r\n\r\n";
    EXPECT_EQ(r.Feed(response, 1004), c.ours ? Step::kFinished : Step::kWaiting) << c.line;
    EXPECT_EQ(r.result(), c.ours ? 4 : -1) << c.line;
  }
  // Without a CSeq line nothing tells the answer apart: it is taken.
  SipResponseReader r("BYE", 3, std::string("sip:") + kLocal, "");
  r.StartRound(kVia, 1000);
  // An answer with no CSeq line finishes the transaction.
  EXPECT_EQ(r.Feed(std::string("SIP/2.0 200 OK\r\n") + kVia + "\r\n\r\n", 1004), Step::kFinished);
}

TEST(SipMessageTest, AnEchoIsComparedOnlyWhenOneCameBack) {
  SipResponseReader no_via = Reader();
  // A 200 with neither a Via line nor a body finishes but has compared nothing.
  EXPECT_EQ(no_via.Feed("SIP/2.0 200 OK\r\nCSeq: 1 REGISTER\r\n\r\n", 1002), Step::kFinished);
  EXPECT_FALSE(no_via.echo_compared()) << "a 200 without a Via line has nothing to compare";
  SipResponseReader with_via = Reader();
  // A provisional answer finishes nothing, yet its Via is compared.
  EXPECT_EQ(with_via.Feed(Response("SIP/2.0 180 Ringing"), 1002), Step::kWaiting);
  EXPECT_TRUE(with_via.echo_compared()) << "any answer of the transaction echoes its Via";
  SipResponseReader sdp_only = Reader("INVITE", kSdp);
  // An INVITE 200 without a Via line whose body is the sent SDP: the body alone counts as a
  // compared echo.
  EXPECT_EQ(
      sdp_only.Feed("SIP/2.0 200 OK\r\nContent-Length: 220\r\n\r\n" + std::string(kSdp), 1002),
      Step::kFinished);
  EXPECT_TRUE(sdp_only.echo_compared());
  EXPECT_FALSE(sdp_only.alg());
}

TEST(SipMessageTest, ViaComparison) {
  struct Case {
    std::string via;
    bool alg;
  };
  // Differences of case are no change, and values added to rport with a received parameter are
  // allowed. A different host, port or branch sets alg.
  const Case cases[] = {
      {kVia, false},
      {"VIA: sip/2.0/udp 10.0.0.7:40312;BRANCH=z9hg4bk2116855942;RPORT", false},
      {"Via: SIP/2.0/UDP 93.1.2.3:40312;branch=z9hG4bK2116855942;rport", true},
      {"Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK2116855942;rport", true},
      // What an RFC 3581 server adds for a request that asks for rport.
      {"Via: SIP/2.0/UDP 10.0.0.7:40312;branch=z9hG4bK2116855942;rport=40312;received=127.0.0.1",
       false},
      {"Via: SIP/2.0/UDP 10.0.0.7:40312;branch=z9hG4bK99;rport", true},
  };
  for (const Case& c : cases) {
    SipResponseReader r = Reader();
    r.Feed(Response("SIP/2.0 200 OK", c.via), 1001);
    EXPECT_EQ(r.alg(), c.alg) << c.via;
  }
}

TEST(SipMessageTest, ChallengeIsAnsweredOnce) {
  SipResponseReader r = Reader();
  const std::string challenge = "Proxy-Authenticate: Digest realm=\"x\", nonce=\"y\"\r\n";
  // A 407 carrying both realm and nonce asks for a new round, and the reader keeps realm, nonce
  // and digest for the next request.
  EXPECT_EQ(
      r.Feed(Response("SIP/2.0 407 Proxy Authentication Required", kVia, "", challenge), 1004),
      Step::kNewRound);
  ASSERT_TRUE(r.has_digest());
  EXPECT_EQ(r.realm(), "x");
  EXPECT_EQ(r.nonce(), "y");
  // The digest is built for the transaction's method and the reader's request URI.
  EXPECT_EQ(r.digest(), MakeDigestResponse("test", "x", "kelvanto", "y", "REGISTER",
                                           std::string("sip:") + kLocal));
  // The new round restarts the timing: 1013 - 1010 = 3.
  r.StartRound(kVia, 1010);
  EXPECT_EQ(r.Feed(Response("SIP/2.0 200 OK"), 1013), Step::kFinished);
  EXPECT_EQ(r.result(), 3) << "timed from the last send";

  SipResponseReader twice = Reader();
  twice.Feed(Response("SIP/2.0 407 Proxy Authentication Required", kVia, "", challenge), 1004);
  twice.StartRound(kVia, 1010);
  // A second challenge after one was answered ends the transaction with no result.
  EXPECT_EQ(
      twice.Feed(Response("SIP/2.0 407 Proxy Authentication Required", kVia, "", challenge), 1014),
      Step::kEnded);
  EXPECT_EQ(twice.result(), -1);
}

TEST(SipMessageTest, ChallengesThatCannotBeAnswered) {
  // A challenge without a nonce, without a realm, or with an unclosed quote cannot be answered and
  // ends the transaction at once.
  for (const char* line :
       {"Proxy-Authenticate: Digest realm=\"x\"\r\n", "Proxy-Authenticate: Digest nonce=\"y\"\r\n",
        "Proxy-Authenticate: Digest realm=\"x, nonce=y\r\n"}) {
    SipResponseReader r = Reader();
    EXPECT_EQ(r.Feed(Response("SIP/2.0 407 Proxy Authentication Required", kVia, "", line), 1004),
              Step::kEnded)
        << line;
  }
  // A 407 without a challenge gets one more round, and no third.
  SipResponseReader bare = Reader();
  // A 407 with no Proxy-Authenticate line still earns one new round, but the next one ends the
  // transaction.
  EXPECT_EQ(bare.Feed(Response("SIP/2.0 407 Nope"), 1004), Step::kNewRound);
  bare.StartRound(kVia, 1010);
  EXPECT_EQ(bare.Feed(Response("SIP/2.0 407 Nope"), 1014), Step::kEnded);
}

TEST(SipMessageTest, HostileResponsesStayWithinTheLimits) {
  // An endless line is cut at 516 characters and does not end the headers by itself.
  SipResponseReader r = Reader("INVITE", kSdp);
  // The status line is cut at 516 characters and the reader keeps waiting for the headers to end.
  EXPECT_EQ(r.Feed("SIP/2.0 200 OK" + std::string(100000, 'x') + "\r\n", 1002), Step::kWaiting);
  // A Content-Length far beyond any response: the body is kept up to the limit only and ends at
  // its empty line.
  EXPECT_EQ(r.Feed(std::string(kVia) + "\r\nContent-Length: 99999999999999999999\r\n\r\n", 1003),
            Step::kWaiting);
  // The time is taken at the end of the headers, 1003 - 1000 = 3, before the body is complete.
  EXPECT_EQ(r.result(), 3);
  // The 10000 bytes go beyond the kept limit; the empty line ends the body, and what was kept
  // differs from the sent SDP.
  EXPECT_EQ(r.Feed(std::string(10000, 'b') + "\r\n\r\n", 1004), Step::kFinished);
  EXPECT_TRUE(r.alg()) << "the body differs from the SDP";
}

}  // namespace
}  // namespace zorvi::engine
