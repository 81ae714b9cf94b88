// Proxy detection and the log upload.
//
// DetectProxy reads the proxy flag of a page connection from the server's ticket answer
// ("<ticket>,<delay>,<y|n>,…": a third piece "n" means no proxy). UploadLogMessage copies a
// message sent to a page that selected the log server to that server as one GET of
// "/plimsek/zorvilog?" + the URL-encoded message ("Bin File Sent" in place of file data).
//
// Thread safety: any thread. Failure: the log server's answer is not used.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::agent {

class VarnTestInstance;

// The log server comes from the environment (ZORVI_LOG_SERVER, "host[:port]"); empty: uploads
// are off.
std::string ConfiguredLogServer();

void DetectProxy(VarnTestInstance& instance, int socket_id, std::string_view ticket_text);
// The path uploaded for a routed message.
std::string LogUploadPath(std::string_view routed_text);
void UploadLogMessage(const std::string& log_server, std::string_view routed_text);

}  // namespace zorvi::agent
