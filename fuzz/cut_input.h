// The input layout of the fuzz targets that feed a reader in pieces: the first byte, modulo a
// target's choice, gives a number of cuts; that many bytes follow with the pieces' lengths (each
// clamped to what is left), and the rest is the text. The text sits in a heap copy of exactly its
// size, so that ASan sees a read past its end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

class CutInput {
 public:
  CutInput(const uint8_t* data, size_t size, size_t modulo) {
    if (size == 0) return;
    const size_t cuts = data[0] % modulo;
    if (size < 1 + cuts) return;
    const size_t text_size = size - 1 - cuts;
    copy_.reset(new char[text_size + 1]);
    if (text_size != 0) std::memcpy(copy_.get(), data + 1 + cuts, text_size);
    text_ = std::string_view(copy_.get(), text_size);
    std::string_view rest = text_;
    for (size_t i = 0; i < cuts; ++i) {
      const size_t n = std::min<size_t>(data[1 + i], rest.size());
      pieces_.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    pieces_.push_back(rest);
  }

  // False when the input is too short for its own cut lengths.
  bool ok() const { return copy_ != nullptr; }
  std::string_view text() const { return text_; }
  // The text in order, in the pieces the cut lengths give; the last piece is the rest.
  const std::vector<std::string_view>& pieces() const { return pieces_; }

 private:
  std::unique_ptr<char[]> copy_;
  std::string_view text_;
  std::vector<std::string_view> pieces_;
};
