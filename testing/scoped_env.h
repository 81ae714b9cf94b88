// ScopedEnv: sets an environment variable for a test's scope and gives back what was there
// before (its value, or its absence) when it goes. setenv/unsetenv on Linux, _putenv_s on
// Windows, so that the same test sets a variable on both systems.
//
// Thread safety: the environment is the process's; make and drop these on the test's thread,
// while no other thread of the test reads the variable.
// Failure: a variable that cannot be set throws std::runtime_error (a broken environment).
#pragma once

#include <optional>
#include <string>

namespace zorvi::testing {

class ScopedEnv {
 public:
  // Sets name to value; with no value, removes it. (On Windows an empty value also removes
  // it: the system keeps no empty variables.)
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace zorvi::testing
