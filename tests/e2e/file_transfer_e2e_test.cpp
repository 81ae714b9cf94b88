// Page file transfer and log upload through the agent against the reference test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "host/agent_host.h"
#include "page/page_message.h"
#include "testing/http/http_test_support.h"
#include "tests/e2e/agent_fixture.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

// Turns each "%" followed by two hex digits into that byte and copies every other character, so
// "a%20b" becomes "a b" while "%zz" or a "%" near the end stays as it is.
std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both characters were checked as hex digits, so stoi cannot throw here.
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Each test gets its own file root served by an in-process server, an agent whose log server is
// that same server, and a page that has already chosen that server with request 10.
class FileTransferE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(files_.File("tickets"));
    ASSERT_TRUE(testing::WriteFileBytes(files_.File("a.txt"), "hello world!"));
    ASSERT_TRUE(testing::WriteFileBytes(files_.File("z.bin"), std::string("A\0\xFF", 3)));
    ASSERT_TRUE(testing::WriteFileBytes(files_.File("empty.txt"), ""));
    // 12,000,000 bytes of 'q' (0x71) with byte 1 set to 0x00 and the last byte to 0x01, so the hex
    // data of the first chunk starts with "7100" and the last chunk ends with "7101".
    std::string big(12000000, 'q');
    big[11999999] = '\x01';
    big[1] = '\0';
    ASSERT_TRUE(testing::WriteFileBytes(files_.File("big.bin"), big));
    // Ticket files hold comma-separated fields; only ticket-y has "y" as its third field, and
    // ticket-short has a single field.
    ASSERT_TRUE(testing::WriteFileBytes(files_.File("tickets/ticket-n"), "1234,5,n,x"));
    ASSERT_TRUE(testing::WriteFileBytes(files_.File("tickets/ticket-y"), "1234,5,y"));
    ASSERT_TRUE(testing::WriteFileBytes(files_.File("tickets/ticket-short"), "1234"));
    testserver::ServerSettings s;
    s.port = 0;
    s.quiet = true;
    s.files_dir = files_.path();
    // With port 0 the server picks its own port, which http_port() reports once Start has
    // succeeded.
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_text_ = "127.0.0.1:" + std::to_string(server_->http_port());
    // The variable is set before the agent is created below.
    setenv("ZORVI_LOG_SERVER", server_text_.c_str(), 1);
    agent_ = std::make_unique<RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
    ASSERT_TRUE(page_.SendRequest(10, 0, "*", "dh=" + server_text_));
  }
  // The agent goes first, while the server is still up; server_ is null when SetUp failed before
  // creating it.
  void TearDown() override {
    agent_.reset();
    unsetenv("ZORVI_LOG_SERVER");
    if (server_) server_->Stop();
  }

  // The messages a file request produces, up to the last chunk or its failure message.
  std::vector<std::string> Fetch(const std::string& request, int timeout_ms = 10000) {
    page_.SendRequest(11, 0, "f", request);
    return page_.Until(
        [](const std::string& m) {
          // A message that starts with the failure prefix, or a chunk carrying eof=yes, ends the
          // collection; chunks with eof=no are gathered along the way.
          return m.rfind("%%0101000510", 0) == 0 || m.find("&eof=yes&data=") != std::string::npos;
        },
        timeout_ms);
  }

  testing::TempDir files_;
  std::unique_ptr<testserver::Server> server_;
  std::string server_text_;
  std::unique_ptr<RunningAgent> agent_;
  PageConnection page_;
};

// Both request forms resolve to /plimsek/a.txt; the text file is sent as a string, and the binary
// one as hex, where "4100FF" is 'A', 0x00, 0xFF.
TEST_F(FileTransferE2eTest, TextBinaryAndBothPathForms) {
  for (const char* request : {"a.txt", "plimsek/a.txt"}) {
    auto got = Fetch(request);
    ASSERT_EQ(got.size(), 1u) << request;
    EXPECT_NE(got[0].find("msgtype=filedata&filename=/plimsek/a.txt&format=string&length=12"
                          "&chunkstart=0&chunksize=12&eof=yes&data=hello world!"),
              std::string::npos)
        << got[0];
  }
  auto bin = Fetch("z.bin");
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_NE(bin[0].find("&format=binary&length=3&chunkstart=0&chunksize=3&eof=yes&data=4100FF"),
            std::string::npos);
}

