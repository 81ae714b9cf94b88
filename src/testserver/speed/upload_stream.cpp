/*
 * Parses an upload as it arrives with a small state machine. FeedHeader matches the test-length
 * header byte by byte, across pieces. FeedData then counts payload into the timeline, holding back
 * through the StopDetector what may be the stop text until AcceptStop or EndOfInput settles it.
 */
#include "testserver/speed/upload_stream.h"

#include <cstdint>

namespace zorvi::testserver {
namespace {

// Enough for any 32-bit length; more digits are not a length the client can mean.
constexpr int kMaxDigits = 10;

}  // namespace

UploadStream::UploadStream(const Options& options)
    : options_(options),
      state_(options.test_length_header ? State::kHeader : State::kData),
      timeline_(options.max_ms) {}

UploadStream::State UploadStream::Feed(std::string_view piece, int64_t now_ms) {
  if (state_ == State::kHeader) {
    size_t used = FeedHeader(piece);
    // The header may end mid-piece, and the rest of that piece is payload stamped with the same
    // now_ms: "**TESTLENGTH=5000**abc" uses 19 bytes as header and counts 3.
    piece.remove_prefix(used);
  }
  if (state_ == State::kData) FeedData(piece, now_ms);
  return state_;
}

size_t UploadStream::FeedHeader(std::string_view piece) {
  size_t used = 0;
  while (used < piece.size() && state_ == State::kHeader) {
    char c = piece[used++];
    if (prefix_matched_ < kTestLengthPrefix.size()) {
      if (c != kTestLengthPrefix[prefix_matched_++]) state_ = State::kBad;
      continue;
    }
    // Digits are taken only before the first star, so "**TESTLENGTH=12*3" goes bad at the 3.
    if (stars_ == 0 && c >= '0' && c <= '9') {
      if (++digits_ > kMaxDigits) state_ = State::kBad;
      header_value_ = header_value_ * 10 + (c - '0');
      continue;
    }
    if (c != '*' || digits_ == 0) {
      state_ = State::kBad;
    } else if (++stars_ == 2) {
      if (header_value_ > INT32_MAX) {
        state_ = State::kBad;
      } else {
        test_length_ms_ = header_value_;
        state_ = State::kData;
      }
    }
  }
  return used;
}

void UploadStream::FeedData(std::string_view piece, int64_t now_ms) {
  if (piece.empty()) return;
  // With a stop text, only what the detector lets through is counted; bytes it holds back wait for
  // the next piece, EndOfInput or AcceptStop.
  size_t data = options_.stop_text ? detector_.Feed(piece) : piece.size();
  timeline_.Add(now_ms, data);
}

void UploadStream::EndOfInput(int64_t now_ms) {
  if (state_ != State::kData) return;
  timeline_.Add(now_ms, detector_.Release());
}

void UploadStream::AcceptStop() {
  if (!ends_with_stop()) return;
  // The held stop text is dropped, not counted as payload.
  detector_.Release();
  state_ = State::kStopped;
}

}  // namespace zorvi::testserver
