// The console and engine-log sections that end every report.
//
// The console section is one piece: "&detail.console=" and the URL-encoded text of the local
// date and time ("%b %d %Y %H:%M:%S\n\n"), "Serial number   : %s\n", "Firmware version: %s (%s)\n"
// (the engine's short version text and build date), "Operating System: %s\n" (the system the
// agent runs on, from uname, e.g. "Linux 6.1.0") and "Local IP address: %s\n" (the local
// address of the last TCP connection). The engine-log section continues that value with the
// engine log's report text, 20 bytes a piece, each piece URL-encoded.
//
// Thread safety: any thread. The environment override is for tests and is set while no report
// is being built.
#pragma once

#include <functional>
#include <string>

#include "engine/report/report_section.h"
#include "platform/stream.h"

namespace zorvi::engine {

inline constexpr int kEngineLogPieceBytes = 20;

// The console text before encoding.
std::string ConsoleText();
// Section functions (user unused).
int ConsoleSection(int index, std::string* out, void* user);
int EngineLogSection(int index, std::string* out, void* user);

// The console section followed by the engine-log section; their total bytes. A sending walk
// (stream not null) on the thread that just measured (stream null) repeats the console and log
// texts that were measured, so that the body matches the length announced for it.
int WriteConsoleSections(platform::Stream* stream, void* user);

// "sysname release" with the release cut to its leading version numbers ("Linux 6.1.0").
std::string OperatingSystemText();

// What the console section reads from its surroundings; tests replace it for golden bodies.
struct ReportEnvironment {
  std::function<std::string()> local_time;        // "%b %d %Y %H:%M:%S"
  std::function<std::string()> operating_system;  // OperatingSystemText()
};

class ScopedReportEnvironment {
 public:
  explicit ScopedReportEnvironment(ReportEnvironment environment);
  ~ScopedReportEnvironment();
  ScopedReportEnvironment(const ScopedReportEnvironment&) = delete;
  ScopedReportEnvironment& operator=(const ScopedReportEnvironment&) = delete;

 private:
  ReportEnvironment previous_;
};

}  // namespace zorvi::engine
