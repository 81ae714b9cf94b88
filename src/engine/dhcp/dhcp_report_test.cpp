/*
 * Checks the exact text of BuildDhcpReportHead after FreshReportState. The expected strings hold
 * the common header fields, then dhcp.offer, dhcp.optsreq and dhcp.optsrecvd, once with an offer
 * and once without.
 */
#include <gtest/gtest.h>

#include "engine/dhcp/dhcp_context.h"
#include "testing/report_test_util.h"

namespace zorvi::engine {
namespace {

TEST(DhcpReportTest, HeaderAndDhcpGroup) {
  testing::FreshReportState();
  DhcpSettings s;
  s.requested_text = "1+3+6+15";
  s.sid = "sid-1";
  s.test_spec_id = 12;
  s.proxy = 1;
  DhcpResults r;
  // Any nonzero yiaddr gives dhcp.offer=y; the address itself does not appear in the head.
  r.offered_ip = 0x0A580065;
  r.received_text = "53+54+1";
  EXPECT_EQ(BuildDhcpReportHead(s, r, 77),
            "plugin=dhcp&src=act&ip=10.0.0.1&pxy=y&testto=DHCPservers&testspecid=12&sid=sid-1"
            "&testid=77&dhcp.offer=y&dhcp.optsreq=1+3+6+15&dhcp.optsrecvd=53+54+1");
}

TEST(DhcpReportTest, NoOfferAndNothingRequested) {
  testing::FreshReportState();
  SetConnectionType("Ethernet");
  DhcpSettings s;
  s.sid = "x";
  DhcpResults r;
  r.received_text = "53";  // an offer without an address is reported as no offer
  EXPECT_EQ(BuildDhcpReportHead(s, r, 0),
            "plugin=dhcp&src=act&ip=10.0.0.1&pxy=n&testto=DHCPservers&testspecid=0&sid=x"
            "&connection=Ethernet&dhcp.offer=n&dhcp.optsreq=&dhcp.optsrecvd=53");
  // Cleared so that later tests' heads carry no "&connection=" field.
  SetConnectionType("");
}

}  // namespace
}  // namespace zorvi::engine
