// The test types a page can ask for: the "testtype" name, the test code that state replies
// report while it runs, and how to build its wrapper. Looked up exactly (case-sensitive) in
// registration order. Each wrapper joins the table when it is built (see wrappers/).
//
// Thread safety: filled before the instance starts taking messages; read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wrapper_request.h"

namespace zorvi::agent {

class CVarnTest;

using TestFactory = std::function<std::unique_ptr<CVarnTest>(const TestRequest&)>;

struct TestType {
  std::string name;  // the "testtype" value, e.g. "speed"
  std::string code;  // the current test code while it runs, e.g. "02"
  TestFactory factory;
};

class TestRegistry {
 public:
  // A later registration of the same name replaces the earlier one.
  void Register(std::string name, std::string code, TestFactory factory);
  const TestType* Find(std::string_view name) const;
  size_t size() const { return types_.size(); }

 private:
  std::vector<TestType> types_;
};

}  // namespace zorvi::agent
