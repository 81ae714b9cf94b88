#include "engine/connection_type.h"

#include <mutex>

namespace zorvi::engine {
namespace {
std::mutex g_mutex;
std::string& Text() {
  static auto* text = new std::string();
  return *text;
}
}  // namespace

void SetConnectionType(std::string_view text) {
  std::lock_guard lock(g_mutex);
  Text().assign(text);
}

std::string GetConnectionType() {
  std::lock_guard lock(g_mutex);
  return Text();
}

}  // namespace zorvi::engine
