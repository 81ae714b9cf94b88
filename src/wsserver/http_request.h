// The HTTP side of a session: finding the end of the request, reading its request line and
// headers, and the WebSocket opening handshake's answer.
//
// Only the upgrade is served: a GET asking for "Upgrade: websocket" is answered with 101; any
// other request gets no response at all and its connection is closed by the session.
// All functions are pure. Thread safety: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvi::wsserver {

inline constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// What the request read so far asks the session to do next.
enum class RequestVerdict {
  kIncomplete,  // no "\r\n\r\n" yet (or nothing but it): keep reading
  kClose,       // a request line that is neither GET nor POST with three parts
  kGet,
  kPost,
};

struct HttpRequest {
  std::vector<std::string> lines;  // the request split at "\r\n", empty pieces dropped
  std::string method, path, version;
};

// Looks for the end of the request ("\r\n\r\n") in the text buffered so far; the text ends at
// its first NUL byte, as the session keeps its buffer NUL-terminated. On a verdict other than
// kIncomplete, *request holds the lines and, when the request line had exactly three parts
// separated by blanks, the method, path and version.
RequestVerdict ScanRequest(std::string_view buffered, HttpRequest* request);

// The value of a header: the first line (the request line included) that contains name + ": "
// anywhere gives its text from the position equal to the length of name + ": " to the line's
// end. So header names match case-sensitively and are expected at the start of the line. The
// value is lower-cased when asked. Empty when no line matches.
std::string GetHeader(const std::vector<std::string>& lines, std::string_view name,
                      bool lower_case);

// The Origin header's value without the blanks around it (the header's name in any case); ""
// when the request has none.
std::string RequestOrigin(const std::vector<std::string>& lines);

// Sec-WebSocket-Accept for a key: base64 of the SHA-1 digest of key + kWebSocketGuid.
std::string WebSocketAccept(std::string_view key);

// True when the request asks for the WebSocket upgrade (the "Upgrade" value, lower-cased, is
// "websocket").
bool IsUpgradeRequest(const std::vector<std::string>& lines);

// The complete 101 response for the request's Sec-WebSocket-Key.
std::string HandshakeResponse(const std::vector<std::string>& lines);

}  // namespace zorvi::wsserver
