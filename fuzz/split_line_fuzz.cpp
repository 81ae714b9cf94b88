// SplitLine over the whole input, line by line.
//
// Invariants: every call on a non-empty rest consumes at least one byte (so the loop ends);
// a line holds no '\r' or '\n' and starts where the previous line end stopped; its line end is
// nothing (only at the end of the input), one of "\r" "\n", or one of the pairs "\r\n" "\n\r",
// and a pair is never left half-swallowed; lines plus line ends give back the input byte for
// byte. An empty rest gives an empty line and stays empty. The input sits in a heap copy of
// exactly its size, so ASan reports any read past the view.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/text_util.h"
#include "fuzz_check.h"

using zorvi::engine::SplitLine;

namespace {

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::string_view input(copy.get(), size);

  std::string rebuilt;
  std::string_view rest = input;
  size_t calls = 0;
  while (!rest.empty()) {
    FUZZ_CHECK(++calls <= size);
    const char* start = rest.data();
    const size_t before = rest.size();
    std::string_view line = SplitLine(&rest);

    FUZZ_CHECK(rest.size() < before);
    FUZZ_CHECK(rest.data() + rest.size() == input.data() + input.size());
    FUZZ_CHECK(line.data() == start || line.empty());
    FUZZ_CHECK(line.size() <= before - rest.size());
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);

    std::string_view end(start + line.size(), before - rest.size() - line.size());
    if (end.empty()) {
      FUZZ_CHECK(rest.empty());
    } else if (end.size() == 1) {
      FUZZ_CHECK(IsLineEnd(end[0]));
      FUZZ_CHECK(rest.empty() || !IsLineEnd(rest[0]) || rest[0] == end[0]);
    } else {
      FUZZ_CHECK(end == "\r\n" || end == "\n\r");
    }
    rebuilt.append(start, line.size());
    rebuilt.append(end);
  }
  FUZZ_CHECK(rebuilt == input);

  std::string_view empty = input.substr(size);
  FUZZ_CHECK(SplitLine(&empty).empty());
  FUZZ_CHECK(empty.empty());
  return 0;
}
