#include "engine/report/console_section.h"

#include <ctime>
#include <optional>
#include <utility>

#include "base/thread_annotations.h"
#include "engine/address.h"
#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/engine_version.h"
#include "engine/net/socket.h"
#include "engine/report/report_text.h"
#include "platform/calendar.h"
#include "platform/system_info.h"

namespace zorvi::engine {
namespace {

std::string LocalTimeText() {
  const std::tm local = platform::LocalCalendarTime(std::time(nullptr));
  char text[64];
  size_t n = std::strftime(text, sizeof(text), "%b %d %Y %H:%M:%S", &local);
  return std::string(text, n);
}

Mutex g_environment_mutex;
ReportEnvironment g_environment GUARDED_BY(g_environment_mutex);

ReportEnvironment CurrentEnvironment() {
  MutexLock lock(&g_environment_mutex);
  return g_environment;
}

}  // namespace

std::string OperatingSystemText() {
  const std::optional<platform::SystemName> name = platform::OperatingSystemName();
  if (!name) return "Linux";
  std::string release = name->release;
  size_t end = release.find_first_not_of("0123456789.");
  if (end != std::string::npos) release.resize(end);
  while (!release.empty() && release.back() == '.') release.pop_back();
  return release.empty() ? name->name : name->name + " " + release;
}

ScopedReportEnvironment::ScopedReportEnvironment(ReportEnvironment environment) {
  MutexLock lock(&g_environment_mutex);
  previous_ = std::exchange(g_environment, std::move(environment));
}

ScopedReportEnvironment::~ScopedReportEnvironment() {
  MutexLock lock(&g_environment_mutex);
  g_environment = std::move(previous_);
}

std::string ConsoleText() {
  const ReportEnvironment env = CurrentEnvironment();
  std::string text = env.local_time ? env.local_time() : LocalTimeText();
  text += "\n\n";
  AppendFormat(&text, "Serial number   : %s\n", GetSerialNumber().c_str());
  AppendFormat(&text, "Firmware version: %s (%s)\n", GetEngineVersionText().c_str(),
               kEngineBuildDate);
  // The system this agent really runs on, so that reports from different hosts can be told apart.
  AppendFormat(&text, "Operating System: %s\n",
               (env.operating_system ? env.operating_system() : OperatingSystemText()).c_str());
  AppendFormat(&text, "Local IP address: %s\n", IpToText(GetLocalAddress()).c_str());
  return text;
}

int ConsoleSection(int index, std::string* out, void* /*user*/) {
  if (index != 0) return -1;
  const size_t before = out->size();
  *out += "&detail.console=";
  AppendUrlEncoded(out, ConsoleText());
  return static_cast<int>(out->size() - before);
}

int EngineLogSection(int index, std::string* out, void* /*user*/) {
  if (index < 0) return -1;
  char piece[kEngineLogPieceBytes];
  const size_t n =
      LogReadReportText(static_cast<size_t>(index) * kEngineLogPieceBytes, piece, sizeof(piece));
  if (n == 0) return -1;
  const size_t before = out->size();
  AppendUrlEncoded(out, std::string_view(piece, n));
  return static_cast<int>(out->size() - before);
}

namespace {

// The engine log's report text, whole.
std::string ReportLogText() {
  std::string text;
  char piece[4096];
  for (size_t n; (n = LogReadReportText(text.size(), piece, sizeof(piece))) != 0;) {
    text.append(piece, n);
  }
  return text;
}

struct ConsoleTexts {
  std::string console;
  std::string log;
};

}  // namespace

int WriteConsoleSections(platform::Stream* stream, void* user) {
  // A content callback measures the body, then the connection is made and it sends the body.
  // In between the connection may change the local address, the clock may pass a second, and
  // other threads may write to the engine log (a log break can even cut the report's text, or
  // a reader of the log text move its end). So the sending walk sends the very texts that were
  // measured: the body must match its Content-Length.
  thread_local std::optional<ConsoleTexts> measured;
  ConsoleTexts texts;
  if (stream == nullptr) {
    texts = {ConsoleText(), ReportLogText()};
    measured = texts;
  } else if (measured) {
    texts = std::move(*measured);
    measured.reset();
  } else {
    texts = {ConsoleText(), ReportLogText()};
  }
  const ReportSectionFn console = [&texts](int index, std::string* out, void*) {
    if (index != 0) return -1;
    const size_t before = out->size();
    *out += "&detail.console=";
    AppendUrlEncoded(out, texts.console);
    return static_cast<int>(out->size() - before);
  };
  // The log text continues the console value, 20 bytes a piece, each piece URL-encoded.
  const ReportSectionFn log = [&texts](int index, std::string* out, void*) {
    const size_t at = static_cast<size_t>(index) * kEngineLogPieceBytes;
    if (index < 0 || at >= texts.log.size()) return -1;
    const size_t before = out->size();
    AppendUrlEncoded(out, std::string_view(texts.log).substr(at, kEngineLogPieceBytes));
    return static_cast<int>(out->size() - before);
  };
  return ReportSection(stream, console, user) + ReportSection(stream, log, user);
}

}  // namespace zorvi::engine
