// A tinyproxy of one test: its own configuration file, a free loopback port and Basic
// credentials "user"/"pass"; stopped and reaped on destruction. Tests skip when
// /usr/bin/tinyproxy is not installed (Available()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "testing/temp_dir.h"

namespace zorvi::engine::testing {

class Tinyproxy {
 public:
  static constexpr const char* kPath = "/usr/bin/tinyproxy";
  static bool Available();

  explicit Tinyproxy(const zorvi::testing::TempDir& dir);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // Listening within timeout_ms. The proxy offers no readiness signal, so connects are retried.
  bool WaitReady(int timeout_ms) const;
  uint16_t port() const { return port_; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_;
};

// A loopback address of this process's own (127.x.y.9), so a server can take port 80 on it:
// the absolute form a proxy receives carries no port.
std::string OwnLoopbackAddress();

}  // namespace zorvi::engine::testing
