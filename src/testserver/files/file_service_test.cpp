/*
 * Tests FileService against a temporary tree. The tree is a www directory with subdirectories,
 * files of several types, a hidden file and two symbolic links: one points back into the tree and
 * one to a secret beside it. A table of paths, each with its expected status and, for 200, its
 * content type and body, runs through Serve. Further tests cover an empty root, a root that is a
 * file or missing, and ContentTypeFor on its own.
 */
#include "testserver/files/file_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace zorvi::testserver {
namespace {

using zorvi::testing::TempDir;
using zorvi::testing::WriteFileBytes;

// A file answer carries a descriptor and a size. pread from offset 0 reads it without moving the
// descriptor's offset, and a failed read yields an empty body.
std::string BodyOf(const HttpResponse& response) {
  if (!response.file.valid()) return response.body;
  std::string body(response.file_size, '\0');
  ssize_t n = pread(response.file.get(), body.data(), body.size(), 0);
  body.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return body;
}

// A served tree inside a parent that also holds a secret the tree must not reveal.
class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.File("www");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/css").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(root_ + "/index.html", "<html>demo</html>"));
    ASSERT_TRUE(WriteFileBytes(root_ + "/sub/index.html", "sub index"));
    ASSERT_TRUE(WriteFileBytes(root_ + "/css/a b.css", "body{}"));
    ASSERT_TRUE(WriteFileBytes(root_ + "/data.bin", std::string("\x00\x01\x02", 3)));
    ASSERT_TRUE(WriteFileBytes(root_ + "/app.JS", "x=1"));
    ASSERT_TRUE(WriteFileBytes(root_ + "/.hidden", "h"));
    ASSERT_TRUE(WriteFileBytes(dir_.File("secret.txt"), "secret"));
    // escape.txt leads out of the tree to secret.txt, while inside.html stays within it. Both
    // links use absolute targets.
    ASSERT_EQ(symlink(dir_.File("secret.txt").c_str(), (root_ + "/escape.txt").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/index.html").c_str(), (root_ + "/inside.html").c_str()), 0);
  }

  TempDir dir_;
  std::string root_;
};

struct FileCase {
  const char* name;
  const char* path;  // below /plimsek/, as it arrives
  int status;
  const char* content_type;  // for 200 answers
  std::string body;          // for 200 answers
};

class FileServeTest : public FileServiceTest, public ::testing::WithParamInterface<FileCase> {};

// Each case builds its own FileService over the tree from SetUp.
TEST_P(FileServeTest, Answers) {
  const FileCase& c = GetParam();
  FileService files(root_);
  ASSERT_TRUE(files.valid());
  HttpResponse response = files.Serve(c.path);
  EXPECT_EQ(response.status, c.status) << response.body;
  if (c.status == 200) {
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(BodyOf(response), c.body);
    // body_size must agree with the bytes actually read from the file.
    EXPECT_EQ(response.body_size(), c.body.size());
  } else {
    // A refusal is checked only for not leaking the secret's contents.
    EXPECT_EQ(BodyOf(response).find("secret"), std::string::npos);
  }
}

// Each case supplies its own test name. Encoded ".." and encoded '/' are refused like plain ones
// because decoding comes first. The two 400 cases fail in the decoder. missing_below_a_file is 404
// because realpath fails with ENOTDIR.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileServeTest,
    ::testing::Values(
        FileCase{"html", "index.html", 200, "text/html; charset=utf-8", "<html>demo</html>"},
        FileCase{"root_gives_index", "", 200, "text/html; charset=utf-8", "<html>demo</html>"},
        FileCase{"directory_gives_its_index", "sub/", 200, "text/html; charset=utf-8", "sub index"},
        FileCase{"directory_without_index", "empty", 403, "", ""},
        FileCase{"percent_encoded_blank", "css/a%20b.css", 200, "text/css; charset=utf-8",
                 "body{}"},
        FileCase{"binary", "data.bin", 200, "application/octet-stream",
                 std::string("\x00\x01\x02", 3)},
        FileCase{"extension_case_ignored", "app.JS", 200, "text/javascript; charset=utf-8", "x=1"},
        FileCase{"doubled_slashes_and_dots", "sub//./index.html", 200, "text/html; charset=utf-8",
                 "sub index"},
        FileCase{"link_inside_the_tree", "inside.html", 200, "text/html; charset=utf-8",
                 "<html>demo</html>"},
        FileCase{"missing", "nothing.js", 404, "", ""},
        FileCase{"missing_below_a_file", "index.html/x", 404, "", ""},
        FileCase{"hidden", ".hidden", 404, "", ""},
        FileCase{"dot_dot", "../secret.txt", 403, "", ""},
        FileCase{"dot_dot_inside", "sub/../../secret.txt", 403, "", ""},
        FileCase{"encoded_dot_dot", "%2e%2e/secret.txt", 403, "", ""},
        FileCase{"encoded_slash_dot_dot", "sub%2f..%2f..%2fsecret.txt", 403, "", ""},
        FileCase{"link_leading_out", "escape.txt", 403, "", ""},
        FileCase{"encoded_nul", "index.html%00.png", 400, "", ""},
        FileCase{"broken_escape", "index%2", 400, "", ""}),
    [](const auto& test) { return std::string(test.param.name); });

// An empty root leaves valid() false and answers every path with 404.
TEST_F(FileServiceTest, NoRootServesNothing) {
  FileService files("");
  EXPECT_FALSE(files.valid());
  EXPECT_EQ(files.Serve("index.html").status, 404);
}

// A root must resolve to a directory: a regular file and a missing path both leave valid() false.
TEST_F(FileServiceTest, ARootThatIsAFileIsNotValid) {
  EXPECT_FALSE(FileService(root_ + "/index.html").valid());
  EXPECT_FALSE(FileService(dir_.File("missing")).valid());
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(ContentTypeFor("a/b/page.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("x.json"), "application/json");
  EXPECT_EQ(ContentTypeFor("x.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeFor("x.png"), "image/png");
  EXPECT_EQ(ContentTypeFor("noextension"), "application/octet-stream");
  // The dot in "dir.d" belongs to a directory name, which is stripped before the extension is
  // sought.
  EXPECT_EQ(ContentTypeFor("dir.d/noextension"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace zorvi::testserver
