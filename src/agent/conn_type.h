// The connection type: which kind of interface the route to the test server leaves by.
//
// Every test run starts InterfaceTypeProbe on a thread of its own; it stores "Ethernet",
// "WiFi" or "Unknown" as the engine's connection type, which reports carry. ConnTypeText turns
// that value into what the page is told ("WiFi", "Ethernet" or "--").
//
// Thread safety: any thread. Failure: anything that cannot be looked up is "Unknown".
#pragma once

#include <string>
#include <string_view>

namespace zorvi::agent {

// Text for an interface-type number: 6 and 26 "Ethernet", 71 "WiFi", any other "Unknown".
const char* InterfaceTypeText(int if_type);

// Resolves host, finds the interface the route to it leaves by and maps its type.
std::string InterfaceTypeOf(const std::string& host);

// Thread body: host = server up to the first ':'; prints "interfaceType:%s\n" to standard
// output and sets the engine's connection type.
void InterfaceTypeProbe(const std::string& server);

// Logs "/nCon Type = %s\n" (the two characters "/n", as the log has always had them) and gives
// text when it is exactly "WiFi" or "Ethernet", else "--".
std::string ConnTypeText(std::string_view text);

}  // namespace zorvi::agent
