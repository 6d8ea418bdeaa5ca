/*
 * Tests three writers (copyFile, writeFileAtomic and createFresh) against whatever already sits at
 * the destination name. Each test works in its own temp folder, writes inputs with put, runs a
 * writer and reads the result back with slurp. The checks cover four things: a longer old
 * destination must be cut to the new length; a failed copy must leave the destination untouched;
 * copying a file onto itself must be refused under every spelling of its path; and links, FIFOs or
 * folders planted at the destination name must be replaced or rejected, never written through.
 */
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

// Reads the whole file in binary, so comparisons are byte for byte; a file that cannot be opened
// gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary ofstream is closed at the end of this statement, so the file is complete before
// the caller copies or reads it; an existing file is truncated.
void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

TEST(CopyFile, ReplacesTheWholeDestination) {
  auto dir = fs::path(test::tempDir("copy-replace"));
  std::string big;
  // Appends "0,1,2,…" until the length passes 3 MiB + 17; the odd tail keeps the size off a
  // multiple of 1 MiB, and the last number may overshoot by a few bytes.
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
    // Clears the previous round's result so the "-" case really starts with no destination;
    // removing an absent file is not an error.
    fs::remove(dir / "dst");
    if (c.before != "-") put(dir / "dst", c.before);
    put(dir / "src", c.source);
    auto r = copyFile(dir / "src", dir / "dst");
    ASSERT_TRUE(r) << r.error().message;
    // A size check catches a leftover tail: "short" over the 47-byte old text must leave exactly 5
    // bytes.
    EXPECT_EQ(fs::file_size(dir / "dst"), c.source.size());
    // Compares with == inside EXPECT_TRUE, so a mismatch in the big case does not print both
    // multi-megabyte strings.
    EXPECT_TRUE(slurp(dir / "dst") == c.source);
  }
}

TEST(CopyFile, Failures) {
  auto dir = fs::path(test::tempDir("copy-fail"));
  put(dir / "src", "content");
  put(dir / "keep", "kept");

  // With no source, "keep" must still read "kept" afterwards, so the destination may not be
  // truncated before the source has opened.
  auto missing = copyFile(dir / "nothing", dir / "keep");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + (dir / "nothing").string() + ": no such file or directory");
  EXPECT_EQ(slurp(dir / "keep"), "kept");

  // A missing parent folder is reported with the destination path in the message.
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
  // A hard link is the same file under another name, and dir/"."/"src" differs from dir/"src" only
  // in spelling, so comparing path text alone would miss both.
  fs::create_hard_link(dir / "src", dir / "link");
  for (const auto& dst : {dir / "src", dir / "link", dir / "." / "src"}) {
    auto r = copyFile(dir / "src", dst);
    ASSERT_FALSE(r) << dst;
    EXPECT_EQ(slurp(dir / "src"), "precious");
  }
}

// A neighbour who can write to a shared folder plants an entry at a name we
// are about to write. Each writer must replace it and leave what it pointed
// to untouched, and must fail, not write elsewhere, when a folder is there.
TEST(FreshFiles, PlantedEntriesAreReplacedNotFollowed) {
  auto dir = fs::path(test::tempDir("fresh-planted"));
  const fs::path victim = dir / "victim";
  const std::string precious = "keep me";
  put(dir / "src", "new bytes");
  using Plant = void (*)(const fs::path&, const fs::path&);
  struct Case {
    const char* what;
    Plant plant;
  } plants[] = {
#ifndef _WIN32
      // Symbolic links need a privilege on Windows that a neighbour lacks.
      {"link to a file", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }},
      {"dangling link",
       [](const fs::path& at, const fs::path& v) { fs::create_symlink(v.string() + ".no", at); }},
      {"FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0666); }},
#endif
      {"hard link", [](const fs::path& at, const fs::path& v) { fs::create_hard_link(v, at); }},
      {"old file", [](const fs::path& at, const fs::path&) { put(at, "a longer old content"); }},
  };
  using Write = Status (*)(const fs::path& dst, const fs::path& dir);
  struct Writer {
    const char* name;
    fs::path at;  // the name the writer opens
    Write write;
  } writers[] = {
      {"copyFile", dir / "copy.partial.mp4",
       [](const fs::path& dst, const fs::path& d) { return copyFile(d / "src", dst); }},
      {"writeFileAtomic", dir / "picture.png.tmp",
       [](const fs::path&, const fs::path& d) { return writeFileAtomic(d / "picture.png", "new bytes"); }},
      {"createFresh", dir / "render.partial.mp4",
       [](const fs::path& dst, const fs::path&) { return createFresh(dst); }},
  };
  for (const Writer& w : writers) {
    for (const Case& c : plants) {
      // The victim is rewritten each round, so one writer's damage does not spill into the next
      // case.
      put(victim, precious);
      fs::remove(w.at);
      c.plant(w.at, victim);
      Status st = w.write(w.at, dir);
      ASSERT_TRUE(st) << w.name << " over a " << c.what << ": " << st.error().message;
      EXPECT_EQ(slurp(victim), precious) << w.name << " over a " << c.what;
      // writeFileAtomic opens the .tmp name but leaves its result at picture.png; the other
      // writers leave it at the name they opened.
      fs::path result = w.at.extension() == ".tmp" ? dir / "picture.png" : w.at;
      // symlink_status does not follow links, so a planted link left in place shows up as a
      // symlink here rather than as regular.
      EXPECT_EQ(fs::symlink_status(result).type(), fs::file_type::regular) << w.name << " " << c.what;
      // createFresh writes no content, so its file must be empty, and even the longer "old file"
      // text must be gone.
      EXPECT_EQ(slurp(result), w.write == writers[2].write ? "" : "new bytes") << w.name << " " << c.what;
    }
    fs::remove(w.at);
    // With a folder at the name, the writer must fail and leave the folder standing.
    fs::create_directory(w.at);
    EXPECT_FALSE(w.write(w.at, dir)) << w.name << " over a folder";
    EXPECT_TRUE(fs::is_directory(w.at));
    fs::remove(w.at);
  }
}

}  // namespace
}  // namespace gb
