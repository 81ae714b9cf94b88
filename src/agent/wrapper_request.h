// The argument of a test thread: what a wrapper is built from.
#pragma once

#include <cstdint>
#include <string>

namespace zorvi::agent {

class VarnTestInstance;

struct TestRequest {
  VarnTestInstance* instance = nullptr;
  std::string message;     // the page message from "!!" on
  uint8_t proxy_flag = 0;  // the connection's proxy flag
  int socket_id = -1;      // the connection to answer
};

}  // namespace zorvi::agent
