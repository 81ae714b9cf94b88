// Test support for the agent layer: an outgoing router that records what the instance sends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/varn_test_instance.h"
#include "base/thread_annotations.h"

namespace zorvi::agent {

class SentMessages {
 public:
  OutgoingRouter Router() {
    return [this](int connection_id, const std::string& text) {
      MutexLock lock(&mutex_);
      sent_.emplace_back(connection_id, text);
    };
  }
  // What was sent, in order, each as RoutedText ("Skt=<id>>" + message).
  std::vector<std::string> Routed() const;
  // The messages alone.
  std::vector<std::string> Messages() const;
  void Clear() {
    MutexLock lock(&mutex_);
    sent_.clear();
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::pair<int, std::string>> sent_ GUARDED_BY(mutex_);
};

// "!!" + 18 header digits for a page → agent message of the given type, with the two fields.
std::string PageRequest(const std::string& type, int code, const std::string& field1,
                        const std::string& field2 = "");

}  // namespace zorvi::agent
