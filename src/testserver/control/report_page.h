// The page a person sees for one stored report (/inspect/report?id=N): when and from where it
// came, and its fields as a table in the order the agent wrote them.
//
// Every text of the report came from the network, so every one is written escaped; bytes that
// are not UTF-8 are shown as U+FFFD. Thread safety: pure, any thread. Failure: none (any body
// gives a page).
#pragma once

#include <string>
#include <string_view>

#include "testserver/store/report_store.h"

namespace zorvi::testserver {

std::string ReportPageHtml(const StoredReport& report);

// The text made safe inside HTML elements and quoted attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace zorvi::testserver
