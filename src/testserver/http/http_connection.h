// Serving one accepted TCP connection: read a request, answer it, and go on while the client
// keeps the connection alive.
//
// Every way a client can misbehave ends in an error answer and the end of this connection
// only: unreadable heads (400, 414, 431, 505), bodies that are too large (413), framed in a way
// the server does not read (501) or cut short (400), and clients that go silent mid-request
// (408). Before closing after an error the connection drains what the client still sends, so
// the answer is not lost to a reset.
//
// Ownership: ServeConnection owns the descriptor and closes it before returning. The router,
// limits and logger are borrowed and must outlive the call. Thread: runs on the calling
// (connection) thread until the connection ends or stop_fd becomes readable.
#pragma once

#include <functional>

#include "testserver/common/server_settings.h"
#include "testserver/common/socket_util.h"
#include "testserver/http/http_router.h"
#include "testserver/http/request_log.h"

namespace zorvi::testserver {

using RequestLogger = std::function<void(const RequestLogEntry& entry)>;

void ServeConnection(UniqueFd fd, const Router& router, const HttpLimits& limits, int stop_fd,
                     const RequestLogger& log);

}  // namespace zorvi::testserver
