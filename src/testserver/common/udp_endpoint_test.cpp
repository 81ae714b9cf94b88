/*
 * Drives UdpEndpoint over loopback with a handler that sends each datagram back to its sender with
 * "re:" prefixed. This shows that the receiving thread delivers the bytes, the source address and
 * an arrival time, and that SendTo works from inside the handler. A second test shows that Start
 * refuses a text that is not a dotted IPv4 address and puts words in the error.
 */
#include "testserver/common/udp_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "platform/unique_fd.h"

namespace zorvi::testserver {
namespace {

TEST(UdpEndpointTest, HandsEachDatagramToTheHandlerAndAnswersItsSender) {
  UdpEndpoint echo;
  std::string error;
  ASSERT_TRUE(echo.Start(
      "127.0.0.1", 0,
      [&echo](const Datagram& d) {
        EXPECT_GT(d.arrival_us, 0);
        echo.SendTo("re:" + std::string(d.bytes), d.from);
      },
      &error))
      << error;
  // Port 0 let the kernel pick a free port, and port() holds what getsockname reported, so a
  // nonzero value means the bind happened.
  ASSERT_NE(echo.port(), 0);

  platform::UniqueFd client(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(echo.port());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Each round waits for its echo before sending the next, so the two datagrams never overtake
  // each other.
  for (const std::string text : {"one", "two"}) {
    ASSERT_EQ(sendto(client.get(), text.data(), text.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(text.size()));
    pollfd p{client.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char answer[64];
    const ssize_t n = recv(client.get(), answer, sizeof(answer), 0);
    EXPECT_EQ(std::string(answer, static_cast<size_t>(n > 0 ? n : 0)), "re:" + text);
  }
  // The receiving thread counts a datagram before it calls the handler, so once both answers have
  // arrived the count is already 2.
  EXPECT_EQ(echo.received(), 2u);
  echo.Stop();
  echo.Stop();  // idempotent
}

TEST(UdpEndpointTest, RefusesAnAddressItCannotBind) {
  UdpEndpoint endpoint;
  std::string error;
  EXPECT_FALSE(endpoint.Start(
      "not-an-address", 0, [](const Datagram&) {}, &error));
  EXPECT_NE(error.find("not an IPv4 address"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::testserver
