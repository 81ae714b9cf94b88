#include "testserver/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zorvi::testserver {

HttpServer::HttpServer(const Router& router, const HttpLimits& limits, RequestLogger log)
    : router_(router),
      limits_(limits),
      log_(std::move(log)),
      listener_([this](UniqueFd fd, int stop_fd) { Serve(std::move(fd), stop_fd); },
                [this](UniqueFd fd) { RefuseBusy(std::move(fd)); }, limits.max_connections) {}

bool HttpServer::Start(const std::string& address, uint16_t port, std::string* error) {
  return listener_.Start(address, port, error);
}

void HttpServer::Serve(UniqueFd fd, int stop_fd) {
  // Answers go out in a few writes (head, then file pieces); waiting to coalesce them only
  // adds delay.
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ServeConnection(std::move(fd), router_, limits_, stop_fd, log_);
}

void HttpServer::RefuseBusy(UniqueFd fd) {
  HttpResponse response = HttpResponse::Text(503, "too many connections\n");
  std::string text = SerializeResponseHead(response, false) + response.body;
  // Best effort only: the accepting thread never waits for one client.
  send(fd.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fd.get(), SHUT_WR);
  if (log_) {
    uint16_t peer_port = 0;
    log_(RequestLogEntry{PeerAddress(fd.get(), &peer_port), "-", "-", 503, response.body.size(), 0,
                         "too many connections"});
  }
}

}  // namespace zorvi::testserver
