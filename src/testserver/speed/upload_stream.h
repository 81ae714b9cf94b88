// What an uploading speed-test client sends, read as it arrives: in socket mode first
// "**TESTLENGTH=<ms>**", then the payload, then "**STOP**"; in HTTP mode the request body, which
// is payload only. The payload is counted per millisecond (ByteTimeline); neither the header nor
// the stop text counts.
//
// The stream does not decide alone that the client stopped: a piece that ends with the stop text
// leaves it held back (ends_with_stop), and the caller, which can see whether more bytes are
// already queued on the socket, then calls AcceptStop or goes on reading (the next piece gives
// the held bytes back as payload).
//
// Thread safety: one stream belongs to one connection. Failure: a header that is not
// "**TESTLENGTH=" + 1 to 10 digits (at most 2147483647) + "**" puts the stream in kBad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testserver/speed/byte_timeline.h"
#include "testserver/speed/stop_detector.h"

namespace zorvi::testserver {

inline constexpr std::string_view kTestLengthPrefix = "**TESTLENGTH=";

class UploadStream {
 public:
  enum class State { kHeader, kData, kStopped, kBad };

  struct Options {
    bool test_length_header = false;  // socket mode: the stream starts with the test length
    bool stop_text = false;           // socket mode: the stream ends with the stop text
    size_t max_ms = 0;                // milliseconds the timeline keeps one by one
  };

  explicit UploadStream(const Options& options);

  // A piece that arrived at now_ms (steady milliseconds). Returns the state after it.
  State Feed(std::string_view piece, int64_t now_ms);
  // The input ended without a stop text: whatever was held back is payload.
  void EndOfInput(int64_t now_ms);
  // True when everything so far ends with the stop text.
  bool ends_with_stop() const { return state_ == State::kData && detector_.holds_stop(); }
  // The held-back stop text was the client's: the transfer is over.
  void AcceptStop();

  State state() const { return state_; }
  // The header's value in ms; -1 before a header was read (and always in HTTP mode).
  int64_t test_length_ms() const { return test_length_ms_; }
  const ByteTimeline& timeline() const { return timeline_; }

 private:
  size_t FeedHeader(std::string_view piece);
  void FeedData(std::string_view piece, int64_t now_ms);

  Options options_;
  State state_;
  size_t prefix_matched_ = 0;
  int digits_ = 0;
  int stars_ = 0;
  int64_t header_value_ = 0;
  int64_t test_length_ms_ = -1;
  StopDetector detector_;
  ByteTimeline timeline_;
};

}  // namespace zorvi::testserver
