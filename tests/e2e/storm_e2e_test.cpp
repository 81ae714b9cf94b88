// A storm of hostile and careless pages against the agent program: a thousand connections
// opened and closed, ten thousand malformed frames and page messages, a hundred file requests
// for a 10 MB file at once and fifty test requests at once. Afterwards the agent still answers
// at once, holds no more descriptors than before and (outside sanitizer builds, whose
// allocators keep freed memory) no more than 10 MB more memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/child_process.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kVersionAnswer = "%%0101000999010200005.46";

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

long ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool StartsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

// Runs fn(i) for i in [0, n) on `threads` threads.
void InParallel(int n, int threads, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < n; i = next++) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

// The fastest of three version round trips on an open connection, in ms.
double FastestVersionRoundTripMs(int port) {
  PageConnection page;
  if (!page.Connect("ws://127.0.0.1:" + std::to_string(port) + "/")) return 1e9;
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    if (!page.SendRequest(99, 0) || page.Next(2000) != kVersionAnswer) continue;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

TEST(StormE2eTest, TheAgentOutlastsAStormOfPages) {
  testing::TempDir dir;
  std::string big(10000000, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  ASSERT_TRUE(testing::WriteFileBytes(dir.File("big.bin"), big));
  testserver::ServerSettings s;
  s.port = 0;
  s.quiet = true;
  s.files_dir = dir.path();
  s.xfer = 100000000000ull;
  s.speed.download_listen = 0;
  s.speed.upload_listen = 0;
  testserver::Server server(s);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string server_text = "127.0.0.1:" + std::to_string(server.http_port());

  const int port = FreePortPair();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  const std::string secure_url = "wss://127.0.0.1:" + std::to_string(port + 2) + "/";
  ChildProcess agent(ZORVI_BINARY, {ZORVI_BINARY, "-p" + std::to_string(port)},
                     {{"ZORVI_PROGRAM_DIR", dir.path()}, {"ZORVI_LOCK_FILE", dir.File("lock")}},
                     dir.path());
  {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    bool up = false;
    while (!up && Clock::now() < deadline) {
      PageConnection plain, secure;
      up = plain.Connect(url) && secure.Connect(secure_url);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up);
  }
  // Settle what is made once (TLS context, engine log, configuration record) before measuring.
  ASSERT_LT(FastestVersionRoundTripMs(port), 1e9);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t fds_before = OpenDescriptors(agent.pid());
  const long rss_before = ResidentKib(agent.pid());

  // 1000 connections opened and closed; every tenth over TLS, every fifth sends a broken frame.
  // A page turned away while the agent still ends earlier sessions (it holds at most 256 at
  // once, and a slow machine ends them late) tries again, as a reloading page would.
  std::atomic<int> connected{0};
  InParallel(1000, 8, [&](int i) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      PageConnection page;
      if (page.Connect(i % 10 == 0 ? secure_url : url)) {
        ++connected;
        if (i % 5 == 0) page.Send(std::string(1, static_cast<char>(i)));  // no "!!": dropped
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_EQ(connected.load(), 1000);
  // Frames no client may send: unmasked, reserved opcodes, lengths that cannot be, fragmented
  // control frames. Each ends its own connection only.
  const std::vector<std::string> bad_frames = {
      std::string("\x81\x05hello", 7),                                      // unmasked text
      std::string("\x83\x80\x00\x00\x00\x00", 6),                           // reserved opcode 3
      std::string("\x81\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10),          // 64-bit length
      std::string("\x09\x80\x01\x02\x03\x04", 6),                           // ping without FIN
      std::string("\x88\x80\x00\x00\x00\x00\x81\x80\x00\x00\x00\x00", 12),  // text after close
  };
  InParallel(1000, 8, [&](int i) {
    platform::UniqueFd fd = testing::ConnectLoopback(static_cast<uint16_t>(port));
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send(fd.get(), upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    const std::string& frame = bad_frames[static_cast<size_t>(i) % bad_frames.size()];
    send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
  });
  // 9000 malformed page messages over ten connections, then each still answers.
  std::atomic<int> still_answering{0};
  InParallel(10, 10, [&](int c) {
    PageConnection page;
    if (!page.Connect(url)) return;
    std::mt19937 r(static_cast<unsigned>(c));
    for (int i = 0; i < 900; ++i) {
      std::string junk = "!!" + std::to_string(r());
      junk.resize(r() % 64 + 2, static_cast<char>('0' + r() % 10));
      page.Send(junk);
    }
    if (page.SendRequest(99, 0) && page.Next(30000) == kVersionAnswer) ++still_answering;
  });
  EXPECT_EQ(still_answering.load(), 10);

  // 100 file requests for the 10 MB file at once, from ten pages that read everything.
  std::atomic<int> files_answered{0};
  InParallel(10, 10, [&](int) {
    PageConnection page;
    if (!page.Connect(url) || !page.SendRequest(10, 0, "*", "dh=" + server_text)) return;
    for (int i = 0; i < 10; ++i) page.SendRequest(11, 0, "", "plimsek/big.bin");
    int answers = 0;
    page.Until(
        [&](const std::string& m) {
          if ((StartsWith(m, "%%010100020021020") && m.find("&eof=yes&") != std::string::npos) ||
              StartsWith(m, "%%010100051001020")) {
            ++answers;
          }
          return answers == 10;
        },
        120000);
    files_answered += answers;
  });
  EXPECT_EQ(files_answered.load(), 100);

  // 50 test requests at once: one short test runs, the others are told the agent is busy.
  std::atomic<int> ran{0}, busy{0};
  const std::string params = "testtype=speed&testto=" + server_text + "&testtime=500&doupload=no";
  InParallel(50, 50, [&](int) {
    PageConnection page;
    if (!page.Connect(url) || !page.SendRequest(12, 0, params)) return;
    const auto got = page.Until(
        [](const std::string& m) {
          return StartsWith(m, "%%030100012001020000") || m == "%%010100012001020000";
        },
        60000);
    for (const std::string& m : got) {
      if (StartsWith(m, "%%030100012001020000")) ++ran;
      if (m.find("The test is busy.") != std::string::npos) ++busy;
    }
  });
  EXPECT_EQ(ran.load() + busy.load(), 50);
  EXPECT_GE(ran.load(), 1);

  // Afterwards: every connection gone, the agent answers at once.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (OpenDescriptors(agent.pid()) > fds_before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(OpenDescriptors(agent.pid()), fds_before) << "descriptors leaked";
  EXPECT_LT(FastestVersionRoundTripMs(port), 100.0);
#ifndef ZORVI_SANITIZED
  EXPECT_LT(ResidentKib(agent.pid()) - rss_before, 10 * 1024)
      << "RSS " << rss_before << " KiB before, " << ResidentKib(agent.pid()) << " KiB after";
#else
  (void)rss_before;
#endif
  EXPECT_EQ(agent.Stop(SIGTERM), 0);
  server.Stop();
}

}  // namespace
}  // namespace zorvi::e2e
