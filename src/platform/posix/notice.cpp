/*
 * Prints the notice text as one line to stdout and flushes so it shows at once.
 */
#include "platform/notice.h"

#include <cstdio>

namespace zorvi::platform {

void ShowNotice() {
  std::printf("%s\n", kNoticeText);
  std::fflush(stdout);
}

}  // namespace zorvi::platform
