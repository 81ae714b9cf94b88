/*
 * Prints the notice text as one line and flushes stdout so it shows at once.
 */
#include <cstdio>

#include "platform/notice.h"

namespace zorvi::platform {

void PrintNoticeLine() {
  std::printf("%s\n", kNoticeText);
  std::fflush(stdout);
}

}  // namespace zorvi::platform
