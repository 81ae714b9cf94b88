/*
 * Tests FdStream over a connected local socket pair. A read times out on a quiet socket, sees
 * written data, and fails once the peer is gone. A write to a peer that never reads stops short
 * after its time-out. Close from another thread ends a blocked read, and the stream refuses
 * further writes.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/stream.h"

namespace zorvi::platform {
namespace {

// Both ends of an AF_UNIX stream socketpair; the test drives end b with raw read and write.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  int a = -1, b = -1;
};

TEST(FdStreamTest, ReadWaitsWritesAndSeesTheEnd) {
  Pair p;
  FdStream s(p.a);
  char buf[16];
  // Nothing was written yet, so the 20 ms wait ends with 0 rather than an error.
  EXPECT_EQ(s.Read(buf, sizeof(buf), 20), 0) << "quiet: time-out";
  ASSERT_EQ(write(p.b, "abc", 3), 3);
  ASSERT_EQ(s.Read(buf, sizeof(buf), 1000), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(s.Write("xyz", 3, 1000), 3);
  ASSERT_EQ(read(p.b, buf, sizeof(buf)), 3);
  close(p.b);
  // The peer closed its end, so the receive returns zero bytes, which Read reports as -1.
  EXPECT_EQ(s.Read(buf, sizeof(buf), 1000), -1);
}

TEST(FdStreamTest, WriteToAStalledPeerIsShortAfterTheTimeOut) {
  Pair p;
  int small = 4096;
  // A small send buffer lets the 4 MiB write fill it quickly, so the 100 ms deadline ends it
  // part-way.
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  FdStream s(p.a);
  std::vector<char> big(4 << 20, 'x');
  int n = s.Write(big.data(), big.size(), 100);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(big.size()));
  close(p.b);
}

TEST(FdStreamTest, CloseFromAnotherThreadEndsABlockedRead) {
  Pair p;
  FdStream s(p.a);
  int result = 0;
  std::thread reader([&] {
    char buf[8];
    result = s.Read(buf, sizeof(buf), 10000);
  });
  // Give the reader a moment to block; the result is the same if Close comes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.Close();
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(s.Write("x", 1, 10), -1);
  close(p.b);
}

}  // namespace
}  // namespace zorvi::platform
