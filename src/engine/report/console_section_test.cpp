/*
 * Tests the console and engine-log sections of report bodies. It checks a golden URL-encoded
 * console piece under a fixed clock text and system text, and checks the operating-system text
 * against uname. It also checks the 20-byte split of the engine log, and that a send after a
 * measurement repeats the measured bytes even when the clock text or the log changes between the
 * two walks. Each test starts from fresh report state, with the local address set to loopback by
 * the fixture.
 */
#include "engine/report/console_section.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/net/socket.h"
#include "testing/loopback.h"
#include "testing/report_test_util.h"

namespace zorvi::engine {
namespace {

class ConsoleSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FreshReportState();
    // A connection on loopback makes the local address 127.0.0.1.
    zorvi::testing::LoopbackListener listener;
    // Only the local address this connect leaves behind matters later, as the Local IP line of the
    // golden.
    ASSERT_NE(TcpConnectDefault("127.0.0.1", listener.port()), nullptr);
    ASSERT_EQ(GetLocalAddress(), 0x7F000001u);
  }
};

TEST_F(ConsoleSectionTest, GoldenConsolePiece) {
  ScopedReportEnvironment env({[] { return std::string("Jan 02 2026 03:04:05"); },
                               [] { return std::string("Linux 6.1.0"); }});
  const std::string serial = GetSerialNumber();
  // The serial comes from the machine, so the golden splices it in raw; any character outside
  // letters and digits would be percent-encoded and the splice would no longer match.
  ASSERT_EQ(
      serial.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos)
      << "the golden below assumes a serial number that needs no encoding";
  std::string out;
  // Index 0 is the whole console text as one piece; the return must equal the bytes appended, here
  // all of out since it starts empty.
  const int n = ConsoleSection(0, &out, nullptr);
  EXPECT_EQ(n, static_cast<int>(out.size()));
  EXPECT_EQ(out,
            "&detail.console=Jan%2002%202026%2003%3A04%3A05%0A%0A"
            "Serial%20number%20%20%20%3A%20" +
                serial +
                "%0A"
                "Firmware%20version%3A%20V3.0.0.36%20%28Jun%2013%202019%29%0A"
                "Operating%20System%3A%20Linux%206.1.0%0A"
                "Local%20IP%20address%3A%20127.0.0.1%0A");
  // There is one piece only: index 1 already returns -1, the end signal the section walkers stop
  // on.
  EXPECT_EQ(ConsoleSection(1, &out, nullptr), -1);
}

TEST_F(ConsoleSectionTest, OperatingSystemIsTheOneWeRunOn) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  const std::string text = OperatingSystemText();
  // This runs against the real system: with sysname "Linux" the text must start with "Linux ".
  EXPECT_EQ(text.rfind(std::string(name.sysname) + " ", 0), 0u) << text;
  const std::string version = text.substr(std::string(name.sysname).size() + 1);
  EXPECT_FALSE(version.empty());
  // The version part need only be a non-empty prefix of the kernel release, so a text shorter than
  // the full release string still passes.
  EXPECT_EQ(std::string(name.release).rfind(version, 0), 0u) << text << " vs " << name.release;
  EXPECT_EQ(text.find("Windows"), std::string::npos);
  // The console text carries the same value in plain form, before any URL encoding.
  EXPECT_NE(ConsoleText().find("Operating System: " + text + "\n"), std::string::npos);
}

TEST_F(ConsoleSectionTest, EngineLogGoesIn20BytePiecesEachUrlEncoded) {
  const std::string text = "Result Code = 200\nTime: 5ms & 10% loss!\ndone.";
  // 45 bytes split as 20 + 20 + 5, so the last piece is short.
  ASSERT_EQ(text.size(), 45u);
  ASSERT_EQ(LogInit(4096), 0);
  LogWrite(text);
  // Fixes the end of the log text the section sends; anything written later is not part of it.
  LogMarkReportEnd();
  std::vector<std::string> pieces;
  for (int i = 0;; ++i) {
    std::string out;
    int n = EngineLogSection(i, &out, nullptr);
    if (n < 0) break;
    EXPECT_EQ(n, static_cast<int>(out.size()));
    pieces.push_back(out);
  }
  // "Result Code = 200\nTi" is the first 20 raw bytes and "me: 5ms & 10% loss!\n" the next 20;
  // pieces grow only when encoded, so the cut is made on raw bytes.
  EXPECT_EQ(pieces, (std::vector<std::string>{"Result%20Code%20%3D%20200%0ATi",
                                              "me%3A%205ms%20%26%2010%25%20loss%21%0A", "done."}));
}

TEST_F(ConsoleSectionTest, SendingRepeatsTheMeasuredConsoleText) {
  int calls = 0;
  // A clock text whose length changes between the two walks, as an address might.
  ScopedReportEnvironment env({[&calls] { return std::string(++calls == 1 ? "A" : "BBBB"); },
                               [] { return std::string("Linux 6.1.0"); }});
  ASSERT_EQ(LogInit(4096), 0);
  LogWrite("log text");
  LogMarkReportEnd();
  // A null stream is the measuring walk: it returns the length without writing, and this first
  // read of the clock gives "A".
  const int measured = WriteConsoleSections(nullptr, nullptr);
  testing::RecordingStream stream;
  // The sending walk returns the measured count, writes exactly that many bytes and begins with
  // "A", so the clock, which would now give "BBBB", is not read again.
  EXPECT_EQ(WriteConsoleSections(&stream, nullptr), measured);
  EXPECT_EQ(static_cast<int>(stream.bytes.size()), measured);
  EXPECT_EQ(stream.bytes.rfind("&detail.console=A%0A%0ASerial", 0), 0u) << stream.bytes;
  // "log%20text" is the last 10 bytes, so the engine-log section follows the console one.
  EXPECT_EQ(stream.bytes.substr(stream.bytes.size() - 10), "log%20text");
  // A send without a measurement takes the text afresh.
  testing::RecordingStream again;
  WriteConsoleSections(&again, nullptr);
  EXPECT_EQ(again.bytes.rfind("&detail.console=BBBB%0A", 0), 0u);
}

// The engine log goes on between the two walks: another thread writes to it and reads its text
// (which moves the end of the report's text), and the buffer fills and breaks. The body sent is
// still the one measured.
TEST_F(ConsoleSectionTest, SendingRepeatsTheMeasuredLogText) {
  ScopedReportEnvironment env(
      {[] { return std::string("Jan 02 2026 03:04:05"); }, [] { return std::string("Linux"); }});
  ASSERT_EQ(LogInit(4096), 0);
  LogWrite("measured log text\n");
  LogMarkReportEnd();
  const int measured = WriteConsoleSections(nullptr, nullptr);
  std::string text;
  LogWrite("written after the measurement\n");
  ASSERT_EQ(LogGetText(&text), 0);
  // 200 lines of 42 bytes, 8400 in all, overrun the 4096-byte log set up above.
  for (int i = 0; i < 200; ++i) LogWrite("a line that fills the log until it breaks\n");
  testing::RecordingStream stream;
  EXPECT_EQ(WriteConsoleSections(&stream, nullptr), measured);
  EXPECT_EQ(static_cast<int>(stream.bytes.size()), measured);
  // These 24 bytes are the encoded "measured log text\n"; nothing written after the measurement
  // reaches the body.
  EXPECT_EQ(stream.bytes.substr(stream.bytes.size() - 24), "measured%20log%20text%0A");
}

}  // namespace
}  // namespace zorvi::engine
