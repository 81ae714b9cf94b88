/*
 * Tests the notify sender against a socket the test binds itself, playing the service manager: a
 * path socket named through NOTIFY_SOCKET, an abstract "@" name passed straight to
 * NotifySocketAddress, and addresses nobody can listen on. Listen builds and binds the manager's
 * end, and Receive takes one datagram from it. A test that sets the variable unsets it before it
 * ends, because the environment is shared by every test in the process.
 */
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace zorvi::platform {
namespace {

// A service manager's end: a datagram socket at address ("/path" or "@abstract").
UniqueFd Listen(const std::string& address) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, address.data(), address.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  // An abstract name keeps its length but has its first byte turned into NUL, so "@x" binds the
  // name "\0x" and takes no terminator. A path also counts its terminating NUL, which the zeroed
  // `a{}` already holds.
  if (address[0] == '@') {
    a.sun_path[0] = '\0';
  } else {
    ++length;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), length) != 0) return UniqueFd();
  return fd;
}

std::string Receive(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  // Waits at most two seconds, so a datagram that never came fails the comparison as "(nothing)"
  // instead of hanging the test.
  if (poll(&p, 1, 2000) != 1) return "(nothing)";
  char buffer[512];
  const ssize_t n = recv(fd.get(), buffer, sizeof(buffer), 0);
  return n < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(n));
}

TEST(ServiceNotifyTest, PathSocketFromTheEnvironment) {
  testing::TempDir dir;
  const std::string path = dir.File("notify");
  UniqueFd manager = Listen(path);
  ASSERT_TRUE(manager.valid());
  setenv(kNotifySocketVariable, path.c_str(), 1);
  EXPECT_TRUE(ServiceManagerListens());
  EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=Listening"));
  EXPECT_EQ(Receive(manager), "READY=1\nSTATUS=Listening");
  EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
  EXPECT_EQ(Receive(manager), "STOPPING=1");
  unsetenv(kNotifySocketVariable);
}

TEST(ServiceNotifyTest, AbstractSocket) {
  const std::string name = "@zorvi-notify-test-" + std::to_string(getpid());
  UniqueFd manager = Listen(name);
  ASSERT_TRUE(manager.valid());
  EXPECT_TRUE(NotifySocketAddress(name, "READY=1"));
  EXPECT_EQ(Receive(manager), "READY=1");
}

TEST(ServiceNotifyTest, NoManagerNoMessage) {
  unsetenv(kNotifySocketVariable);
  EXPECT_FALSE(ServiceManagerListens());
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  // An empty variable counts as no service manager, the same as an unset one.
  setenv(kNotifySocketVariable, "", 1);
  EXPECT_FALSE(ServiceManagerListens());
  unsetenv(kNotifySocketVariable);
  EXPECT_FALSE(NotifySocketAddress("relative/path", "READY=1"));
  EXPECT_FALSE(NotifySocketAddress("/no/such/socket", "READY=1"));
  // Two hundred characters are more than sun_path can hold, so no address can be built from them.
  EXPECT_FALSE(NotifySocketAddress(std::string(200, '/'), "READY=1"));
}

}  // namespace
}  // namespace zorvi::platform
