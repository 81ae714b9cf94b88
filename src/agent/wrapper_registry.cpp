/*
 * Keeps test types in a vector searched in order by exact name. Register replaces in place, so a
 * replaced type keeps its position.
 */
#include "agent/wrapper_registry.h"

namespace zorvi::agent {

void TestRegistry::Register(std::string name, std::string code, TestFactory factory) {
  for (TestType& t : types_) {
    if (t.name == name) {
      t.code = std::move(code);
      t.factory = std::move(factory);
      return;
    }
  }
  types_.push_back(TestType{std::move(name), std::move(code), std::move(factory)});
}

// The pointer points into types_, so it stays valid only until a later Register appends.
const TestType* TestRegistry::Find(std::string_view name) const {
  for (const TestType& t : types_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace zorvi::agent
