/*
 * Implements the streaming key=value parser as a small state machine. key_ and value_ collect
 * characters, and in_value_ says which of them is growing. Feed walks the text one character at a
 * time: '&' closes a pair, ',' closes a value but keeps the key, and '=' switches to reading the
 * value. Deliver hands each finished value to the first handler whose key matches.
 */
#include "engine/key_value_parser.h"

#include <strings.h>

namespace zorvi::engine {

// Reserving the maximum sizes lets key_ and value_ reach their limits without reallocating.
KeyValueParser::KeyValueParser(std::vector<KeyHandler> handlers) : handlers_(std::move(handlers)) {
  key_.reserve(kMaxKey);
  value_.reserve(kMaxValue);
}

void KeyValueParser::Reset() {
  Clear();
  finished_ = false;
}

void KeyValueParser::Clear() {
  key_.clear();
  value_.clear();
  in_value_ = false;
}

void KeyValueParser::Deliver() {
  // A pair that never saw '=' or ',', or whose value is empty, reaches no handler.
  if (!in_value_ || value_.empty()) return;
  // When the table holds a key twice, only the first entry is called; a null handler swallows the
  // value.
  for (const KeyHandler& h : handlers_) {
    if (h.key.size() == key_.size() && strncasecmp(h.key.c_str(), key_.c_str(), key_.size()) == 0) {
      if (h.handler) h.handler(value_);
      return;
    }
  }
}

int KeyValueParser::Feed(std::string_view piece) {
  if (finished_) return 1;
  for (char c : piece) {
    switch (c) {
      case '&':
        Deliver();
        Clear();
        break;
      case ',':
        Deliver();
        value_.clear();
        in_value_ = true;
        break;
      case '=': {
        std::string& text = in_value_ ? value_ : key_;
        if (text.empty()) break;  // nothing read before it: ignored
        value_.clear();
        in_value_ = true;
        // This test runs only after a non-empty text was switched to a value. So "xeof=" or
        // "a=eof=" does not end parsing.
        if (key_ == "eof") {
          finished_ = true;
          return 1;
        }
        break;
      }
      default:
        if (in_value_) {
          // On overflow the key, the value and this character are all dropped, and reading falls
          // back to a key. So "a=" followed by 60 'v' gives no call, and any later characters
          // start a new key.
          if (value_.size() == kMaxValue) {
            Clear();
            break;
          }
          value_.push_back(c);
        } else {
          if (key_.size() == kMaxKey) {
            Clear();
            break;
          }
          key_.push_back(c);
        }
        break;
    }
  }
  return 0;
}

}  // namespace zorvi::engine
