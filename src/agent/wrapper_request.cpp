/*
 * Builds a TestRequest and reads testtype, testto and sid from the stored message, with empty
 * defaults for type and server. Members are initialized in declaration order, so message has been
 * moved in before the GetParam calls read it.
 */
#include "agent/wrapper_request.h"

#include <utility>

#include "agent/page_message.h"

namespace zorvi::agent {

// The sid "*s1" becomes "s1"; an empty sid or one without '*' is kept as given.
TestRequest::TestRequest(VarnTestInstance* instance_in, std::string message_in,
                         uint8_t proxy_flag_in, int socket_id_in, int version_number_in)
    : instance(instance_in),
      message(std::move(message_in)),
      proxy_flag(proxy_flag_in),
      socket_id(socket_id_in),
      version_number(version_number_in),
      test_type(GetParam(message, "testtype", "")),
      test_server(GetParam(message, "testto", "")),
      sid(GetParam(message, "sid", "Zorvi")) {
  // The reports carry the sid without a leading '*'.
  if (!sid.empty() && sid[0] == '*') sid.erase(0, 1);
}

}  // namespace zorvi::agent
