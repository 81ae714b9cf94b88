/*
 * Tests address classification, the origin space taken from a name's addresses, and the page's two
 * checks: PageReach::Check before a test starts, and the gate's Allows on the address actually
 * connected to. Addresses are built in host order by Ip. Look-ups are lambdas over fixed answers,
 * so no name is really resolved.
 */
#include "agent/page_reach.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/address_space.h"

namespace zorvi::agent {
namespace {

// Packs four octets into host order, first octet in the top byte: Ip(10, 0, 0, 1) is 0x0A000001.
uint32_t Ip(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
         (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

TEST(AddressSpaceTest, Ipv4Ranges) {
  using S = AddressSpace;
  struct Case {
    uint32_t address;
    S space;
  } cases[] = {
      {Ip(127, 0, 0, 1), S::kLoopback},  {Ip(127, 255, 1, 2), S::kLoopback},
      {Ip(0, 0, 0, 0), S::kLoopback},    {Ip(10, 0, 0, 1), S::kPrivate},
      {Ip(172, 16, 0, 1), S::kPrivate},  {Ip(172, 31, 255, 255), S::kPrivate},
      {Ip(172, 32, 0, 1), S::kPublic},   {Ip(172, 15, 255, 255), S::kPublic},
      {Ip(192, 168, 1, 1), S::kPrivate}, {Ip(169, 254, 169, 254), S::kPrivate},
      {Ip(100, 64, 0, 1), S::kPrivate},  {Ip(100, 127, 255, 255), S::kPrivate},
      {Ip(100, 128, 0, 1), S::kPublic},  {Ip(255, 255, 255, 255), S::kPrivate},
      {Ip(224, 0, 0, 1), S::kPrivate},   {Ip(8, 8, 8, 8), S::kPublic},
      {Ip(203, 0, 113, 7), S::kPublic},  {Ip(11, 0, 0, 1), S::kPublic},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyIpv4(c.address), c.space) << c.address;
  // An IPv4-mapped IPv6 address is its IPv4 address; ULA and link-local are private.
  platform::IpAddress mapped;
  mapped.family = platform::IpAddress::Family::kIpv6;
  mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  EXPECT_EQ(ClassifyAddress(mapped), S::kLoopback);
  platform::IpAddress v6 = mapped;
  v6.bytes = {0xFD, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ClassifyAddress(v6), S::kPrivate);
  v6.bytes = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ClassifyAddress(v6), S::kPrivate);
  // ::1 is loopback; the 0x2606 prefix below is public.
  v6.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ClassifyAddress(v6), S::kLoopback);
  v6.bytes = {0x26, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ClassifyAddress(v6), S::kPublic);
}

TEST(AddressSpaceTest, OriginSpaceIsTheMostPublicAddressOfItsName) {
  const std::map<std::string, std::vector<platform::IpAddress>> names = {
      {"lan.example", {platform::IpAddress::V4(Ip(192, 168, 1, 2))}},
      {"both.example",
       {platform::IpAddress::V4(Ip(127, 0, 0, 1)), platform::IpAddress::V4(Ip(8, 8, 8, 8))}},
      {"localhost", {platform::IpAddress::V4(Ip(127, 0, 0, 1))}},
  };
  // Unknown names answer no addresses.
  auto lookup = [&names](const std::string& name) {
    const auto it = names.find(name);
    return it == names.end() ? std::vector<platform::IpAddress>{} : it->second;
  };
  EXPECT_EQ(OriginSpace("lan.example", lookup), AddressSpace::kPrivate);
  // One public address makes the whole name public, even beside a loopback one.
  EXPECT_EQ(OriginSpace("both.example", lookup), AddressSpace::kPublic);
  EXPECT_EQ(OriginSpace("localhost", lookup), AddressSpace::kLoopback);
  // A name with no addresses counts as public.
  EXPECT_EQ(OriginSpace("unknown.example", lookup), AddressSpace::kPublic);
  EXPECT_EQ(OriginSpace("", lookup), AddressSpace::kPublic) << "the opaque origin null";
}

// The page's rule through its gate: the address the engine connects to decides, so a name that
// answered a public address to the first look-up and a loopback one now is refused now.
TEST(PageReachTest, TheAddressActuallyUsedDecides) {
  auto list = std::make_shared<const ServerList>(std::vector<std::string>{"listed.example"});
  const PageReach page(AddressSpace::kPublic, list);
  const TargetLookup rebinding = [](std::string_view) { return Ip(8, 8, 4, 4); };
  EXPECT_EQ(page.Check("rebind.example:80", false, rebinding).verdict, TargetVerdict::kAllowed);
  EXPECT_FALSE(page.Allows("rebind.example", Ip(127, 0, 0, 1)));
  EXPECT_TRUE(page.Allows("rebind.example", Ip(8, 8, 4, 4)));
  EXPECT_TRUE(page.Allows("listed.example", Ip(127, 0, 0, 1))) << "a listed server always";
  // With list_applies true, a server the page names itself must be on the nonempty list.
  EXPECT_EQ(page.Check("other.example:80", true, rebinding).verdict, TargetVerdict::kNotListed);
  // The list entry has no port, so port 8080 is allowed.
  EXPECT_EQ(page.Check("listed.example:8080", true, rebinding).verdict, TargetVerdict::kAllowed);

  // A private origin reaches private addresses but not loopback ones.
  const PageReach lan(AddressSpace::kPrivate, nullptr);
  EXPECT_TRUE(lan.Allows("x", Ip(10, 0, 0, 1)));
  EXPECT_FALSE(lan.Allows("x", Ip(127, 0, 0, 1)));
  EXPECT_TRUE(PageReach(std::nullopt, nullptr).unrestricted());
  EXPECT_TRUE(PageReach(AddressSpace::kLoopback, nullptr).unrestricted());
  EXPECT_FALSE(lan.unrestricted());
}

}  // namespace
}  // namespace zorvi::agent
