// KeyValueParser fed in pieces. Input layout: byte 0 % 4 = number of cut bytes that follow,
// each one the length of the next piece (0 gives an empty piece); the remaining text is the
// last piece.
//
// Invariants: every value reaching a handler is 1..59 characters without '&', ',' or '=';
// once Feed returned 1 it keeps returning 1 and no handler runs any more; the same text fed
// whole, in pieces, or again after Reset() gives the same handler calls.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cut_input.h"
#include "engine/key_value_parser.h"
#include "fuzz_check.h"

using zorvi::engine::KeyHandler;
using zorvi::engine::KeyValueParser;

namespace {

using Calls = std::vector<std::pair<int, std::string>>;

// The 29-character key sits exactly at the key limit; "MSS" checks the case-insensitive lookup.
constexpr const char* kKeys[] = {"rtt", "MSS", "list", "abcdefghijklmnopqrstuvwxyzabc"};
static_assert(std::char_traits<char>::length(kKeys[3]) == KeyValueParser::kMaxKey);

std::vector<KeyHandler> MakeHandlers(Calls* calls, const bool* finished) {
  std::vector<KeyHandler> handlers;
  for (int i = 0; i < 4; ++i) {
    handlers.push_back({kKeys[i], [calls, finished, i](std::string_view value) {
                          FUZZ_CHECK(!*finished);
                          FUZZ_CHECK(!value.empty());
                          FUZZ_CHECK(value.size() <= KeyValueParser::kMaxValue);
                          FUZZ_CHECK(value.find_first_of("&,=") == std::string_view::npos);
                          calls->emplace_back(i, std::string(value));
                        }});
  }
  return handlers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CutInput input(data, size, 4);
  if (!input.ok()) return 0;
  const std::string_view text = input.text();

  // The whole text at once, then again after Reset().
  Calls whole;
  const bool never_finished = false;
  KeyValueParser parser(MakeHandlers(&whole, &never_finished));
  int whole_result = parser.Feed(text);
  FUZZ_CHECK(whole_result == 0 || whole_result == 1);
  FUZZ_CHECK(parser.finished() == (whole_result == 1));

  const Calls first = whole;
  whole.clear();
  parser.Reset();
  FUZZ_CHECK(!parser.finished());
  FUZZ_CHECK(parser.Feed(text) == whole_result);
  FUZZ_CHECK(whole == first);

  // The same text in pieces; a trailing piece checks that the end state sticks.
  Calls pieces;
  bool pieces_finished = false;
  KeyValueParser split(MakeHandlers(&pieces, &pieces_finished));
  std::vector<std::string_view> parts = input.pieces();
  parts.push_back("rtt=1&list=2,3&");

  int last = 0;
  for (std::string_view part : parts) {
    int r = split.Feed(part);
    FUZZ_CHECK(r == 0 || r == 1);
    if (last == 1) FUZZ_CHECK(r == 1);
    FUZZ_CHECK(split.finished() == (r == 1));
    last = r;
    pieces_finished = split.finished();
  }

  // Only the extra trailing piece may add calls, and only when the text did not finish.
  if (whole_result == 1) {
    FUZZ_CHECK(last == 1);
    FUZZ_CHECK(pieces == whole);
  } else {
    FUZZ_CHECK(pieces.size() >= whole.size());
    FUZZ_CHECK(Calls(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(whole.size())) ==
               whole);
  }
  return 0;
}
