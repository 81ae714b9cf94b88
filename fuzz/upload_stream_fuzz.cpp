// The test server's upload stream reader (UploadStream with its StopDetector) fed in pieces,
// as the raw upload port reads a client: "**TESTLENGTH=<ms>**", payload, "**STOP**".
// Input layout: byte 0 % 4 = number of cut bytes that follow, each one the length of the next
// piece; the remaining bytes are the last piece. Piece i arrives at millisecond i.
//
// Invariants: the same bytes whole or in pieces give the same state, test length and payload
// total; the payload total is the input less the header and (when accepted) the stop text; the
// timeline's milliseconds add up to the total; a test length fits 32 bits.
#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

#include "cut_input.h"
#include "fuzz_check.h"
#include "testserver/speed/upload_stream.h"

using zorvi::testserver::kStopText;
using zorvi::testserver::kTestLengthPrefix;
using zorvi::testserver::UploadStream;

namespace {

struct Outcome {
  UploadStream::State state;
  int64_t test_length;
  uint64_t total;
};

Outcome Run(const std::vector<std::string_view>& pieces) {
  UploadStream stream({true, true, 1000});
  int64_t ms = 0;
  for (std::string_view piece : pieces) {
    if (stream.Feed(piece, ms++) == UploadStream::State::kBad) break;
  }
  // Nothing follows the last piece: a stop text at its end is the client's.
  if (stream.ends_with_stop()) {
    stream.AcceptStop();
  } else {
    stream.EndOfInput(ms);
  }
  const auto& per_ms = stream.timeline().per_ms();
  uint64_t sum = std::accumulate(per_ms.begin(), per_ms.end(), uint64_t{0});
  FUZZ_CHECK(sum == stream.timeline().total());
  FUZZ_CHECK(stream.timeline().busy_ms() <= per_ms.size());
  return Outcome{stream.state(), stream.test_length_ms(), stream.timeline().total()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CutInput input(data, size, 4);
  if (!input.ok()) return 0;
  const std::string_view text = input.text();

  Outcome whole = Run({text});
  Outcome split = Run(input.pieces());

  FUZZ_CHECK(whole.state == split.state);
  FUZZ_CHECK(whole.test_length == split.test_length);
  FUZZ_CHECK(whole.total == split.total);
  FUZZ_CHECK(whole.state != UploadStream::State::kHeader || whole.total == 0);
  FUZZ_CHECK(whole.test_length <= INT32_MAX);
  if (whole.state == UploadStream::State::kData || whole.state == UploadStream::State::kStopped) {
    FUZZ_CHECK(whole.test_length >= 0);
    size_t digits = 0;
    while (kTestLengthPrefix.size() + digits < text.size() &&
           text[kTestLengthPrefix.size() + digits] >= '0' &&
           text[kTestLengthPrefix.size() + digits] <= '9') {
      ++digits;
    }
    size_t header = kTestLengthPrefix.size() + digits + 2;
    size_t stop = whole.state == UploadStream::State::kStopped ? kStopText.size() : 0;
    FUZZ_CHECK(text.size() >= header + stop);
    FUZZ_CHECK(whole.total == text.size() - header - stop);
    if (stop != 0) FUZZ_CHECK(text.substr(text.size() - stop) == kStopText);
  }
  return 0;
}
