// Request texts of the engine's HTTP client.
//
// A request is built by hand in one piece: the request line (the absolute form
// "http://" + host + path when a proxy is configured, the path alone otherwise), the fixed
// Accept, Accept-Language and User-Agent lines, "Host: " with the host without its port, the
// Basic credentials lines when a proxy user name is configured, the "Cookie: uid=" line when
// the jar holds a value for the host, and for a POST the content type and length.
//
// BuildHttpRequest is pure (everything it needs comes in HttpRequestSettings); the Http*Request
// builders read the process-wide proxy settings (engine_config.h) and cookie jar.
// Thread safety: any thread.
// Failure: std::nullopt when the host text holds blanks or control characters, which would
// break the request's framing. Such bytes in a path are sent percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvi::engine {

inline constexpr std::string_view kHttpUserAgentLines =
    " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 "
    "(Varnaquil)\r\n";

struct HttpRequestSettings {
  std::string proxy_host;  // empty: no proxy
  std::string proxy_user;  // empty: no credentials lines
  std::string proxy_pass;
  std::optional<std::string> cookie;  // the uid value for the request's host
};

// The two credentials lines for user:pass, or "" when user is empty.
std::string HttpCredentialsLines(std::string_view user, std::string_view pass);

// post false: a GET (content_length unused); post true: a POST with its content length.
std::optional<std::string> BuildHttpRequest(bool post, std::string_view host, std::string_view path,
                                            int content_length,
                                            const HttpRequestSettings& settings);

// The settings in force for a request to host: the configured proxy and credentials, and the
// cookie jar's value for host (the lookup refreshes the cookie).
HttpRequestSettings CurrentRequestSettings(std::string_view host);

// host may carry ":port", which the request texts leave out. path may be null or empty ("/").
std::optional<std::string> HttpBuildGetRequest(const char* host, const char* path);
std::optional<std::string> HttpBuildPostRequest(const char* host, const char* path,
                                                int content_length);

}  // namespace zorvi::engine
