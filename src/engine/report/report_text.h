// Formatting helpers and the process-wide values that every report shares.
//
// AppendFormat appends printf-style text to a string of any length (report pieces are built in
// growing strings, so no field, however long the server's or the page's text, can overrun a
// fixed buffer). AppendUrlEncoded appends UrlEncode's form of a text.
//
// The stored run time is what PostReport last took from GetRunTimeSeconds (reports send it as
// "runtime"); the last test id is the most recent "testid" a report answer carried.
// Thread safety: any thread; the process-wide values are atomics (the last writer wins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/printf_format.h"

namespace zorvi::engine {

void AppendFormat(std::string* out, const char* format, ...) ZORVI_PRINTF_FORMAT(2, 3);
void AppendUrlEncoded(std::string* out, std::string_view text);

uint32_t GetStoredRunTime();
void SetStoredRunTime(uint32_t seconds);

int32_t GetLastReportTestId();
void SetLastReportTestId(int32_t id);

}  // namespace zorvi::engine
