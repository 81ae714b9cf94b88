/*
 * Tests the "testports" grammar from a table of texts and expected blocks. It then checks
 * ReadFirewallParams for defaults, block count and refused numbers, ProbedPortCount for the ranges
 * the engine probes, and the exact audit header text.
 */
#include "agent/wrappers/firewall_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::agent::wrappers {
namespace {

// An expected block in FirewallBlock's field order, where timeout stands for timeout_ms, so each
// table row can be a brace list.
struct B {
  int32_t first, last;
  int protocol;
  int32_t attempts, timeout;
  bool check;
};

// Compares all six fields, for use with EXPECT_TRUE in the table loop.
bool operator==(const FirewallBlock& a, const B& b) {
  return a.first == b.first && a.last == b.last && a.protocol == b.protocol &&
         a.attempts == b.attempts && a.timeout_ms == b.timeout && a.check == b.check;
}

// ok is the expected return value. The blocks are compared only when both the actual and expected
// results are ok.
struct GrammarCase {
  const char* name;
  const char* text;
  bool ok;
  std::vector<B> blocks;
};

TEST(TestPortsGrammarTest, Table) {
  // Among the cases, "1/1/udp/1/x/900" keeps timeout 0 because there is no seventh field. "100/90"
  // and "0/70000" are kept as given, since swapping and clamping belong to ProbedPorts. "+junk"
  // after a good block still refuses the whole text.
  const GrammarCase cases[] = {
      {"example",
       "80/80/tcp/3+5060/5061/udp/2/x/4000/yes",
       true,
       {{80, 80, 0, 3, 0, false}, {5060, 5061, 1, 2, 4000, true}}},
      {"empty", "", true, {}},
      {"trailing_plus", "80/81/TCP/1+", true, {{80, 81, 0, 1, 0, false}}},
      {"empty_blocks_skipped", "++80/81/tcp/1++", true, {{80, 81, 0, 1, 0, false}}},
      {"udp_and_Tcp_are_udp",
       "1/2/udp/1+3/4/Tcp/1+5/6/anything/1",
       true,
       {{1, 2, 1, 1, 0, false}, {3, 4, 1, 1, 0, false}, {5, 6, 1, 1, 0, false}}},
      {"timeout_and_check_carried",
       "1/1/udp/1/-/500/yes+2/2/udp/1+3/3/tcp/2/-/700/no+4/4/udp/1",
       true,
       {{1, 1, 1, 1, 500, true},
        {2, 2, 1, 1, 500, true},
        {3, 3, 0, 2, 700, false},
        {4, 4, 1, 1, 700, false}}},
      {"sixth_field_needs_a_slash_after_it", "1/1/udp/1/x/900", true, {{1, 1, 1, 1, 0, false}}},
      {"check_is_exactly_yes",
       "1/1/udp/1/x/900/YES+2/2/udp/1/x/900/yes/more",
       true,
       {{1, 1, 1, 1, 900, false}, {2, 2, 1, 1, 900, true}}},
      {"blanks_and_trailing_text", " 80x/81 /tcp/ 3tries", true, {{80, 81, 0, 3, 0, false}}},
      {"a_sign", "5/-3/tcp/1", true, {{5, -3, 0, 1, 0, false}}},
      {"reversed_and_out_of_range_kept_as_given",
       "100/90/tcp/1+0/70000/udp/1",
       true,
       {{100, 90, 0, 1, 0, false}, {0, 70000, 1, 1, 0, false}}},
      {"non_numeric_first", "x/80/tcp/1", false, {}},
      {"non_numeric_attempts", "80/80/tcp/many", false, {}},
      {"non_numeric_timeout", "80/80/udp/1/x/soon/yes", false, {}},
      {"beyond_32_bits", "80/4294967296/tcp/1", false, {}},
      {"too_few_fields", "80/80/tcp", false, {}},
      {"bad_block_after_good", "80/80/tcp/1+junk", false, {}},
      // Attempts a port: up to the 300 results a port's report carries.
      {"attempts_just_under_the_cap", "80/80/tcp/299", true, {{80, 80, 0, 299, 0, false}}},
      {"attempts_at_the_cap", "1/65535/udp/300", true, {{1, 65535, 1, 300, 0, false}}},
      {"attempts_just_over_the_cap", "80/80/tcp/301", false, {}},
      {"attempts_far_over_the_cap", "80/80/tcp/20000000", false, {}},
      {"over_the_cap_after_good", "80/80/tcp/1+81/81/udp/301", false, {}},
  };
  for (const GrammarCase& c : cases) {
    std::vector<FirewallBlock> blocks;
    std::string why;
    const bool ok = ParseTestPorts(c.text, &blocks, &why);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << why;
    // After a refusal the blocks may be partly filled, so they are skipped. A wrong ok is reported
    // with the parser's reason.
    if (!ok || !c.ok) continue;
    // ASSERT_EQ returns from the test, so a size mismatch leaves the later cases unchecked.
    ASSERT_EQ(blocks.size(), c.blocks.size()) << c.name;
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(blocks[i] == c.blocks[i]) << c.name << i;
  }
}

TEST(FirewallParamsTest, DefaultsBlockCountAndBadNumbers) {
  FirewallParams p;
  std::string bad;
  // No port keys at all gives empty testports: block_count 1 for zero "+", no blocks, and the
  // default ids.
  ASSERT_TRUE(ReadFirewallParams("!!testtype=firewall", &p, &bad));
  EXPECT_EQ(p.test_spec_id, -12);
  EXPECT_EQ(p.group_id, -1);
  EXPECT_EQ(p.block_count, 1);
  EXPECT_TRUE(p.blocks.empty());

  // The trailing "+" counts toward block_count 3 but yields only two blocks.
  ASSERT_TRUE(ReadFirewallParams(
      "testports=1/2/tcp/1+3/4/udp/1+&tcpports=9&udpports=8&testid=5&groupid=77", &p, &bad));
  EXPECT_EQ(p.block_count, 3);
  EXPECT_EQ(p.blocks.size(), 2u);
  EXPECT_EQ(p.tcp_ports, "9");
  EXPECT_EQ(p.udp_ports, "8");
  EXPECT_EQ(p.test_spec_id, 5);
  EXPECT_EQ(p.group_id, 77);

  // p is reused. testid is read before groupid, and each failure names only its own key.
  EXPECT_FALSE(ReadFirewallParams("testid=abc", &p, &bad));
  EXPECT_EQ(bad, "testid");
  // 99999999999 is beyond 32 bits, so ParseDecimal refuses it.
  EXPECT_FALSE(ReadFirewallParams("groupid=99999999999", &p, &bad));
  EXPECT_EQ(bad, "groupid");
  EXPECT_FALSE(ReadFirewallParams("testports=a/b/c/d", &p, &bad));
  // rfind at position 0 is a prefix test: bad is "testports (" followed by the parser's reason.
  EXPECT_EQ(bad.rfind("testports", 0), 0u);
}

TEST(FirewallParamsTest, ProbedPortsAsTheEngineTestsThem) {
  struct Case {
    int32_t first, last, count;
  };
  // {0,0} clamps to 1..0 and gives 0. {0,5} gives 1..5, which is 5. {65530,70000} gives
  // 65530..65535, which is 6.
  const Case cases[] = {{80, 80, 1}, {90, 100, 11},    {100, 90, 11},     {80, 0, 1},
                        {0, 0, 0},   {0, 5, 5},        {65530, 70000, 6}, {70000, 70000, 0},
                        {-3, -1, 0}, {1, 65535, 65535}};
  for (const Case& c : cases) {
    FirewallBlock b;
    b.first = c.first;
    b.last = c.last;
    EXPECT_EQ(ProbedPortCount(b), c.count) << c.first << ".." << c.last;
  }
}

TEST(FirewallParamsTest, AuditHeader) {
  EXPECT_EQ(FirewallAuditHeader(546),
            "\nFirewall Test Audit\n----------------\nZorvi Version: 546\n----------------\n\n");
}

}  // namespace
}  // namespace zorvi::agent::wrappers
