/*
 * Tests the page file transfer end to end through a VarnTestInstance. Each test seeds answers_ by
 * path, sends a type 10 server choice and a type 11 file request on connection 5, joins the worker
 * and compares the messages the router captured. The fetcher set in SetUp serves those answers
 * from memory and records every host plus path it was asked for. A fake clock makes the pauses
 * between chunks measurable without waiting. The last test checks how LogUploadPath encodes log
 * lines.
 */
#include "agent/file_transfer.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/agent_state.h"
#include "agent/agent_test_support.h"
#include "agent/proxy_log.h"
#include "agent/varn_test_instance.h"
#include "engine/serverconfig/server_ticket.h"
#include "testing/fake_clock.h"

namespace zorvi::agent {
namespace {

using V = std::vector<std::string>;

// What the fetcher returns for one path: the status it answers and the body it writes.
struct Answer {
  int status;
  std::string body;
};

class FileTransferTest : public ::testing::Test {
 protected:
  // Agent state and the held ticket are reset first, so each test's step codes and IsTicketHeld
  // start from the same point; the fetcher and the type 11 handler are wired in after that.
  void SetUp() override {
    ResetAgentStateForTesting();
    engine::ResetTicketHeldForTesting();
    SetFileFetcherForTesting(
        [this](const std::string& host, const std::string& path, std::string* body) {
          fetched_.push_back(host + path);
          auto it = answers_.find(path);
          // An unknown path leaves the body untouched and answers 0. FailuresAndSilence expects
          // that case as a 510 with "(0)".
          if (it == answers_.end()) return 0;
          *body = it->second.body;
          return it->second.status;
        });
    instance_.SetFileRequestHandler(StartFileRequest);
  }
  // Clearing the fetcher keeps later tests from reaching a lambda that captures this fixture.
  void TearDown() override { SetFileFetcherForTesting(nullptr); }

  // Sends the server choice (type 10) and then the file request, both on connection 5. Clearing
  // sent_ after the first message leaves only the file answers in the result.
  V Request(const std::string& request, const std::string& server = "srv:8080") {
    sent_.Clear();
    instance_.HandlePageMessage(5, PageRequest("10", 0, server, "x=1"));
    sent_.Clear();
    instance_.HandlePageMessage(5, PageRequest("11", 0, "f", request));
    // The request runs on a worker thread, so all its messages are in sent_ only once the workers
    // are joined.
    instance_.JoinWorkers();
    return sent_.Messages();
  }

