// Where a page's file request may go: under "/plimsek/" of the server the page chose, and
// nowhere else.
//
// StaysUnderFileRoot refuses a path whose dot segments would leave "/plimsek/" on a server that
// normalises paths. Servers differ in what they take for a dot segment, so every common form
// counts: "." and ".." themselves, percent-encoded ("%2e%2e", "%2E.", "..%2f"), encoded twice
// ("%252e%252e", for a server that decodes again), with '\' as a separator ("..\", "%5c"), with
// a path parameter (";x" after the dots) and with trailing blanks or further dots ("... ").
// A '?' (unencoded) ends the path: what follows is the query.
//
// FileRedirectAllowed: a redirect is followed only to the same host and port (a location that
// names another host, another port or another scheme is refused; an absolute "http://"
// location counts by its own authority, port 80 when it names none), and only to a path that
// stays under "/plimsek/" as above.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::agent {

inline constexpr std::string_view kFileRoot = "/plimsek/";

// path: as FilePathOf makes it ("/plimsek/" + the request).
bool StaysUnderFileRoot(std::string_view path);

// host, port: the server the request went to. next_host, next_path: where the redirect leads,
// as the HTTP client reads its location (engine/net/http_redirect.h): the host text with a
// ":port" when the location named one, and the path with or without its leading '/' (or the
// whole absolute location).
bool FileRedirectAllowed(std::string_view host, int port, std::string_view next_host,
                         std::string_view next_path);

}  // namespace zorvi::agent
