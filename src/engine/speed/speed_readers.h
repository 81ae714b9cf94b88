// Readers of what a test server sends after a speed transfer, fed in arbitrary pieces:
//
// - UploadReportReader: the binary upload report of socket mode — a 4-byte big-endian sample
//   count N, then N pairs of 4-byte big-endian (ms index, bytes);
// - HttpUploadReportReader: the same report as text lines over HTTP ("len=N", then N lines
//   "ms,bytes"), followed by the server's statistics as key=value text;
// - StatisticsReader: the statistics text, optionally behind the eight marker bytes 01..08.
//
// Each pair found is handed to a callback; what the readers log is quoted from the protocol.
// Ownership: the readers own their small buffers; callbacks are the caller's.
// Thread safety: one reader belongs to one session thread.
// Failure: bad sizes and malformed lines are logged or skipped; nothing reads past a piece.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/key_value_parser.h"

namespace zorvi::engine {

// (ms index, bytes) of one report sample.
using SampleSink = std::function<void(int32_t ms, int32_t bytes)>;

inline constexpr uint32_t kMaxUploadReportSamples = 1u << 20;

class UploadReportReader {
 public:
  UploadReportReader(int session_index, SampleSink sink)
      : session_index_(session_index), sink_(std::move(sink)) {}

  // Consumes bytes of the report. ms_since_stop goes into the size line. Returns the number of
  // bytes taken (the report's own; bytes after its end are left to the caller).
  size_t Feed(const uint8_t* data, size_t length, uint32_t ms_since_stop);
  // Bytes still expected before the report is complete (at least 1 until it is; 0 after);
  // before the count has arrived, the bytes of the count.
  size_t BytesWanted() const;

  bool complete() const { return complete_; }
  bool rejected() const { return rejected_; }
  bool has_count() const { return have_count_; }
  uint32_t expected() const { return expected_; }
  uint32_t received() const { return received_; }

 private:
  int session_index_;
  SampleSink sink_;
  uint8_t pending_[8] = {};
  size_t pending_len_ = 0;
  bool have_count_ = false;
  uint32_t expected_ = 0;
  uint32_t received_ = 0;
  bool complete_ = false;
  bool rejected_ = false;
};

class StatisticsReader {
 public:
  StatisticsReader(bool marker, std::vector<KeyHandler> handlers)
      : marker_(marker), found_marker_(!marker), parser_(std::move(handlers)) {}

  // True once the statistics ended ("eof=").
  bool Feed(const uint8_t* data, size_t length);
  bool done() const { return parser_.finished(); }
  bool found_marker() const { return found_marker_; }

 private:
  bool marker_;
  bool found_marker_;
  int matched_ = 0;
  KeyValueParser parser_;
};

class HttpUploadReportReader {
 public:
  static constexpr size_t kLineCapacity = 39;

  HttpUploadReportReader(SampleSink sink, std::vector<KeyHandler> statistics)
      : sink_(std::move(sink)), statistics_(std::move(statistics)) {}

  // One body piece.
  void Feed(std::string_view piece);

  bool complete() const { return complete_; }
  // A "len=" that is no number of samples below 2^20: the rest of the body is ignored.
  bool rejected() const { return rejected_; }
  int32_t expected() const { return expected_; }
  int32_t received() const { return received_; }

 private:
  void Line(const std::string& line);

  SampleSink sink_;
  KeyValueParser statistics_;
  std::string line_;
  bool have_len_ = false;
  int32_t expected_ = 0;
  int32_t received_ = 0;
  bool complete_ = false;
  bool rejected_ = false;
};

}  // namespace zorvi::engine