  testing::ScopedFakeClock clock_;
  SentMessages sent_;
  VarnTestInstance instance_{sent_.Router()};
  std::map<std::string, Answer> answers_;
  V fetched_;
};

TEST_F(FileTransferTest, PathsAndNames) {
  EXPECT_EQ(FilePathOf("PlimsekServer/ticket/ra"), "/plimsek/PlimsekServer/ticket/ra");
  EXPECT_EQ(FilePathOf("plimsek/PlimsekServer/ticket/ra"), "/plimsek/PlimsekServer/ticket/ra");
  EXPECT_EQ(FilePathOf("/x/plimsek/a/b.js"), "/plimsek/a/b.js");
  EXPECT_EQ(FileNameOf("/plimsek/files/x.js"), "x.js");
  EXPECT_EQ(FileNameOf("noslash"), "noslash");
}

TEST_F(FileTransferTest, SmallTextInOneChunk) {
  answers_["/plimsek/a.txt"] = {200, "hello world!"};
  const std::string field =
      "msgtype=filedata&filename=/plimsek/a.txt&format=string&length=12&chunkstart=0"
      "&chunksize=12&eof=yes&data=";
  // Header: code 200, type 21, field 1 at 020, and field 2 (the data) at 20 plus the field's
  // length, so the data follows right after "data=".
  EXPECT_EQ(Request("a.txt"),
            V{"%%010100020021020" + std::to_string(field.size() + 20) + field + "hello world!"});
  EXPECT_EQ(fetched_, V{"srv:8080/plimsek/a.txt"});
}

TEST_F(FileTransferTest, ZeroByteMakesItBinaryHex) {
  // Bytes 0x41, 0x00 and 0xFF: the 0 alone makes the body binary, sent as two hexadecimal digits
  // per byte ("4100FF"), while length stays the byte count 3.
  answers_["/plimsek/b.bin"] = {200, std::string("A\0\xFF", 3)};
  V sent = Request("plimsek/b.bin");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("&format=binary&length=3&chunkstart=0&chunksize=3&eof=yes&data=4100FF"),
            std::string::npos)
      << sent[0];
  EXPECT_EQ(CurrentCodes(), "0011") << "a path with \"bin\"";
}

TEST_F(FileTransferTest, LargeBinaryInThreeChunks) {
  // 12000000 bytes split at 5000000 give chunks of 5000000, 5000000 and 2000000. The single 0x80
  // at index 7 makes all three chunks hexadecimal.
  std::string body(12000000, 'z');
  body[7] = '\x80';
  answers_["/plimsek/big.dat"] = {200, body};
  const uint64_t slept_before = clock_->slept_ms();
  V sent = Request("big.dat");
  ASSERT_EQ(sent.size(), 3u);
  const char* fields[] = {"&chunkstart=0&chunksize=5000000&eof=no&data=",
                          "&chunkstart=5000000&chunksize=5000000&eof=no&data=",
                          "&chunkstart=10000000&chunksize=2000000&eof=yes&data="};
  const size_t sizes[] = {5000000, 5000000, 2000000};
  for (int i = 0; i < 3; ++i) {
    const size_t at = sent[i].find(fields[i]);
    ASSERT_NE(at, std::string::npos) << i;
    // Hexadecimal doubles each chunk, so the data after "data=" is 2 × chunksize characters.
    EXPECT_EQ(sent[i].size() - at - std::string(fields[i]).size(), 2 * sizes[i]) << i;
  }
  // Seven 'z' bytes (0x7A), then the 0x80 at index 7.
  EXPECT_EQ(sent[0].substr(sent[0].find("&data=") + 6, 16), "7A7A7A7A7A7A7A80");
  // Three chunks have two gaps of kFileChunkPauseMs each.
  EXPECT_EQ(clock_->slept_ms() - slept_before, 200u) << "100 ms between chunks";
}

TEST_F(FileTransferTest, FailuresAndSilence) {
  answers_["/plimsek/files/x.js"] = {404, "not here"};
  answers_["/plimsek/secret"] = {403, "no"};
  answers_["/plimsek/empty"] = {200, ""};
  // Field 1 is 4 + 49 = 53 characters, so field 2 (the help address followed by "404;x.js") starts
  // at 20 + 53 = 073.
  EXPECT_EQ(
      Request("files/x.js"),
      V{std::string("%%010100051001020073x.js failed to resolve (404). Click for further help.") +
        kFileHelpAddress + "404;x.js"});
  // A 403, and a 200 with an empty body, both send nothing.
  EXPECT_EQ(Request("secret"), V{});
  EXPECT_EQ(Request("empty"), V{});
  V none = Request("missing/y.css");  // no answer at all: status 0
  ASSERT_EQ(none.size(), 1u);
  EXPECT_NE(none[0].find("y.css failed to resolve (0)."), std::string::npos);
}

TEST_F(FileTransferTest, TicketMarksTheTicketHeldAndSetsTheProxyFlag) {
  struct Case {
    std::string body;
    uint8_t flag;
  } cases[] = {{"1234,5,n,x", 0}, {"1234,5,y", 1}, {"1234", 0}, {"1,2,,", 1}};
  for (const Case& c : cases) {
    engine::ResetTicketHeldForTesting();
    instance_.records().Get(5);
    // The flag starts at the opposite value, so each case shows the answer writing it rather than
    // keeping it.
    instance_.records().SetProxyFlag(5, c.flag == 0 ? 1 : 0);
    answers_["/plimsek/PlimsekServer/ticket/ra"] = {200, c.body};
    EXPECT_EQ(Request("PlimsekServer/ticket/ra").size(), 1u);
    EXPECT_TRUE(engine::IsTicketHeld());
    EXPECT_EQ(instance_.records().Find(5)->proxy_flag, c.flag) << c.body;
  }
}

TEST_F(FileTransferTest, ConfigurationRequestSetsItsStepCode) {
  answers_["/plimsek/PlimsekServer/pkz"] = {200, "pkz.version=1.0\n"};
  Request("PlimsekServer/pkz");
  EXPECT_EQ(CurrentCodes(), "0012");
}

TEST_F(FileTransferTest, PathTooLongForTheHeaderIsRefused) {
  const std::string name(1000, 'p');
  answers_["/plimsek/" + name] = {200, "data"};
  V sent = Request(name);
  ASSERT_EQ(sent.size(), 1u);
  // A 510 whose field 2 starts at 081: the failure message goes out instead of chunks whose data
  // offset would need more than three digits.
  EXPECT_EQ(sent[0].substr(0, 20), "%%010100051001020081");
}

// The failure message keeps its 20-character header whatever the name: a name of 940
// characters would otherwise push the offset of field 2 to four digits.
TEST_F(FileTransferTest, FailureForALongNameKeepsAThreeDigitOffset) {
  // Lengths around kFileNameShown and beyond. With the cap, field 1 is at most 200 + 49 = 249
  // characters, so field 2 starts at 269 at most.
  for (size_t length : {10u, 199u, 200u, 201u, 940u, 5000u}) {
    const std::string name(length, 'n');
    answers_["/plimsek/" + name] = {404, ""};
    V sent = Request(name);
    ASSERT_EQ(sent.size(), 1u) << length;
    // Parsing the message back proves its three-digit offsets point at the fields.
    const std::optional<PageHeader> header = ParsePageHeader(sent[0], nullptr);
    ASSERT_TRUE(header.has_value()) << length << ": " << sent[0].substr(0, 24);
    EXPECT_EQ(header->code, 510);
    const std::string shown = name.substr(0, std::min<size_t>(length, kFileNameShown));
    EXPECT_EQ(header->field1, shown + " failed to resolve (404). Click for further help.");
  }
}

TEST(LogUploadTest, PathsAreEncodedAndFileDataIsReplaced) {
  // '=' becomes %3D and each '%' becomes %25, while '>' passes unchanged.
  EXPECT_EQ(LogUploadPath("Skt=4>%%0101000999010200005.46"),
            "/plimsek/zorvilog?Skt%3D4>%25%250101000999010200005.46");
  // A file data message is logged as "Bin File Sent" in place of its content.
  EXPECT_EQ(LogUploadPath("Skt=4>%%010100020021020099msgtype=filedata&filename=/plimsek/a.bin"),
            "/plimsek/zorvilog?Bin%20File%20Sent");
  // Space, CR and LF are encoded too.
  EXPECT_EQ(LogUploadPath("two words\r\n"), "/plimsek/zorvilog?two%20words%0D%0A");
}

}  // namespace
}  // namespace zorvi::agent
