// Shared set-up of the report tests: a fresh engine log and settings, a known client address
// and connection type, and a stream that records each write.
#pragma once

#include <string>
#include <vector>

#include "engine/connection_type.h"
#include "engine/engine_log.h"
#include "engine/serverconfig/server_config.h"
#include "platform/stream.h"
#include "testing/http/http_test_support.h"

namespace zorvi::engine::testing {

inline void FreshReportState() {
  LogInit(1 << 20);
  UseNoProxy();
  SetConnectionType("");
  SetLastClientAddress(0x0A000001);  // 10.0.0.1
}

// Accepts at most `accept` bytes in all (then writes come back short, or -1 when fail is set).
class RecordingStream final : public platform::Stream {
 public:
  explicit RecordingStream(size_t accept = static_cast<size_t>(-1), bool fail = false)
      : accept_(accept), fail_(fail) {}
  int Read(void*, size_t, int) override { return -1; }
  int Write(const void* data, size_t size, int) override {
    writes.push_back(size);
    size_t room = accept_ - bytes.size();
    if (room == 0 && fail_) return -1;
    size_t n = size < room ? size : room;
    bytes.append(static_cast<const char*>(data), n);
    return static_cast<int>(n);
  }
  void Close() override {}

  std::string bytes;
  std::vector<size_t> writes;

 private:
  size_t accept_;
  bool fail_;
};

}  // namespace zorvi::engine::testing
