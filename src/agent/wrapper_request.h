// The argument of a test thread: what a wrapper is built from.
//
// The request's own fields (the test type, the test server, the sid) are read from the page's
// message once, here; everything after takes them from the request. A wrapper reads its test
// parameters from the message itself.
#pragma once

#include <cstdint>
#include <string>

namespace zorvi::agent {

class VarnTestInstance;

struct TestRequest {
  TestRequest() = default;
  // version_number: what the asking page settled in its version exchange (0 before one).
  TestRequest(VarnTestInstance* instance, std::string message, uint8_t proxy_flag, int socket_id,
              int version_number = 0);

  VarnTestInstance* instance = nullptr;
  std::string message;      // the page message from "!!" on
  uint8_t proxy_flag = 0;   // the connection's proxy flag
  int socket_id = -1;       // the connection to answer
  int version_number = 0;   // the connection's version number, for the audit header
  std::string test_type;    // "testtype"; empty when none is given
  std::string test_server;  // "testto"; empty when none is given (the built-in one then)
  std::string sid;          // "sid" without a leading '*'; "Zorvi" when none is given
};

}  // namespace zorvi::agent
