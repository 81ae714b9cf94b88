#include "agent/file_path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::agent {
namespace {

TEST(FilePathRulesTest, DotSegmentsThatLeaveTheFileRootInEveryForm) {
  struct Case {
    const char* path;
    bool stays;
  } cases[] = {
      {"/plimsek/a.txt", true},
      {"/plimsek/files/x.js", true},
      {"/plimsek/./a.txt", true},
      {"/plimsek/x/../a.txt", true},  // climbs back into the root only
      {"/plimsek/a..b.txt", true},    // dots inside a name
      {"/plimsek/..a", true},
      {"/plimsek/a.txt?q=../../x", true},  // the query is no path
      {"/plimsek/../secret", false},
      {"/plimsek/..", false},
      {"/plimsek/a/../../secret", false},
      {"/plimsek/%2e%2e/secret", false},
      {"/plimsek/%2E%2e/secret", false},
      {"/plimsek/.%2e/secret", false},
      {"/plimsek/..%2fsecret", false},
      {"/plimsek/..%2Fsecret", false},
      {"/plimsek/..\\secret", false},
      {"/plimsek/..%5csecret", false},
      {"/plimsek/a\\..\\..\\secret", false},
      {"/plimsek/%252e%252e/secret", false},  // decoded twice by a second layer
      {"/plimsek/..;x/secret", false},        // a path parameter after the dots
      {"/plimsek/.. /secret", false},         // a trailing blank that a server trims
      {"/plimsek/x/%2e%2e/%2e%2e/secret", false},
  };
  for (const Case& c : cases) EXPECT_EQ(StaysUnderFileRoot(c.path), c.stays) << c.path;
}

TEST(FilePathRulesTest, RedirectsOnlyToTheSameHostAndPortUnderTheRoot) {
  struct Case {
    const char* next_host;
    const char* next_path;
    bool followed;
  } cases[] = {
      {"files.example", "/plimsek/b.txt", true},
      {"FILES.example", "plimsek/b.txt", true},  // host names in any case; no leading '/'
      {"files.example:8080", "/plimsek/b.txt", true},
      {"files.example:80", "/plimsek/b.txt", false},  // another port
      {"files.example:x", "/plimsek/b.txt", false},
      {"other.example", "/plimsek/b.txt", false},
      {"other.example:8080", "/plimsek/b.txt", false},
      {"files.example.other.example", "/plimsek/b.txt", false},
      {"files.example", "/secret", false},
      {"files.example", "/plimsek/../secret", false},
      {"files.example", "/plimsek/%2e%2e/secret", false},
      // An absolute location keeps the host text and is the whole path.
      {"files.example", "http://files.example:8080/plimsek/b.txt", true},
      {"files.example", "HTTP://Files.Example:8080/plimsek/b.txt", true},
      {"files.example", "http://files.example/plimsek/b.txt", false},  // port 80
      {"files.example", "http://other.example:8080/plimsek/b.txt", false},
      {"files.example", "http://files.example:8080/secret", false},
      {"files.example", "http://files.example:8080", false},
      {"files.example", "ftp://files.example:8080/plimsek/b.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileRedirectAllowed("files.example", 8080, c.next_host, c.next_path), c.followed)
        << c.next_host << " " << c.next_path;
  }
}

}  // namespace
}  // namespace zorvi::agent
