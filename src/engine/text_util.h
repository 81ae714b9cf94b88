// Small text helpers of the engine: URL encoding and line splitting.
//
// Thread safety: any thread. Neither reads outside the views it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi::engine {

// Replaces *out with text, writing "%XX" (upper-case hexadecimal) for every byte below 0x21,
// every byte of 0x80 and above, and each of "!*'();:@&=+$,/?%#[]". Returns the output length.
size_t UrlEncode(std::string* out, std::string_view text);

// Takes the next line from *rest: it ends at '\r' or '\n'; a second line-end character is
// swallowed when the pair is "\r\n" or "\n\r". *rest advances past the line end. Without a line
// end the whole rest is the line. An empty *rest gives an empty line.
std::string_view SplitLine(std::string_view* rest);

}  // namespace zorvi::engine
