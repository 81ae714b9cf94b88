// Client addresses as a privacy-minded provider stores them: an IPv4 address cut to its /24
// ("203.0.113.77" → "203.0.113.0"), an IPv6 address to its /48 ("2001:db8:5:6::1" →
// "2001:db8:5::"); an IPv4 address mapped into IPv6 ("::ffff:203.0.113.77") counts as IPv4.
// Text that is no address becomes "0.0.0.0", so that nothing unexpected is kept by accident.
//
// Thread safety: pure, any thread. Failure: none.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::testserver {

std::string RedactClientAddress(std::string_view address);

// A report body with the value of its "ip" field (the client's address as the server told the
// agent) redacted the same way; the other fields as they were.
std::string RedactReportAddress(std::string_view body);

}  // namespace zorvi::testserver
