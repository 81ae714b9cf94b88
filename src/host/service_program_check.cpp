/*
 * Decides whether the service manager can run a program placed in a system-scope service. It walks
 * every directory from the root down to the program and asks the examiner for each mode. The first
 * path that cannot be examined, or lacks the others-execute bit, yields an error message followed
 * by advice on where to put the program. A user-scope service is not checked and gets an empty
 * answer.
 */
#include "host/service_program_check.h"

#include <cstdio>
#include <vector>

namespace zorvi::host {
namespace {

// The execute bit for users who are neither the owner nor in the group; on a directory it lets
// them pass through.
constexpr uint32_t kOthersExecute = 01;

std::string Octal(uint32_t permissions) {
  char text[8];
  // Keeps only the permission bits, as four octal digits: 01777 prints "0777".
  std::snprintf(text, sizeof(text), "%04o", permissions & 0777);
  return text;
}

std::string Advice(const std::string& executable) {
  return "Put the program where every user may run it, for example:\n"
         "  sudo install -m 755 " +
         executable +
         " /usr/local/bin/zorvi\n"
         "  sudo /usr/local/bin/zorvi install\n"
         "(or install the Debian package, which brings its own service).\n";
}

}  // namespace

std::string ServiceProgramProblem(const std::string& executable, platform::ServiceScope scope,
                                  const PathExaminer& examine) {
  if (scope != platform::ServiceScope::kSystem) return "";
  if (executable.empty() || executable[0] != '/') {
    return "zorvi: the service needs the program's full path, not \"" + executable + "\"\n";
  }
  // Every directory from the root down ("/", "/root", ...), then the program itself.
  std::vector<std::string> paths;
  // For "/usr/bin/z": slash 0 gives "/", then 4 gives "/usr", then 8 gives "/usr/bin", then npos
  // ends the loop. The program is added after it.
  for (size_t slash = 0; slash != std::string::npos; slash = executable.find('/', slash + 1)) {
    paths.push_back(executable.substr(0, slash == 0 ? 1 : slash));
  }
  paths.push_back(executable);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // The last entry is the program itself, which changes the wording from "let through" to "be
    // run".
    const bool program = i + 1 == paths.size();
    const std::optional<platform::PathMode> mode = examine(path);
    std::string problem = "zorvi: the service cannot run " + executable;
    if (!mode) {
      problem += ": " + path + " cannot be examined\n";
    } else if ((mode->permissions & kOthersExecute) == 0) {
      problem += ": it runs as a user of its own, and " + path;
      problem += program ? " may not be run by other users" : " does not let other users through";
      problem += " (mode " + Octal(mode->permissions) + ")\n";
    } else {
      // Only a path that passes moves on; the first failing one returns its message, so at most
      // one problem is reported.
      continue;
    }
    problem += Advice(executable);
    return problem;
  }
  return "";
}

}  // namespace zorvi::host
