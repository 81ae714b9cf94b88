// Tells the service manager how the service is doing: the notify datagram protocol of a
// Type=notify systemd unit, written small so that the agent needs no libsystemd.
//
// The service manager passes a Unix datagram socket in the environment variable NOTIFY_SOCKET
// (a path, or "@name" for an abstract socket); each state is one datagram of "KEY=value" lines
// ("READY=1", "STOPPING=1", "STATUS=...", "ERRNO=n" for a start that failed). Without the
// variable there is no service manager to tell and every call does nothing.
//
// Windows: the service control manager instead; "READY=1" reports the service running,
// "STOPPING=1" stop-pending, and "ERRNO=n" a failed start: the exit code the manager shows
// becomes n (a service-specific error) and the machine beeps for a second, the only sign a
// service without a desktop can give.
//
// Thread safety: any thread; every call opens, sends and closes its own socket.
// Failure: a datagram that cannot be sent is dropped; the answer says whether it went out.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::platform {

inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

// True when the process was started by a service manager that listens for its states.
bool ServiceManagerListens();

// Sends state (for example "READY=1\nSTATUS=Listening") to the service manager's socket.
// False when there is none or the datagram did not go out.
bool NotifyServiceManager(std::string_view state);

// The same to an explicit socket address ("/path" or "@abstract"); for tests and for callers
// that read the variable once.
bool NotifySocketAddress(const std::string& address, std::string_view state);

}  // namespace zorvi::platform