TEST_F(FileTransferE2eTest, LargeBinaryInThreeChunks) {
  const auto start = std::chrono::steady_clock::now();
  // The longer 60 s timeout is for a file that needs three chunks.
  auto got = Fetch("big.bin", 60000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // With 5,000,000-byte chunks, 12,000,000 bytes split into 0 to 5M, 5M to 10M and a final
  // 2,000,000 bytes at 10M marked eof=yes.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("&chunkstart=0&chunksize=5000000&eof=no&data=7100"), std::string::npos);
  EXPECT_NE(got[1].find("&chunkstart=5000000&chunksize=5000000&eof=no&data="), std::string::npos);
  EXPECT_NE(got[2].find("&chunkstart=10000000&chunksize=2000000&eof=yes&data="), std::string::npos);
  EXPECT_EQ(got[2].substr(got[2].size() - 4), "7101");
  // Three chunks leave two 100 ms gaps, so 200 ms is the least the transfer can take.
  EXPECT_GE(ms, 200) << "chunks are spaced by 100 ms";
}

TEST_F(FileTransferE2eTest, FailuresAndSilentAnswers) {
  auto missing = Fetch("files/x.js");
  ASSERT_EQ(missing.size(), 1u);
  // 73 characters are the 20-character prefix plus the 53-character text, so the whole message is
  // compared; only the last path segment, "x.js", is named.
  EXPECT_EQ(missing[0].substr(0, 73),
            "%%010100051001020073x.js failed to resolve (404). Click for further help.");
  // A path leaving the file root is refused before anything is fetched (its failure message
  // is no file data); 403 and an empty body send nothing: the next request's answer is the
  // next message.
  page_.SendRequest(11, 0, "f", "../secret");
  page_.SendRequest(11, 0, "f", "empty.txt");
  // Request 99 always gets the same fixed reply, so it works as a marker: any answer to the two
  // requests before it would arrive ahead of it.
  page_.SendRequest(99, 0);
  std::vector<std::string> after =
      page_.Until([](const std::string& m) { return m == "%%0101000999010200005.46"; }, 5000);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "%%0101000999010200005.46");
  for (const std::string& m : after) EXPECT_EQ(m.find("filedata"), std::string::npos) << m;
}

