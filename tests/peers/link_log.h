// The impairment link's packet log: one line for every packet a rule took (link_rules.h), written
// once its fate is final, so that a test compares the figures of the program it tests with what
// the link really did to each packet.
//
//   rule=0 n=17 toward=server proto=udp sport=40312 dport=9002 fate=sent in=8123456789
//   out=8123476789 swap=0
//
// in and out are the relay's CLOCK_MONOTONIC in ns (the clock every namespace of the machine
// shares), when the packet reached the relay and when it left it; out is -1 for a packet that
// did not leave. fate is "sent", "lost" (the plan's), "overflow" (the relay's queue was full) or
// "held" (still held when the relay stopped). swap=1 marks the first packet of a swapped pair.
// Numbers count per rule from 0 in the order packets reached the relay.
//
// Thread safety: pure functions. Failure: ReadLinkLog answers false with the reason for a file
// it cannot read or a line it cannot parse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/peers/link_rules.h"

namespace zorvi::peers {

enum class LinkFate { kSent, kLost, kOverflow, kHeld };

struct LinkRecord {
  int rule = -1;
  uint64_t number = 0;
  Toward toward = Toward::kServer;
  uint8_t protocol = 0;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  LinkFate fate = LinkFate::kSent;
  int64_t in_ns = 0;
  int64_t out_ns = -1;
  bool swapped = false;

  bool sent() const { return fate == LinkFate::kSent; }
  // How long the link held a sent packet.
  int64_t delay_ns() const { return out_ns - in_ns; }
};

// One line, without its line end.
std::string FormatLinkRecord(const LinkRecord& record);
bool ParseLinkRecord(std::string_view line, LinkRecord* record);

bool ReadLinkLog(const std::string& path, std::vector<LinkRecord>* records, std::string* error);

// The records of one rule in packet-number order.
std::vector<LinkRecord> RuleRecords(const std::vector<LinkRecord>& records, int rule);

}  // namespace zorvi::peers
