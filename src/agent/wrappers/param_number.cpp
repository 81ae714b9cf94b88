/*
 * Reads one bounded page number: GetParam yields the key's text or its default, ParseDecimalIn
 * accepts it only inside the inclusive range, and a refusal names the key.
 */
#include "agent/wrappers/param_number.h"

#include <optional>

#include "agent/page_message.h"
#include "base/decimal.h"

namespace zorvi::agent::wrappers {

bool ReadNumber(std::string_view message, const char* key, const char* default_text, int32_t lowest,
                int32_t highest, int32_t* out, std::string* bad_key) {
  const std::optional<int32_t> v =
      ParseDecimalIn<int32_t>(GetParam(message, key, default_text), lowest, highest);
  if (!v) {
    *bad_key = key;
    return false;
  }
  *out = *v;
  return true;
}

}  // namespace zorvi::agent::wrappers
