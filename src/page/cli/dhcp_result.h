// What the agent's DHCP test messages mean to a page: the result text ("&ip=1&optreq=1+3
// &optrec=53+54+1+3"), the offer's addresses from the audit text, and whether a failure was the
// agent being unable to bind the DHCP client port.
//
// The result text carries the offer flag (1 an address was offered, 0 none, -1 the agent could
// not read it) and the two option lists as the engine keeps them: the requested text from its
// first digit on, the offered codes joined with "+"; "-1" stands for a list the agent could not
// read. The addresses are not in the result text: the engine logs them in its audit text as
// "Offer: address A, server S, relay R".
//
// Thread safety: pure functions. Failures: never; unreadable input gives empty fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::pagecli {

struct DhcpResult {
  bool received = false;     // a result text with "ip" arrived
  std::optional<int> offer;  // ip: 1, 0, or -1 (unreadable); empty when not a number
  std::string requested_text;
  std::string received_text;
  bool requested_unreadable = false;  // "optreq=-1"
  bool received_unreadable = false;   // "optrec=-1"
  std::vector<int> requested_codes;   // every run of digits of requested_text
  std::vector<int> received_codes;
};

// text: the result text after the "100" that opens a result message's body.
DhcpResult ParseDhcpResultText(std::string_view text);

// Every run of decimal digits, in order (a run too long for an int is skipped).
std::vector<int> OptionCodesOf(std::string_view text);

struct DhcpAddresses {
  std::string offered;
  std::string server;
  std::string relay;
};

// The addresses of the "Offer: address A, server S, relay R" line of an audit text.
std::optional<DhcpAddresses> FindOfferAddresses(std::string_view audit);

// True when the agent's error or audit says that the DHCP client port could not be bound.
bool IsDhcpBindFailure(std::string_view error_text, std::string_view audit);

// What a Linux user can do about a bind failure.
std::string DhcpBindHint();

}  // namespace zorvi::pagecli
