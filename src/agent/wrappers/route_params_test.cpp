/*
 * Checks ReadRouteParams and the hop-data formatting. It covers which address is traced and
 * whether the client traces it, the defaults and audit header, the replacement of values not above
 * 0, the ping time-out's bounds, the refused keys, and the texts of hop rows and loss.
 */
#include "agent/wrappers/route_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/wrappers/route_hop_data.h"
#include "engine/route/route_engine.h"

namespace zorvi::agent::wrappers {
namespace {

constexpr const char* kServer = "127.0.0.1:8080";

TEST(RouteParams, WhichAddressIsTracedAndFromWhere) {
  struct Case {
    const char* message;
    const char* address;
    const char* target;  // null: unset (the server traces)
  } cases[] = {
      {"testtype=route", "127.0.0.1", nullptr},
      {"testtype=route&defaultaddress=10.1.2.3", "10.1.2.3", nullptr},
      {"testtype=route&bidirectional=no", "127.0.0.1", nullptr},
      // The client traces the address without its port.
      {"testtype=route&bidirectional=no&tracefrom=CLIENT", "127.0.0.1", "127.0.0.1"},
      {"testtype=route&bidirectional=no&tracefrom=CLIENT&defaultaddress=host.example:99",
       "host.example", "host.example"},
      {"testtype=route&tracefrom=CLIENT", "127.0.0.1", nullptr},
      {"testtype=route&allowtraceany=no&tracelist=10.0.0.1+10.0.0.2", "10.0.0.1", nullptr},
      {"testtype=route&allowtraceany=no&tracelist=10.0.0.7:81", "10.0.0.7", nullptr},
      {"testtype=route&allowtraceany=no", "127.0.0.1", nullptr},
  };
  for (const Case& c : cases) {
    RouteParams p;
    std::string bad;
    ASSERT_TRUE(ReadRouteParams(c.message, kServer, &p, &bad)) << c.message;
    EXPECT_EQ(p.address_to_test, c.address) << c.message;
    // An unset target means the server traces; it is set only when bidirectional "no" and
    // tracefrom "CLIENT" come together.
    if (c.target == nullptr) {
      EXPECT_FALSE(p.target) << c.message;
    } else {
      EXPECT_EQ(p.target.value_or("?"), c.target) << c.message;
    }
  }
}

TEST(RouteParams, DefaultsAndAuditHeader) {
  RouteParams p;
  std::string bad;
  // An empty message takes every default; the header prints pings per hop with an "ms" suffix and
  // the time-outs without one.
  ASSERT_TRUE(ReadRouteParams("", kServer, &p, &bad));
  EXPECT_EQ(p.pings_per_hop, 7);
  EXPECT_EQ(p.ping_timeout, 8000);
  EXPECT_EQ(p.node_timeout, 6000);
  EXPECT_EQ(p.null_hops, 4);
  EXPECT_EQ(p.test_spec_id, -3);
  EXPECT_EQ(p.group_id, -1);
  EXPECT_EQ(RouteAuditHeader(p),
            "\nRoute Test Audit\n----------------\nPingsPerHop: 7ms\nPingTimeout: 8000\n"
            "RouteNodeTimeout: 6000\nRouteEndNullHops: 4\n----------------\n\n");
}

// Pings per hop and the null-hop count fall to 4, and the node time-out to 2000, when at or below
// 0. A key left out keeps its page default, as the 6000 of the first case shows.
TEST(RouteParams, CountsAndNodeTimeOutNotAboveZeroTakeTheEnginesDefaults) {
  struct Case {
    const char* message;
    int32_t pings, node_timeout, null_hops;
  } cases[] = {
      {"pingsperhop=-1", 4, 6000, 4},
      {"pingsperhop=0&nodetimeout=0&nullhop=0", 4, 2000, 4},
      {"pingsperhop=-7&nodetimeout=-1&nullhop=-2147483648", 4, 2000, 4},
      {"pingsperhop=1&nodetimeout=1&nullhop=1", 1, 1, 1},
  };
  for (const Case& c : cases) {
    RouteParams p;
    std::string bad;
    ASSERT_TRUE(ReadRouteParams(c.message, kServer, &p, &bad)) << c.message << ": " << bad;
    EXPECT_EQ(p.pings_per_hop, c.pings) << c.message;
    EXPECT_EQ(p.node_timeout, c.node_timeout) << c.message;
    EXPECT_EQ(p.null_hops, c.null_hops) << c.message;
  }
  RouteParams p;
  std::string bad;
  // The replaced values, not the page's, reach the audit header, while the ping time-out that was
  // not sent keeps its 8000.
  ASSERT_TRUE(ReadRouteParams("pingsperhop=0&nodetimeout=-3&nullhop=0", kServer, &p, &bad));
  EXPECT_EQ(RouteAuditHeader(p),
            "\nRoute Test Audit\n----------------\nPingsPerHop: 4ms\nPingTimeout: 8000\n"
            "RouteNodeTimeout: 2000\nRouteEndNullHops: 4\n----------------\n\n");
}

// 0 is the engine's default, as for the counts (a probe that may not wait at all was never
// answered: every hop looked silent); below 0 and beyond 30 s the test does not run.
TEST(RouteParams, PingTimeOutBounds) {
  const struct {
    const char* message;
    bool ok;
    int32_t ping_timeout;
  } cases[] = {
      {"pingtimeout=-1", false, 0},
      {"pingtimeout=0", true, engine::kRouteDefaultPingTimeoutMs},
      {"pingtimeout=1", true, 1},
      {"pingtimeout=29999", true, 29999},
      {"pingtimeout=30000", true, 30000},
      {"pingtimeout=30001", false, 0},
  };
  for (const auto& c : cases) {
    RouteParams p;
    std::string bad;
    // On refusal only the key is checked; an accepted value must also appear as the header's
    // PingTimeout line.
    EXPECT_EQ(ReadRouteParams(c.message, kServer, &p, &bad), c.ok) << c.message;
    if (!c.ok) {
      EXPECT_EQ(bad, "pingtimeout") << c.message;
      continue;
    }
    EXPECT_EQ(p.ping_timeout, c.ping_timeout) << c.message;
    EXPECT_NE(RouteAuditHeader(p).find("\nPingTimeout: " + std::to_string(c.ping_timeout) + "\n"),
              std::string::npos)
        << c.message;
  }
}

TEST(RouteParams, RefusedValues) {
  struct Case {
    const char* message;
    const char* key;
  } cases[] = {
      {"pingsperhop=abc", "pingsperhop"},
      {"pingsperhop=5000", "pingsperhop"},
      {"pingtimeout=3600000", "pingtimeout"},
      {"pingtimeout=-5", "pingtimeout"},
      {"nodetimeout=99999999999", "nodetimeout"},
      {"nullhop=x", "nullhop"},
      {"nullhop=1000", "nullhop"},
      {"testid=zz", "testid"},
      {"groupid=e1", "groupid"},
  };
  for (const Case& c : cases) {
    RouteParams p;
    std::string bad;
    // Each case is refused for having no leading digits, a value above its bound or one beyond 32
    // bits, and *bad names that key.
    EXPECT_FALSE(ReadRouteParams(c.message, kServer, &p, &bad)) << c.message;
    EXPECT_EQ(bad, c.key) << c.message;
  }
  RouteParams p;
  std::string bad;
  // These high values pass, so the engine's maxima are at least 30 pings, 30000 ms and 64 null
  // hops; nodetimeout=0 takes the default.
  EXPECT_TRUE(ReadRouteParams("pingsperhop=30&pingtimeout=30000&nodetimeout=0&nullhop=64", kServer,
                              &p, &bad));
}

TEST(RouteHopData, RowsAndTheirTexts) {
  // The rows are filled in place: mingw-w64's GCC 12 takes the copy of a short name into an
  // initializer list for a read of uninitialised bytes (-Wmaybe-uninitialized at -O3).
  std::vector<RouteHopRow> rows(2);
  RouteHopRow& a = rows[0];
  a.address = "10.0.0.1";
  a.null_flag = 1;
  a.avg = 2;
  a.max = 3;
  a.min = 1;
  a.loss = 257;
  a.name = "r1";
  RouteHopRow& b = rows[1];
  b.name = "(null)";
  b.geo = "x";
  // Row 0 shows its loss of 257 per mille as 25. Row 1's empty address and "(null)" name print as
  // "-", and its -1 loss divided by 10 truncates to 0.
  EXPECT_EQ(HopDataText(rows), "&hopdata=0,10.0.0.1,1,2,3,1,25,r1,-,-;1,-,0,-1,-1,-1,0,-,-,x;");
  // No rows leave only the prefix.
  EXPECT_EQ(HopDataText({}), "&hopdata=");
  // 9 per mille is 0 percent after the division, so it reads "noloss"; only negatives give "---".
  EXPECT_EQ(LossText(-1), "---");
  EXPECT_EQ(LossText(9), "noloss");
  EXPECT_EQ(LossText(250), "25");
}

}  // namespace
}  // namespace zorvi::agent::wrappers
