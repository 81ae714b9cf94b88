// Listening addresses as operators write them: "127.0.0.1", "0.0.0.0", "::", "[::1]", and with
// a port "127.0.0.1:9464" or "[::]:9464". An IPv6 address listens for IPv6; "::" takes IPv4
// clients too (dual stack), so "[::]" serves everyone. The UDP services speak IPv4 only: they
// listen on the IPv4 side of the address ("::" → "0.0.0.0", "::1" → "127.0.0.1").
//
// Thread safety: pure, any thread. Failure: false / empty answers, as each function says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::testserver {

// The address without brackets when it is a literal IPv4 or IPv6 address; nullopt otherwise.
std::optional<std::string> ListenHost(std::string_view text);

// "host:port" or "[v6]:port" into its parts; false for anything else (a bare IPv6 address has
// no port to split off).
bool ParseHostPort(std::string_view text, std::string* host, uint16_t* port);

// 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool IsLoopbackAddress(std::string_view host);

bool IsIpv6Address(std::string_view host);

// Where the IPv4-only services listen for this address; empty when it has no IPv4 side (a
// specific IPv6 address other than ::1).
std::string UdpListenAddress(std::string_view host);

// "host:port", with brackets around an IPv6 host.
std::string HostPortText(std::string_view host, uint16_t port);

}  // namespace zorvi::testserver
