#include "wsserver/tls_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/socket_startup.h"
#include "testing/loopback.h"
#include "wsserver/tls_context.h"
#include "wsserver/ws_peer_fixture.h"

namespace zorvi::wsserver {
namespace {

using Clock = std::chrono::steady_clock;
using testing::WsPeer;

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SocketLibraryStartup(2, 0);
    ctx_ = InitServerCTX();
    ASSERT_TRUE(ctx_);
    ASSERT_TRUE(LoadCertificates(ctx_.get(), CredentialsFor("/nonexistent").certificate_der,
                                 CredentialsFor("/nonexistent").key_der));
  }

  // Accepts one connection from listener_ as a TLS stream.
  std::unique_ptr<TlsStream> AcceptStream() {
    zorvi::testing::UniqueFd fd = listener_.Accept();
    if (!fd.valid()) return nullptr;
    return TlsStream::Create(ctx_.get(), fd.Release());
  }

  SslCtxPtr ctx_;
  zorvi::testing::LoopbackListener listener_;
};

TEST_F(TlsStreamTest, HandshakeGivesUpAfterItsTimeLimit) {
  zorvi::testing::UniqueFd silent = zorvi::testing::ConnectLoopback(listener_.port());
  auto stream = AcceptStream();
  ASSERT_TRUE(stream);
  const auto start = Clock::now();
  EXPECT_FALSE(stream->Accept(300));
  const auto spent = Clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(250));
  EXPECT_LT(spent, std::chrono::milliseconds(3000));
  EXPECT_EQ(stream->Read(nullptr, 0, 0), -1);  // no handshake, no data
}

TEST_F(TlsStreamTest, CloseEndsAPendingHandshake) {
  zorvi::testing::UniqueFd silent = zorvi::testing::ConnectLoopback(listener_.port());
  auto stream = AcceptStream();
  ASSERT_TRUE(stream);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream->Close();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(stream->Accept(30000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
  closer.join();
}

TEST_F(TlsStreamTest, ReadsDataAlreadyDecryptedAndSeesThePeerClose) {
  std::unique_ptr<WsPeer> client;
  std::thread connector([&] { client = WsPeer::Connect(listener_.port(), true); });
  auto stream = AcceptStream();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Accept(5000));
  connector.join();
  ASSERT_TRUE(client);

  // One write of 12000 bytes is one TLS record; reading it 100 bytes at a time must not wait
  // for the socket, which has nothing more to show.
  std::string sent(12000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client->Send(sent));
  std::string got;
  char buffer[100];
  for (int round = 0; round < 1000 && got.size() < sent.size(); ++round) {
    int n = stream->Read(buffer, sizeof(buffer), 100);
    ASSERT_GE(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, sent);

  // Writes arrive; the peer's close ends the stream instead of reading as "nothing yet".
  ASSERT_EQ(stream->Write("pong", 4, 1000), 4);
  std::string echo;
  ASSERT_TRUE(client->ReadExact(4, &echo));
  EXPECT_EQ(echo, "pong");
  SSL_shutdown(client->ssl());
  client.reset();
  int result = 0;
  for (int round = 0; round < 50 && result == 0; ++round) result = stream->Read(buffer, 100, 100);
  EXPECT_EQ(result, -1);
}

}  // namespace
}  // namespace zorvi::wsserver
