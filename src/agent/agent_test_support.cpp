/*
 * Copies the recorded sends out under their lock, and builds page request strings for tests.
 */
#include "agent/agent_test_support.h"

#include <cstdio>

namespace zorvi::agent {

std::vector<std::string> SentMessages::Routed() const {
  MutexLock lock(&mutex_);
  std::vector<std::string> out;
  for (const auto& [id, text] : sent_) out.push_back(RoutedText(id, text));
  return out;
}

std::vector<std::string> SentMessages::Messages() const {
  MutexLock lock(&mutex_);
  std::vector<std::string> out;
  for (const auto& [id, text] : sent_) out.push_back(text);
  return out;
}

std::string PageRequest(const std::string& type, int code, const std::string& field1,
                        const std::string& field2) {
  // Marker, Lead "01", Sub "01", Flag "000", Code, Type, Start1 "020", Start2.
  const int start2 = field2.empty() ? 0 : static_cast<int>(20 + field1.size());
  char header[32];
  // The 20-character header puts field1 at offset 20, so Start2 is 20 plus its length, e.g. 023
  // for field1 "abc", while an empty field2 gives 000; %.2s keeps at most two characters of type.
  std::snprintf(header, sizeof(header), "!!0101000%03d%.2s020%03d", code, type.c_str(), start2);
  return std::string(header) + field1 + field2;
}

}  // namespace zorvi::agent
