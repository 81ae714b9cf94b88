/*
 * The two C-string builders turn null arguments into empty text and gather the proxy settings and
 * the host's cookie through CurrentRequestSettings. They then pass everything to BuildHttpRequest,
 * which first checks the host. It then appends the request line, fixed lines, Host, credentials,
 * cookie and the GET or POST ending, in that order, into one reserved string.
 */
#include "engine/net/http_request.h"

#include <cstdio>

#include "engine/engine_config.h"
#include "engine/net/cookie_jar.h"
#include "engine/net/http_text.h"

namespace zorvi::engine {
namespace {

bool BreaksFraming(unsigned char c) {
  // True for the blank, CR, LF, every other control byte and DEL; bytes at or above 0x80 pass
  // unchanged.
  return c <= 0x20 || c == 0x7F;
}

// A blank, CR or LF in the request target would end the request line early or start a header
// of the sender's choosing (paths carry page-supplied text), so such bytes go percent-encoded.
void AppendPath(std::string* out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A path such as "plimsek/x" becomes "/plimsek/x", and an empty path becomes "/".
  if (path.empty() || path[0] != '/') *out += '/';
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (BreaksFraming(c)) {
      *out += '%';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    } else {
      *out += ch;
    }
  }
}

}  // namespace

std::string HttpCredentialsLines(std::string_view user, std::string_view pass) {
  // No user name means no lines at all, even when a password is set.
  if (user.empty()) return {};
  std::string plain(user);
  plain += ':';
  plain += pass;
  const std::string line = "Authorization: Basic " + Base64Encode(plain) + "\r\n";
  // Both lines carry the same Base64 of "user:pass"; putting "Proxy-" before the first line's text
  // gives the second.
  return line + "Proxy-" + line;
}

std::optional<std::string> BuildHttpRequest(bool post, std::string_view host, std::string_view path,
                                            int content_length,
                                            const HttpRequestSettings& settings) {
  const std::string_view bare_host = HostWithoutPort(host);
  for (char c : bare_host) {
    // Only the host can be refused, and the port part is already gone before this check; bad bytes
    // in the path are encoded instead.
    if (BreaksFraming(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string text;
  // Room for the host twice (request line and Host) and for each path byte growing to three when
  // percent-encoded.
  text.reserve(256 + bare_host.size() * 2 + path.size() * 3);
  text += post ? "POST " : "GET ";
  // With a proxy the request line takes the absolute form; the port is never written into it.
  if (!settings.proxy_host.empty()) {
    text += "http://";
    text += bare_host;
  }
  AppendPath(&text, path);
  text += kHttpUserAgentLines;
  text += "Host: ";
  text += bare_host;
  text += "\r\n";
  // Added whenever a user name is set, whether or not a proxy host is.
  text += HttpCredentialsLines(settings.proxy_user, settings.proxy_pass);
  if (settings.cookie) {
    text += "Cookie: uid=";
    text += *settings.cookie;
    text += "\r\n";
  }
  if (!post) {
    text += "\r\n";
  } else {
    char length[32];
    // The two CR LF pairs end the headers; the content itself is not part of this text.
    std::snprintf(length, sizeof(length), " %d\r\n\r\n", content_length);
    text += "Content-type: text/plain\r\n";
    text += "Content-Length:";
    text += length;
  }
  return text;
}

HttpRequestSettings CurrentRequestSettings(std::string_view host) {
  HttpRequestSettings s;
  s.proxy_host = GetProxyHost();
  s.proxy_user = GetProxyUser();
  s.proxy_pass = GetProxyPass();
  s.cookie = GlobalCookieJar().Lookup(host);
  return s;
}

std::optional<std::string> HttpBuildGetRequest(const char* host, const char* path) {
  std::string_view h = host != nullptr ? host : "";
  // A null path becomes "" and so the request target "/".
  return BuildHttpRequest(false, h, path != nullptr ? path : "", 0, CurrentRequestSettings(h));
}

std::optional<std::string> HttpBuildPostRequest(const char* host, const char* path,
                                                int content_length) {
  std::string_view h = host != nullptr ? host : "";
  return BuildHttpRequest(true, h, path != nullptr ? path : "", content_length,
                          CurrentRequestSettings(h));
}

}  // namespace zorvi::engine
