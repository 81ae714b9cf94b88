/*
 * Writes and reads the VoIP datagrams big-endian. Reader walks a byte view with a cursor; Take
 * builds each field from n bytes, high byte first. Writer appends each field high byte first. Each
 * builder writes the type and session first, then its own fields.
 */
#include "testserver/voip/voip_datagram.h"

#include <algorithm>

namespace zorvi::testserver::voip {

// The length check comes before anything is read, so a failed Take leaves at_ where it was. For
// example, bytes 0x01 0x02 taken as 2 give 0x0102.
bool Reader::Take(size_t n, uint64_t* v) {
  if (remaining() < n) return false;
  uint64_t out = 0;
  for (size_t i = 0; i < n; ++i) out = out << 8 | static_cast<uint8_t>(bytes_[at_ + i]);
  at_ += n;
  *v = out;
  return true;
}

bool Reader::U16(uint16_t* v) {
  uint64_t x = 0;
  if (!Take(2, &x)) return false;
  *v = static_cast<uint16_t>(x);
  return true;
}

bool Reader::U32(uint32_t* v) {
  uint64_t x = 0;
  if (!Take(4, &x)) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

bool Reader::I32(int32_t* v) {
  uint32_t x = 0;
  // The 32 bits are reinterpreted, so 0xFFFFFFFF reads as -1 (kTimeLost) and 0xFFFFFFFE as -2
  // (kPageEnd).
  if (!U32(&x)) return false;
  *v = static_cast<int32_t>(x);
  return true;
}

bool Reader::U64(uint64_t* v) {
  return Take(8, v);
}

void Writer::Put(uint64_t v, int n) {
  // For v = 500 and n = 8, the first six bytes are 0x00, then 0x01 and 0xF4.
  for (int i = n - 1; i >= 0; --i) bytes_.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

std::string Header(uint16_t type, uint64_t session) {
  Writer w;
  w.U16(type);
  w.U64(session);
  return std::move(w.bytes());
}

std::string CookieDatagram(uint64_t session, uint64_t cookie) {
  Writer w;
  w.U16(kReceiveSessionCookie);
  w.U64(session);
  w.U64(cookie);
  return std::move(w.bytes());
}

std::string ReportPageDatagram(uint64_t session, uint32_t page, const std::vector<int32_t>& times) {
  Writer w;
  w.U16(kReportPage);
  w.U64(session);
  w.U32(page);
  // An empty list writes no times and no -2, so header plus page index alone tells the agent there
  // are no more pages.
  if (!times.empty()) {
    for (int32_t t : times) w.I32(t);
    w.I32(kPageEnd);
  }
  return std::move(w.bytes());
}

std::string VoiceDatagram(uint64_t session, uint32_t send_ms, uint32_t index, int32_t size) {
  Writer w;
  w.U16(kVoiceData);
  w.U64(session);
  w.U64(send_ms);
  w.U32(index);
  std::string& bytes = w.bytes();
  // A negative size counts as 0, and any size below 22 yields exactly the 22-byte header, so
  // filler only pads up to size.
  const size_t total = std::max<size_t>(kServerVoiceHeader, static_cast<size_t>(std::max(size, 0)));
  // Filler: a plain repeating pattern is enough, the agent only reads the header.
  for (size_t i = bytes.size(); i < total; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  return std::move(bytes);
}

}  // namespace zorvi::testserver::voip
