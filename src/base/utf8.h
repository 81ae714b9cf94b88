// Text frames of a WebSocket must carry valid UTF-8: a browser drops the whole connection on
// one that does not. Texts that come from outside (files, server answers, logs that quote
// them) are made valid here before they are sent.
//
// Thread safety: pure functions. Failure: none; invalid input is converted, not refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at text[i] (1 to 4), or 0 when none
// does there. i must lie inside text.
size_t Utf8SequenceLength(std::string_view text, size_t i);

// The text with every byte that is not part of a well-formed UTF-8 sequence read as Latin-1
// and written as UTF-8 (0xE9 'é' becomes C3 A9); valid text comes back unchanged.
std::string ToValidUtf8(std::string_view text);

}  // namespace zorvi
