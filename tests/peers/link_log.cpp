/*
 * Turns the link's packet log into records and back. FormatLinkRecord writes a record as
 * space-separated key=value items. ParseLinkRecord splits a line on whitespace and hands each item
 * to Field, which checks the key and the value's range and fills a LinkRecord. ReadLinkLog applies
 * the parser to every non-empty line of a file and stops at the first line it cannot parse.
 * RuleRecords then picks one rule's records from that result and orders them by packet number.
 * FateName supplies the fate words for both writing and parsing, so the two stay in step.
 */
#include "tests/peers/link_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorvi::peers {
namespace {

// The final "?" is reached only for a value outside the four enumerators, and Field never accepts
// it because it compares only against these four names.
const char* FateName(LinkFate fate) {
  switch (fate) {
    case LinkFate::kSent:
      return "sent";
    case LinkFate::kLost:
      return "lost";
    case LinkFate::kOverflow:
      return "overflow";
    case LinkFate::kHeld:
      return "held";
  }
  return "?";
}

// Accepts only a whole decimal string within [lowest, highest]. strtoll must consume every
// character, and errno catches values beyond long long. So "", "12x" and "99999999999999999999"
// all answer false and leave *out unchanged.
bool Number(const std::string& text, int64_t lowest, int64_t highest, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lowest || v > highest) return false;
  *out = v;
  return true;
}

// Answers false for an unknown key or a value out of range. A key given twice overwrites its
// earlier value. proto takes the names ProtocolName writes, or the bare number it writes for any
// other protocol, such as "proto=47".
bool Field(LinkRecord* r, const std::string& key, const std::string& value) {
  int64_t n = 0;
  if (key == "rule") {
    if (!Number(value, 0, 1000000, &n)) return false;
    r->rule = static_cast<int>(n);
  } else if (key == "n") {
    if (!Number(value, 0, INT64_MAX, &n)) return false;
    r->number = static_cast<uint64_t>(n);
  } else if (key == "toward") {
    if (value != "client" && value != "server") return false;
    r->toward = value == "client" ? Toward::kClient : Toward::kServer;
  } else if (key == "proto") {
    if (value == "udp" || value == "tcp" || value == "icmp") {
      r->protocol = value == "udp" ? 17 : value == "tcp" ? 6 : 1;
    } else if (Number(value, 0, 255, &n)) {
      r->protocol = static_cast<uint8_t>(n);
    } else {
      return false;
    }
  } else if (key == "sport" || key == "dport") {
    if (!Number(value, 0, 65535, &n)) return false;
    (key == "sport" ? r->source_port : r->destination_port) = static_cast<uint16_t>(n);
  } else if (key == "fate") {
    const LinkFate fates[] = {LinkFate::kSent, LinkFate::kLost, LinkFate::kOverflow,
                              LinkFate::kHeld};
    const auto* found = std::find_if(std::begin(fates), std::end(fates),
                                     [&](LinkFate f) { return value == FateName(f); });
    if (found == std::end(fates)) return false;
    r->fate = *found;
  } else if (key == "in") {
    // Number writes straight into the int64_t field, so any signed value is accepted, including
    // out=-1 for a packet that did not leave.
    return Number(value, INT64_MIN, INT64_MAX, &r->in_ns);
  } else if (key == "out") {
    return Number(value, INT64_MIN, INT64_MAX, &r->out_ns);
  } else if (key == "swap") {
    if (value != "0" && value != "1") return false;
    r->swapped = value == "1";
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string FormatLinkRecord(const LinkRecord& r) {
  std::ostringstream out;
  out << "rule=" << r.rule << " n=" << r.number
      << " toward=" << (r.toward == Toward::kClient ? "client" : "server")
      << " proto=" << ProtocolName(r.protocol) << " sport=" << r.source_port
      << " dport=" << r.destination_port << " fate=" << FateName(r.fate) << " in=" << r.in_ns
      << " out=" << r.out_ns << " swap=" << (r.swapped ? 1 : 0);
  return out.str();
}

// Builds into a local record, so *record changes only when the whole line parses. Items may come
// in any order and any may be missing and keep their defaults. A line with no items, or one
// without rule= (rule stays -1), is rejected.
bool ParseLinkRecord(std::string_view line, LinkRecord* record) {
  LinkRecord r;
  std::istringstream in{std::string(line)};
  std::string item;
  int fields = 0;
  while (in >> item) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos || !Field(&r, item.substr(0, eq), item.substr(eq + 1))) {
      return false;
    }
    ++fields;
  }
  if (fields == 0 || r.rule < 0) return false;
  *record = r;
  return true;
}

// records is cleared only after the file opens, so a failed open leaves it as given. On a bad
// line, records keeps the lines parsed before it. Line numbers count empty lines too, so the error
// points at the right line of the file.
bool ReadLinkLog(const std::string& path, std::vector<LinkRecord>* records, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open the link log " + path;
    return false;
  }
  records->clear();
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (line.empty()) continue;
    LinkRecord r;
    if (!ParseLinkRecord(line, &r)) {
      *error = path + ":" + std::to_string(line_number) + ": cannot read \"" + line + "\"";
      return false;
    }
    records->push_back(r);
  }
  return true;
}

std::vector<LinkRecord> RuleRecords(const std::vector<LinkRecord>& records, int rule) {
  std::vector<LinkRecord> out;
  for (const LinkRecord& r : records) {
    if (r.rule == rule) out.push_back(r);
  }
  // stable_sort keeps records that share a packet number in their file order.
  std::stable_sort(out.begin(), out.end(),
                   [](const LinkRecord& a, const LinkRecord& b) { return a.number < b.number; });
  return out;
}

}  // namespace zorvi::peers
