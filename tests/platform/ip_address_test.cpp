// IP address text as the system's parser reads it: the same forms on every system.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace korval::platform {
namespace {

using Bytes = std::array<uint8_t, 16>;

constexpr Bytes Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(IpAddressTest, ReadsDottedDecimalAndTheIpv6Forms) {
  const struct {
    std::string text;
    bool v4;
    Bytes bytes;
  } cases[] = {
      {"192.0.2.1", true, Mapped(192, 0, 2, 1)},
      {"0.0.0.0", true, Mapped(0, 0, 0, 0)},
      {"255.255.255.255", true, Mapped(255, 255, 255, 255)},
      {"::", false, {}},
      {"::1", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", false, {0, 1}},
      {"2001:DB8::a:1", false, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 1}},
      {"1:2:3:4:5:6:7:8", false, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"::2:3:4:5:6:7:8", false, {0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"0000:00:0::ffff", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}},
      // Written as IPv6, a mapped or embedded IPv4 address stays IPv6.
      {"::ffff:10.0.0.1", false, Mapped(10, 0, 0, 1)},
      {"::1.2.3.4", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:7.8.9.10", false, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    const std::optional<IpAddress> address = ParseIpAddress(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->v4, c.v4) << c.text;
    EXPECT_EQ(address->bytes, c.bytes) << c.text;
  }
}

TEST(IpAddressTest, RefusesEveryOtherForm) {
  const std::string refused[] = {
      "", " 1.2.3.4", "1.2.3.4 ", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "256.0.0.1", "1..2.3",
      // Leading zeros (octal to some readers), hexadecimal and shortened IPv4 forms.
      "01.2.3.4", "127.000.0.1", "0x7f.0.0.1", "2130706433", "127.1",
      // IPv6: a stray or third colon, two gaps, a gap for no group, five digits, too many
      // groups, an IPv4 tail too far along or not last, a zone, brackets.
      ":", ":1", "1:", ":::", "1::2::3", "1:2:3:4::5:6:7:8", "12345::", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5", "::01.2.3.4", "fe80::1%eth0", "[::1]", "g::1",
      std::string("1.2.3.4\0", 8), std::string("::1\0x", 5)};
  for (const std::string& text : refused) EXPECT_FALSE(ParseIpAddress(text)) << text;
}

}  // namespace
}  // namespace korval::platform
