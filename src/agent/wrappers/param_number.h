// The numeric page parameters every wrapper reads the same way: the value of a key in the page
// message (its default when the key is missing or empty), a decimal number by base/decimal.h's
// lenient rules (leading blanks and a sign allowed, trailing text ignored), accepted only within
// [lowest, highest].
//
// Thread safety: pure function. Failure: false with *bad_key set to the key; *out untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::agent::wrappers {

bool ReadNumber(std::string_view message, const char* key, const char* default_text, int32_t lowest,
                int32_t highest, int32_t* out, std::string* bad_key);

}  // namespace zorvi::agent::wrappers
