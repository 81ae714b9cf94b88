// The update server's version file ("version.txt") and the application name it must name.
//
// The file is plain text: lines ending in CR, LF or CR LF, blank lines allowed, keys compared
// without regard to letter case, blanks after the '=' skipped, any order, other lines ignored:
//   appname=<name>        must begin with the application's name (case-insensitive prefix)
//   majorversion=<n>      decimal
//   minorversion=<n>      decimal
//   revision=<letter>     the first character, only if it is a letter
//   sha256=<64 hex>       the checksum the application download must have (optional; a value
//                         that is not 64 hexadecimal digits is a checksum nothing matches)
// An "appname=" for another application stops the reading and sets the version to 0.0 without
// a revision. Keys that are missing leave the version as it was; the checksum, which belongs
// to one file, is cleared by every file that is read. The text ends at its first zero byte.
//
// Thread safety: pure functions over the caller's record. Failure: none; a value that is not a
// number reads as 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::host {

struct ServerVersion {
  int32_t major = -1;  // -1: no version file read yet
  int32_t minor = 0;
  char revision = 0;        // a letter, or 0 for none
  bool has_sha256 = false;  // the file named a checksum
  std::string sha256;       // 64 lower-case hexadecimal digits; empty when the value was not
};

// Reads body into version. An empty body changes nothing.
void ParseVersionFile(std::string_view body, std::string_view app_name, ServerVersion* version);

// The application's name from the program path: the file name after the last '/' or '\',
// leading '.' characters skipped, cut at its last '.' ("C:\apps\agent.exe" and "./agent.exe"
// give "agent", "/opt/zorvi-5.46/bin/zorvi" gives "zorvi").
std::string AppNameFromProgramPath(std::string_view path);

}  // namespace zorvi::host
