// Incremental parser of "key=value&key=v1,v2&…&eof=" texts, fed in arbitrary pieces.
//
// A key holds up to 29 characters and a value up to 59; a longer one loses the pair. Keys are
// looked up case-insensitively in the handler table, unknown keys are ignored. A comma ends a
// value and starts another for the same key. A second '=' inside a value drops what the value
// held. The key "eof" (exactly, case-sensitively) followed by '=' ends parsing.
//
// Ownership: the parser keeps a copy of the handler table. Thread safety: one parser belongs to
// one thread at a time. Failure: none; malformed text is skipped as described.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::engine {

struct KeyHandler {
  std::string key;
  std::function<void(std::string_view value)> handler;
};

class KeyValueParser {
 public:
  static constexpr size_t kMaxKey = 29;
  static constexpr size_t kMaxValue = 59;

  explicit KeyValueParser(std::vector<KeyHandler> handlers);

  // Consumes a piece of text. Returns 1 once "eof=" has been seen (the rest of the piece, and
  // every later piece, is ignored), 0 when the piece was consumed without it.
  int Feed(std::string_view piece);
  int Feed(const char* data, size_t length) { return Feed(std::string_view(data, length)); }

  // Back to the start state (the handler table stays).
  void Reset();
  bool finished() const { return finished_; }

 private:
  void Deliver();
  void Clear();

  std::vector<KeyHandler> handlers_;
  std::string key_;
  std::string value_;
  bool in_value_ = false;
  bool finished_ = false;
};

}  // namespace zorvi::engine
