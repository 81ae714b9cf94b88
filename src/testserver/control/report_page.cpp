/*
 * Renders one stored report as a standalone HTML page. A header table shows when and from where
 * the report came, and a second table has one row per '&'-separated item of the raw body. Every
 * key and value passes through Row, which escapes it with HtmlEscape and folds long values behind
 * a details element. HtmlEscape walks the text by UTF-8 sequence, copying multibyte sequences
 * whole and escaping or replacing single bytes.
 */
#include "testserver/control/report_page.h"

#include <ctime>

#include "base/utf8.h"

namespace zorvi::testserver {
namespace {

// Values longer than this are folded away; the console text runs to many kilobytes.
constexpr size_t kFoldedValue = 160;

// Integer division cuts milliseconds to whole seconds, so 1500 shows as 1970-01-01 00:00:01 UTC.
// The 32-byte buffer holds the 23 characters produced for a four-digit year.
std::string UtcText(int64_t ms) {
  const auto seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

void Row(std::string* page, std::string_view key, std::string_view value) {
  *page += "<tr><th>" + HtmlEscape(key) + "</th><td>";
  // The count is of raw bytes before escaping. A 5000-byte console text shows as "5000 bytes" and
  // opens to its full escaped text.
  if (value.size() > kFoldedValue) {
    *page += "<details><summary>" + std::to_string(value.size()) + " bytes</summary><pre>" +
             HtmlEscape(value) + "</pre></details>";
  } else {
    *page += HtmlEscape(value);
  }
  *page += "</td></tr>\n";
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceLength(text, i);
    // A length of 0 turns a single byte into U+FFFD and advances by one, so the next byte is tried
    // as a fresh start.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    const char c = text[i++];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Other control bytes, carriage return among them, are replaced. Line feed and tab are
        // kept so the pre blocks keep their layout.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string ReportPageHtml(const StoredReport& report) {
  // The id is a formatted number, so it goes into the title and heading without escaping.
  const std::string id = std::to_string(report.id);
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>Report " +
      id +
      "</title>\n"
      "<style>body{font:15px/1.4 system-ui,sans-serif;margin:2em;color:#1d2733}"
      "table{border-collapse:collapse}th,td{border-bottom:1px solid #dde3ea;padding:.25em .6em;"
      "text-align:left;vertical-align:top}th{font-weight:600;white-space:nowrap}"
      "td{word-break:break-all}pre{white-space:pre-wrap;margin:0}</style></head><body>\n"
      "<h1>Report " +
      id + "</h1>\n<table>\n";
  Row(&page, "received", UtcText(report.received_ms));
  if (!report.server.empty()) Row(&page, "server", report.server);
  Row(&page, "client", report.client);
  Row(&page, "plugin", report.plugin);
  // A test id of 0 or below shows as an empty cell.
  Row(&page, "test id", report.test_id > 0 ? std::to_string(report.test_id) : "");
  Row(&page, "sid", report.sid);
  page += "</table>\n<h2>Fields</h2>\n<table>\n";
  std::string_view rest = report.body;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty items from "&&" or a trailing '&' are skipped. Values are shown without
    // percent-decoding, so "Jun%2013" appears exactly as written.
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    // The key ends at the first '=', so any later '=' stays in the value. An item with no '='
    // gives the key alone with an empty value.
    Row(&page, item.substr(0, eq),
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
  }
  page += "</table>\n</body></html>\n";
  return page;
}

}  // namespace zorvi::testserver
