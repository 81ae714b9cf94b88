#include "engine/tcp_figures.h"

namespace zorvi::engine {

int32_t TcpConcurrency(int32_t route, int32_t line) {
  if (route <= 0 || route >= line) return 10;
  const int64_t tenths = (route / 2 + static_cast<int64_t>(line) * 10) / route;
  return tenths > INT32_MAX ? INT32_MAX : static_cast<int32_t>(tenths);
}

int32_t TcpForcedIdle(int32_t route, int32_t line) {
  if (route <= 0 || route >= line) return 0;
  return static_cast<int32_t>((static_cast<int64_t>(line - route) * 1000 + line / 2) / line);
}

}  // namespace zorvi::engine
