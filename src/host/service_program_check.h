// Whether the service manager can run the program that "install" puts in a system service.
//
// The system service does not run as the installing user: it runs under a user of its own (a
// dynamic user, or the package's "zorvi" user), which is neither the owner nor in the group of
// a program built in someone's home. Unless every directory on the program's path lets others
// through (their x bit) and the program lets others run it, the unit fails with 203/EXEC and
// restarts every few seconds, while install would report success. A user service runs as the
// user who installs it, so nothing is checked for one.
//
// Thread safety: pure apart from the examine function. Failure: the problem is the answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/path_access.h"
#include "platform/service_unit.h"

namespace zorvi::host {

using PathExaminer = std::function<std::optional<platform::PathMode>(const std::string& path)>;

// "" when the service can run executable (an absolute path); otherwise what stops it, and
// where to put the program instead, as lines for standard error.
std::string ServiceProgramProblem(const std::string& executable, platform::ServiceScope scope,
                                  const PathExaminer& examine = platform::ExaminePath);

}  // namespace zorvi::host
