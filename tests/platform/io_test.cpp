#include "util/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/clips.h"

namespace gb {
namespace {

namespace fs = std::filesystem;

TEST(IoKit, TemporaryFilesAndFoldersGoWithTheirOwner) {
  std::string file;
  fs::path dir;
  {
    auto t = makeTempFile("io-kit-", ".raw");
    ASSERT_TRUE(t) << t.error().message;
    TempFile moved = std::move(*t);
    EXPECT_TRUE(t->path().empty());  // the moved-from one owns nothing
    file = moved.path();
    ASSERT_TRUE(fs::is_regular_file(pathFromUtf8(file)));
    EXPECT_EQ(fs::file_size(pathFromUtf8(file)), 0u);
    EXPECT_TRUE(file.ends_with(".raw"));

    auto d = makeTempDir("io-kit-");
    ASSERT_TRUE(d) << d.error().message;
    dir = d->path();
    std::ofstream(dir / "inside.txt") << "x";
    ASSERT_TRUE(fs::exists(dir / "inside.txt"));
  }
  EXPECT_FALSE(fs::exists(pathFromUtf8(file)));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(IoKit, WritesAndReadsWholeFilesInBinary) {
  fs::path p = fs::path(test::tempDir("io-kit")) / "data.bin";
  // Line ends and NUL bytes pass unchanged (text mode would turn "\n" into
  // "\r\n" on Windows); several megabytes take several system calls.
  std::string data = std::string("a\nb\r\n\0c", 7);
  while (data.size() < 5 * 1024 * 1024) data += data;
  {
    auto fd = openFile(p, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_TRUE(writeAll(fd->get(), data, "data.bin"));
    ASSERT_TRUE(fd->close("data.bin"));
    EXPECT_FALSE(*fd);
  }
  auto fd = openFile(p, O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message;
  auto back = readAll(fd->get(), "data.bin");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);

  // Writing where only reading is allowed names the file and the reason.
  auto ro = openFile(p, O_RDONLY);
  ASSERT_TRUE(ro);
  auto st = writeAll(ro->get(), "x", "data.bin");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("write data.bin: ")) << st.error().message;

  auto missing = openFile(p.parent_path() / "none.bin", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.ends_with("none.bin: no such file or directory"))
      << missing.error().message;
}

}  // namespace
}  // namespace gb
