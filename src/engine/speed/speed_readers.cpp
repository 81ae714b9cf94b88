#include "engine/speed/speed_readers.h"

#include <cstdio>
#include <cstring>

#include "base/decimal.h"
#include "engine/engine_log.h"

namespace zorvi::engine {
namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr uint8_t kMarker[8] = {1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

size_t UploadReportReader::BytesWanted() const {
  if (complete_ || rejected_) return 0;
  if (!have_count_) return 4 - pending_len_;
  return (static_cast<size_t>(expected_ - received_)) * 8 - pending_len_;
}

size_t UploadReportReader::Feed(const uint8_t* data, size_t length, uint32_t ms_since_stop) {
  size_t used = 0;
  while (used < length && !complete_ && !rejected_) {
    const size_t record = have_count_ ? 8 : 4;
    const size_t take = std::min(record - pending_len_, length - used);
    std::memcpy(pending_ + pending_len_, data + used, take);
    pending_len_ += take;
    used += take;
    if (pending_len_ < record) break;
    pending_len_ = 0;
    if (!have_count_) {
      have_count_ = true;
      expected_ = BigEndian32(pending_);
      if (expected_ >= kMaxUploadReportSamples) {
        LogWrite("Upload report rejected - bad size\n");
        rejected_ = true;
        break;
      }
      LogPrintf("Session %d: Processing Upload report, size %d at %ums\n", session_index_,
                static_cast<int>(expected_), ms_since_stop);
    } else {
      if (sink_) {
        sink_(static_cast<int32_t>(BigEndian32(pending_)),
              static_cast<int32_t>(BigEndian32(pending_ + 4)));
      }
      ++received_;
    }
    if (have_count_ && received_ == expected_) {
      complete_ = true;
      LogPrintf("Upload report complete [%d samples]\n", static_cast<int>(received_));
    }
  }
  return used;
}

bool StatisticsReader::Feed(const uint8_t* data, size_t length) {
  if (parser_.finished()) return true;
  size_t i = 0;
  if (!found_marker_) {
    for (; i < length; ++i) {
      if (matched_ == 0) {
        // Outside a partial match only the marker's first byte matters, and the filler in
        // front of it (megabytes on a slow path) never holds that byte.
        const void* first = std::memchr(data + i, kMarker[0], length - i);
        if (first == nullptr) {
          i = length;
          break;
        }
        i = static_cast<size_t>(static_cast<const uint8_t*>(first) - data);
      }
      // The marker's first byte also restarts a partial match.
      if (data[i] == kMarker[matched_]) {
        ++matched_;
      } else {
        matched_ = data[i] == kMarker[0] ? 1 : 0;
      }
      if (matched_ == 8) {
        found_marker_ = true;
        LogWrite("Found ACM metrics\n");
        ++i;
        break;
      }
    }
    if (!found_marker_) return false;
  }
  if (i < length) {
    parser_.Feed(reinterpret_cast<const char*>(data + i), length - i);
  }
  return parser_.finished();
}

void HttpUploadReportReader::Line(const std::string& line) {
  if (!have_len_) {
    if (line.rfind("len=", 0) == 0) {
      have_len_ = true;
      // The same bound as the binary report's count: a length that is no number, or one that
      // large, is no report.
      const std::optional<int32_t> n = ParseDecimalIn<int32_t>(
          std::string_view(line).substr(4), 0, static_cast<int32_t>(kMaxUploadReportSamples - 1));
      if (!n) {
        LogWrite("Upload report rejected - bad size\n");
        rejected_ = true;
        return;
      }
      expected_ = *n;
      if (expected_ == 0) {
        complete_ = true;
        LogPrintf("Upload report complete [%d samples]\n", 0);
      }
    }
    return;
  }
  // "<ms>,<bytes>"; a line that is not two numbers is counted but carries nothing.
  const std::optional<DecimalPrefix> ms = ReadDecimal(line, INT32_MIN, INT32_MAX);
  if (ms && ms->length < line.size() && line[ms->length] == ',') {
    const std::optional<int32_t> bytes =
        ParseDecimal<int32_t>(std::string_view(line).substr(ms->length + 1));
    if (bytes && sink_) sink_(static_cast<int32_t>(ms->value), *bytes);
  }
  if (++received_ >= expected_) {
    complete_ = true;
    LogPrintf("Upload report complete [%d samples]\n", static_cast<int>(received_));
  }
}

void HttpUploadReportReader::Feed(std::string_view piece) {
  if (rejected_) return;
  // Until the length line has been seen, every piece starts a fresh line.
  if (!have_len_) line_.clear();
  size_t i = 0;
  for (; i < piece.size() && !complete_ && !rejected_; ++i) {
    const char c = piece[i];
    if (c == '\r' || c == '\n') {
      if (!line_.empty()) Line(line_);
      line_.clear();
      continue;
    }
    if (line_.size() == kLineCapacity) {
      // A 40th character empties the buffer: what the line had is lost.
      line_.clear();
      continue;
    }
    line_.push_back(c);
  }
  if (complete_ && i < piece.size()) statistics_.Feed(piece.substr(i));
}

}  // namespace zorvi::engine
