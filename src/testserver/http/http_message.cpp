/*
 * Builds the text pieces of HTTP answers and looks up headers. FindHeader and HeaderHasToken
 * compare names and tokens case-insensitively through EqualsNoCase. SerializeResponseHead passes a
 * response's status, type, body size and headers to SerializeStreamHead, which builds the status
 * line with ReasonPhrase and always writes Content-Length.
 */
#include "testserver/http/http_message.h"

#include <strings.h>

#include <cctype>

namespace zorvi::testserver {
namespace {

// The size check comes first, so strncasecmp never reads past the shorter view, which need not be
// NUL-terminated.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips only spaces and tabs from both ends; an all-blank input becomes empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Scans in list order, so among duplicate names the first one wins. The pointer stays valid only
// while the list is unchanged.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return &value;
  }
  return nullptr;
}

// Splits on commas and trims each item. For example, with value "keep-alive, Upgrade" and token
// "upgrade", the first item fails and the second trims to "Upgrade" and matches. An empty value
// gives false.
bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = Trim(value.substr(0, comma));
    if (EqualsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

HttpResponse HttpResponse::Text(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string SerializeResponseHead(const HttpResponse& response, bool keep_alive) {
  // body_size picks file_size when a file is open, so the declared length matches what the
  // connection streams.
  return SerializeStreamHead(response.status, response.content_type, response.body_size(),
                             response.headers, keep_alive);
}

std::string SerializeStreamHead(int status, std::string_view content_type, uint64_t length,
                                const HeaderList& headers, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += ReasonPhrase(status);
  head += "\r\nServer: plimsek-server\r\n";
  if (!content_type.empty()) {
    head += "Content-Type: ";
    head += content_type;
    head += "\r\n";
  }
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  // Extra headers follow in list order, with no check for duplicates of the built-in ones.
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // HTTP/1.1 keeps connections alive by default, so only the closing case needs a header.
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace zorvi::testserver
