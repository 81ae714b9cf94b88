/*
 * Checks the HTML side of stored reports. HtmlEscape runs against a table of inputs and expected
 * outputs. ReportPageHtml runs on one hand-built StoredReport, and the test looks for fragments of
 * the page rather than comparing it whole.
 */
#include "testserver/control/report_page.h"

#include <gtest/gtest.h>

namespace zorvi::testserver {
namespace {

TEST(HtmlEscape, MarkupQuotesControlsAndBrokenUtf8) {
  // Each invalid or control byte becomes the same three-byte sequence. A two-byte overlong form
  // therefore yields it twice and a three-byte surrogate form three times, while newline and tab
  // pass unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain 50% & more", "plain 50% &amp; more"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a\"b'c", "a&quot;b&#39;c"},
      {"line\nnext\ttab", "line\nnext\ttab"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Streaming c.in names the failing input, since the cases have no names of their own.
  for (const Case& c : cases) EXPECT_EQ(HtmlEscape(c.in), c.out) << c.in;
}

TEST(ReportPageHtml, FieldsInOrderEscapedAndLongValuesFolded) {
  StoredReport r;
  r.id = 17;
  r.received_ms = 1765584000000;  // 2025-12-13 00:00:00 UTC
  r.client = "127.0.0.1";
  r.plugin = "speed";
  r.test_id = 4;
  r.body = "plugin=speed&speed.down=912345&name=<b>x</b>&&flag&console=" + std::string(400, 'c');
  const std::string page = ReportPageHtml(r);
  EXPECT_NE(page.find("<title>Report 17</title>"), std::string::npos);
  EXPECT_NE(page.find("2025-12-13 00:00:00 UTC"), std::string::npos);
  const size_t down = page.find("<th>speed.down</th><td>912345</td>");
  const size_t name = page.find("<th>name</th><td>&lt;b&gt;x&lt;/b&gt;</td>");
  ASSERT_NE(down, std::string::npos);
  ASSERT_NE(name, std::string::npos);
  // The body lists speed.down before name, so the table must show them in that order.
  EXPECT_LT(down, name);
  // flag has no '=', yet it still gets a row, with an empty cell.
  EXPECT_NE(page.find("<th>flag</th><td></td>"), std::string::npos);
  // The 400-byte console value is folded under a summary that gives its length.
  EXPECT_NE(page.find("<summary>400 bytes</summary><pre>" + std::string(400, 'c')),
            std::string::npos);
  // Every angle bracket from the body was escaped, so no raw bold tag appears anywhere on the
  // page.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::testserver
