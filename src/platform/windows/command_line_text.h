// A Windows command line from a program and its arguments, each quoted so that the C runtime's
// parser of the started program reads back exactly these words (the service's image path,
// CreateProcessA). Windows only; used by the files of this folder.
//
// Thread safety: a pure function. Failure: none.
#pragma once

#include <string>
#include <vector>

namespace zorvi::platform {

std::string CommandLineText(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace zorvi::platform
