// The page-side page message reader and the client's WebSocket message decoder.
// Input layout: byte 0 selects: even -- the bytes are a page message text; odd -- the bytes
// (after a cut byte: the length of the first piece) are what a server sends, in two pieces.
//
// Invariants, page messages: a message that parses has its fields inside the text and
// field 1 + field 2 equal to the body from Start1 on; building the same header and fields gives
// back the text whenever its offsets are the ones a builder writes. Decoder: the same bytes in
// one piece or two give the same messages and the same verdict; no message exceeds the limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "page/page_message.h"
#include "page/ws_client_codec.h"

namespace {

using zorvi::page::MessageDecoder;

struct Decoded {
  std::vector<std::pair<int, std::string>> messages;
  bool error = false;
};

Decoded Decode(const std::vector<std::string_view>& pieces) {
  Decoded d;
  MessageDecoder decoder(4096);
  for (std::string_view piece : pieces) {
    decoder.Append(piece);
    for (;;) {
      int opcode = -1;
      std::string payload;
      const auto r = decoder.Next(&opcode, &payload);
      if (r == MessageDecoder::Result::kMessage) {
        FUZZ_CHECK(payload.size() <= 4096);
        d.messages.emplace_back(opcode, std::move(payload));
        continue;
      }
      if (r == MessageDecoder::Result::kError) d.error = true;
      break;
    }
    if (d.error) break;
  }
  return d;
}

void CheckPageMessage(std::string_view text) {
  const auto m = zorvi::page::ParsePageMessage(text, "%%");
  if (!m) return;
  const std::string_view from = text.substr(text.find("%%"));
  FUZZ_CHECK(m->body == from.substr(zorvi::page::kHeaderLength));
  if (m->start1 != 0)
    FUZZ_CHECK(m->field1 + m->field2 == from.substr(static_cast<size_t>(m->start1)));
  const bool builder_offsets =
      (m->start1 == 0 && m->start2 == 0 && m->body.empty()) ||
      (m->start1 == 20 &&
       (m->start2 == 0 || static_cast<size_t>(m->start2) == 20 + m->field1.size()));
  if (!builder_offsets) return;
  std::optional<std::string_view> f1, f2;
  if (m->start1 != 0) f1 = m->field1;
  if (m->start2 != 0) f2 = m->field2;
  const auto rebuilt = zorvi::page::BuildPageMessage("%%", m->header, f1, f2);
  FUZZ_CHECK(rebuilt.has_value());
  FUZZ_CHECK(*rebuilt == from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    CheckPageMessage(rest);
    return 0;
  }
  const size_t cut = std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
  const std::string_view bytes = rest.substr(1);
  const Decoded whole = Decode({bytes});
  const Decoded split = Decode({bytes.substr(0, cut), bytes.substr(cut)});
  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(whole.messages == split.messages);
  return 0;
}