TEST_F(FileTransferE2eTest, TicketFilesSetTheProxyFlag) {
  struct Case {
    const char* file;
    uint8_t flag;
  } cases[] = {{"tickets/ticket-y", 1}, {"tickets/ticket-n", 0}, {"tickets/ticket-short", 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(Fetch(c.file).size(), 1u) << c.file;
    auto instance = host::CurrentInstanceForTesting();
    ASSERT_NE(instance, nullptr);
    bool found = false;
    // Record ids 0 to 1023 are searched for the record that belongs to the chosen server.
    for (int id = 0; id < 1024 && !found; ++id) {
      auto r = instance->records().Find(id);
      if (r && r->server == server_text_) {
        EXPECT_EQ(r->proxy_flag, c.flag) << c.file;
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(FileTransferE2eTest, MessagesToTheLogServerAreUploaded) {
  page_.SendRequest(10, 0, server_text_, "x=1");  // the log server itself
  page_.SendRequest(99, 0);
  // The marker's reply is the very next message, so nothing else is pending when the file fetch
  // starts.
  ASSERT_EQ(page_.Next(), "%%0101000999010200005.46");
  ASSERT_EQ(Fetch("z.bin").size(), 1u);
  auto logged = server_->store().LogMessages();
  ASSERT_GE(logged.size(), 2u);
  // Stored log messages are percent-encoded, so they are decoded before searching; the first one
  // holds the marker reply after a ">".
  EXPECT_NE(PercentDecoded(logged[0].message).find(">%%0101000999010200005.46"), std::string::npos)
      << logged[0].message;
  // The last logged entry comes from the binary z.bin fetch.
  EXPECT_EQ(PercentDecoded(logged.back().message), "Bin File Sent");
}

// A page's file request reads the chosen server's files and nothing else: a redirect is
// followed within that server and its file root only, and no dot segment leaves the root, so
// nothing of any other host (or of the chosen one outside /plimsek/) ever reaches the page.
TEST(FileRequestRulesE2eTest, RedirectsStayOnTheServerAndDotSegmentsInTheRoot) {
  using engine::testing::HttpAnswer;
  using engine::testing::HttpTestServer;
  using engine::testing::Reply;
  // Every server that answers with SECRET stands for a place the page must never read from, so
  // SECRET reaching the page shows that a rule was broken.
  auto secret = [](const std::string&) { return Reply(HttpAnswer("200 OK", "SECRET")); };
  HttpTestServer other_port(secret);
  // Captured by reference because chosen_answer is built before the chosen server listens; it is
  // set before any request is sent.
  uint16_t port = 0;  // the chosen server's, known once it listens
  auto chosen_answer = [&port, &other_port](const std::string& request) {
    const std::string here = "http://127.0.0.1:" + std::to_string(port);
    // A request in absolute form (after an absolute redirect) names this server.
    std::string line = request.substr(0, request.find(" HTTP/"));
    if (line.rfind("GET " + here, 0) == 0) line = "GET " + line.substr(4 + here.size());
    auto moved = [](const std::string& location) {
      return Reply(HttpAnswer("302 Found", "", "Location: " + location + "\r\n"));
    };
    if (line == "GET /plimsek/same") return moved(here + "/plimsek/target.txt");
    if (line == "GET /plimsek/relative") return moved("/plimsek/target.txt");
    if (line == "GET /plimsek/same-authority")
      return moved("//127.0.0.1:" + std::to_string(port) + "/plimsek/target.txt");
    if (line == "GET /plimsek/other-authority")
      return moved("//127.0.0.2:" + std::to_string(port) + "/plimsek/target.txt");
    if (line == "GET /plimsek/other-host")
      return moved("http://127.0.0.2:" + std::to_string(port) + "/plimsek/target.txt");
    if (line == "GET /plimsek/other-port")
      return moved("http://127.0.0.1:" + std::to_string(other_port.port()) + "/plimsek/target.txt");
    if (line == "GET /plimsek/https")
      return moved("https://127.0.0.1:" + std::to_string(port) + "/plimsek/target.txt");
    if (line == "GET /plimsek/out-of-root") return moved(here + "/secret.txt");
    if (line == "GET /plimsek/dots") return moved(here + "/plimsek/%2e%2e/secret.txt");
    if (line == "GET /plimsek/target.txt") return Reply(HttpAnswer("200 OK", "chosen file"));
    // Any path not listed above, such as one outside /plimsek/, gets SECRET.
    return Reply(HttpAnswer("200 OK", "SECRET"));
  };
  HttpTestServer chosen(chosen_answer);
  port = chosen.port();
  std::unique_ptr<HttpTestServer> other_host;
  try {
    other_host = std::make_unique<HttpTestServer>(secret, "127.0.0.2", port);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no second loopback address to play another host: " << e.what();
  }
  RunningAgent agent;
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  ASSERT_TRUE(page.SendRequest(10, 0, "*", "dh=" + chosen.host_text()));

  struct Case {
    const char* request;
    const char* failure;  // "": the chosen file arrives
  } cases[] = {
      {"same", ""},
      {"relative", ""},
      {"same-authority", ""},
      {"other-authority", "other-authority failed to resolve (302)"},
      {"other-host", "other-host failed to resolve (302)"},
      {"other-port", "other-port failed to resolve (302)"},
      {"https", "https failed to resolve (302)"},
      {"out-of-root", "out-of-root failed to resolve (302)"},
      {"dots", "dots failed to resolve (302)"},
      {"../secret.txt", "secret.txt failed to resolve (400)"},
      {"x/../../secret.txt", "secret.txt failed to resolve (400)"},
      {"%2e%2e/secret.txt", "secret.txt failed to resolve (400)"},
      {"%2E.%2fsecret.txt", "%2E.%2fsecret.txt failed to resolve (400)"},
      {"..\\secret.txt", "..\\secret.txt failed to resolve (400)"},
      {"..%5csecret.txt", "..%5csecret.txt failed to resolve (400)"},
      {"%252e%252e/secret.txt", "secret.txt failed to resolve (400)"},
  };
  // Each case yields exactly one message; going by the expected texts, a failure names only what
  // follows the last literal "/" in the request.
  for (const Case& c : cases) {
    page.SendRequest(11, 0, "f", c.request);
    const std::vector<std::string> got = page.Until(
        [](const std::string& m) {
          return m.rfind("%%0101000510", 0) == 0 || m.find("&eof=yes&data=") != std::string::npos;
        },
        10000);
    ASSERT_EQ(got.size(), 1u) << c.request;
    // An empty failure text means the case must deliver the chosen file.
    if (*c.failure == '\0') {
      EXPECT_NE(got[0].find("&eof=yes&data=chosen file"), std::string::npos) << got[0];
    } else {
      EXPECT_EQ(got[0].find("%%010100051001020"), 0u) << c.request << ": " << got[0];
      EXPECT_NE(got[0].find(c.failure), std::string::npos) << c.request << ": " << got[0];
    }
    EXPECT_EQ(got[0].find("SECRET"), std::string::npos) << c.request;
  }
  // Nothing went to the other servers, and nothing outside the root was asked of the chosen one.
  EXPECT_EQ(other_host->request_count(), 0u);
  EXPECT_EQ(other_port.request_count(), 0u);
  const std::string here = "GET http://127.0.0.1:" + std::to_string(port);
  for (std::string request : chosen.requests()) {
    // Absolute-form requests are rewritten as in the handler, and every path must then lie under
    // /plimsek/ with no ".." and no "%2e" left in it.
    if (request.rfind(here, 0) == 0) request = "GET " + request.substr(here.size());
    EXPECT_EQ(request.rfind("GET /plimsek/", 0), 0u) << request;
    EXPECT_EQ(request.find(".."), std::string::npos) << request;
    EXPECT_EQ(request.find("%2e"), std::string::npos) << request;
  }
}

}  // namespace
}  // namespace zorvi::e2e
