// Test support for the agent layer: an outgoing router that records what the instance sends.
#pragma once

#include <string>
#include <vector>

#include "agent/varn_test_instance.h"
#include "base/thread_annotations.h"

namespace zorvi::agent {

class SentMessages {
 public:
  OutgoingRouter Router() {
    return [this](const std::string& routed) {
      MutexLock lock(&mutex_);
      routed_.push_back(routed);
    };
  }
  // The routed texts ("Skt=<id>>" + message), in order.
  std::vector<std::string> Routed() const {
    MutexLock lock(&mutex_);
    return routed_;
  }
  // The messages without their routing prefix.
  std::vector<std::string> Messages() const;
  void Clear() {
    MutexLock lock(&mutex_);
    routed_.clear();
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::string> routed_ GUARDED_BY(mutex_);
};

// "!!" + 18 header digits for a page → agent message of the given type, with the two fields.
std::string PageRequest(const std::string& type, int code, const std::string& field1,
                        const std::string& field2 = "");

}  // namespace zorvi::agent
