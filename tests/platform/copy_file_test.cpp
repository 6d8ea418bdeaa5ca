#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/clips.h"
#include "util/files.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

TEST(CopyFile, ReplacesTheWholeDestination) {
  auto dir = fs::path(test::tempDir("copy-replace"));
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += std::to_string(i) + ",";
  struct Case {
    std::string before;  // existing destination content; "-" for none
    std::string source;
  } cases[] = {
      {"-", "fresh"},
      {"a much longer old content that must not survive", "short"},
      {"old", ""},
      {"old", big},  // several buffers
  };
  for (const auto& c : cases) {
    fs::remove(dir / "dst");
    if (c.before != "-") put(dir / "dst", c.before);
    put(dir / "src", c.source);
    auto r = copyFile(dir / "src", dir / "dst");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(fs::file_size(dir / "dst"), c.source.size());
    EXPECT_TRUE(slurp(dir / "dst") == c.source);
  }
}

TEST(CopyFile, Failures) {
  auto dir = fs::path(test::tempDir("copy-fail"));
  put(dir / "src", "content");
  put(dir / "keep", "kept");

  auto missing = copyFile(dir / "nothing", dir / "keep");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + (dir / "nothing").string() + ": no such file or directory");
  EXPECT_EQ(slurp(dir / "keep"), "kept");

  auto noFolder = copyFile(dir / "src", dir / "no-such-folder" / "dst");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().message,
            "open " + (dir / "no-such-folder" / "dst").string() + ": no such file or directory");
}

// Opening the destination truncates it; were it the source itself, the
// copy would destroy the only copy of the content.
TEST(CopyFile, OntoItselfIsRefusedAndLosesNothing) {
  auto dir = fs::path(test::tempDir("copy-self"));
  put(dir / "src", "precious");
  fs::create_hard_link(dir / "src", dir / "link");
  for (const auto& dst : {dir / "src", dir / "link", dir / "." / "src"}) {
    auto r = copyFile(dir / "src", dst);
    ASSERT_FALSE(r) << dst;
    EXPECT_EQ(slurp(dir / "src"), "precious");
  }
}

}  // namespace
}  // namespace gb
