/*
 * Finds the interface kind on the route to a host in three lookups (resolve, route, interface
 * type); a failure at any of them yields "Unknown". It also narrows that value to what a page is
 * told.
 */
#include "agent/conn_type.h"

#include <cstdio>

#include "engine/connection_type.h"
#include "engine/net/socket.h"
#include "platform/agent_log.h"
#include "platform/route_interface.h"

namespace zorvi::agent {

const char* InterfaceTypeText(int if_type) {
  switch (if_type) {
    case 6:
    case 26:
      return "Ethernet";
    case 71:
      return "WiFi";
    default:
      return "Unknown";
  }
}

std::string InterfaceTypeOf(const std::string& host) {
  uint32_t address = engine::ResolveHostAddress(host.c_str());
  if (address == 0) return "Unknown";
  std::string if_name;
  if (!platform::GetBestRouteInterface(address, nullptr, &if_name)) return "Unknown";
  int if_type = 0;
  if (!platform::GetInterfaceType(if_name, &if_type)) return "Unknown";
  return InterfaceTypeText(if_type);
}

void InterfaceTypeProbe(const std::string& server) {
  // Without a ':', find gives npos and the whole string is kept.
  std::string host = server.substr(0, server.find(':'));
  std::string type = InterfaceTypeOf(host);
  std::printf("interfaceType:%s\n", type.c_str());
  std::fflush(stdout);
  engine::SetConnectionType(type);
}

std::string ConnTypeText(std::string_view text) {
  std::string value(text);
  platform::AgentLog("/nCon Type = %s\n", value.c_str());
  // Compared exactly, so "wifi" or "Unknown" become "--".
  if (value == "WiFi" || value == "Ethernet") return value;
  return "--";
}

}  // namespace zorvi::agent
