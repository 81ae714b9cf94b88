/*
 * Sets or removes one environment variable for a scope: the constructor records the old value, or
 * its absence, before Put changes it, and the destructor hands that record back to Put.
 */
#include "testing/scoped_env.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace zorvi::testing {
namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
#if defined(_WIN32)
  const int result = _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  const int result = value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
#endif
  if (result != 0) throw std::runtime_error("cannot set " + name);
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // getenv must be read before Put, because afterwards the earlier value is gone.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  Put(name_, value);
}

ScopedEnv::~ScopedEnv() {
  try {
    Put(name_, previous_);
  } catch (const std::runtime_error&) {
    // A destructor cannot report it; the next test that reads the variable will.
  }
}

}  // namespace zorvi::testing
