/*
 * Tests the activity log and the helpers around it. ActivityLog splits added text into numbered
 * lines, keeps a bounded window of them and hands back those after a given number. logf formats
 * only when given arguments, and LineLogger feeds complete lines of streamed process output into
 * the shared log while holding back an unfinished tail. LimitedBuf keeps only the newest bytes,
 * cmdLine builds a shortened display form of a command, and humanSize rounds a file's size. Tests
 * that use the process-wide activityLog() first note its last number and read only what comes
 * after, since earlier tests may have logged there already.
 */
#include "log/log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/clips.h"
#include "log/format.h"
#include "log/writers.h"

namespace gb {
namespace {

// Keeps only each line's text, so whole runs of lines compare as plain string lists.
std::vector<std::string> texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(ActivityLog, SplitsTextIntoLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Trailing breaks add no lines but inner empty lines stay, so "a\n\nb\n\n" gives a, "", b. Empty
  // text still makes one empty line, and "\r\r\n" counts as a single break.
  const Case cases[] = {
      {"a\n\nb\n\n", {"a", "", "b"}},
      {"x\r\n", {"x"}},
      {"", {""}},
      {"one\r\r\ntwo", {"one", "two"}},
  };
  for (const auto& c : cases) {
    ActivityLog log;
    log.add("info", c.text);
    auto s = log.since(0);
    EXPECT_EQ(texts(s.lines), c.lines) << c.text;
    // In a fresh log numbering starts at 1, so the last number equals the line count.
    EXPECT_EQ(s.last, static_cast<int64_t>(c.lines.size()));
    for (size_t i = 0; i < s.lines.size(); ++i) EXPECT_EQ(s.lines[i].n, static_cast<int64_t>(i + 1));
  }
}

TEST(ActivityLog, KeepsNewest3000AndSendsNewest1000) {
  ActivityLog log;
  for (int i = 1; i <= 3500; ++i) log.add("ff", std::to_string(i));
  auto all = log.since(0);
  EXPECT_EQ(all.last, 3500);
  ASSERT_EQ(all.lines.size(), 1000u);
  // Of 3500 lines, 501 to 3500 are kept, but a call from 0 returns only the newest 1000, 2501 to
  // 3500.
  EXPECT_EQ(all.lines.front().n, 2501);
  EXPECT_EQ(all.lines.back().n, 3500);

  // The oldest kept line is 501: asking from 499 still starts there.
  auto tail = log.since(3490);
  // Lines numbered after 3490 are returned: 3491 to 3500, ten in all.
  ASSERT_EQ(tail.lines.size(), 10u);
  EXPECT_EQ(tail.lines.front().text, "3491");
  EXPECT_TRUE(log.since(3500).lines.empty());
  // Asking from the last number yields no lines but still reports it, so a poller keeps its place.
  EXPECT_EQ(log.since(3500).last, 3500);
}

TEST(ActivityLog, TextWithoutArgumentsIsNotFormatted) {
  int64_t before = activityLog().since(0).last;
  // The braces would be a format field, but with no arguments the text is logged unchanged.
  logf("info", "100% {} done");
  logf("info", "{} of {}", 1, 2);
  auto s = activityLog().since(before);
  EXPECT_EQ(texts(s.lines), (std::vector<std::string>{"100% {} done", "1 of 2"}));
}

TEST(LineLogger, LogsCompleteLinesAndKeepsTheRest) {
  int64_t before = activityLog().since(0).last;
  LineLogger w("ff");
  // A lone "\r" ends a line, as progress output uses it; the trailing "fra" waits for more input.
  w.write("frame=1\rframe=2\rfra");
  EXPECT_EQ(texts(activityLog().since(before).lines), (std::vector<std::string>{"frame=1", "frame=2"}));
  // The held "fra" joins "me=3". Blank or whitespace-only lines are dropped and the others
  // trimmed.
  w.write("me=3\r\n   \n\t\r  spaced out  \n");
  auto lines = activityLog().since(before).lines;
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"frame=1", "frame=2", "frame=3", "spaced out"}));
  for (const auto& l : lines) EXPECT_EQ(l.kind, "ff");
  w.write("unfinished");
  EXPECT_EQ(activityLog().since(before).lines.size(), 4u);
  // text() keeps the raw stream, untrimmed and including the unfinished tail.
  EXPECT_TRUE(w.text().ends_with("spaced out  \nunfinished"));
}

// After 3000 + 2000 bytes the oldest 904 go, leaving 2096 a's then 2000 b's. A single write over
// 4096 keeps only its own end.
TEST(LimitedBuf, KeepsLast4096Bytes) {
  LimitedBuf b;
  b.write(std::string(3000, 'a'));
  b.write(std::string(2000, 'b'));
  ASSERT_EQ(b.text().size(), 4096u);
  EXPECT_EQ(b.text().substr(0, 2096), std::string(2096, 'a'));
  EXPECT_EQ(b.text().substr(2096), std::string(2000, 'b'));
  b.write(std::string(5000, 'c'));
  EXPECT_EQ(b.text(), std::string(4096, 'c'));
}

TEST(CmdLine, DisplayForm) {
  // The prefix is 18 characters, so 482 more make exactly 500.
  std::string graph500 = "[0:v]scale=100:80;" + std::string(482, 'x');
  ASSERT_EQ(graph500.size(), 500u);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Paths shrink to file names, quoted when they hold a space or a quote. Arguments over the limit
  // are cut to 400 characters, with the full length noted.
  const Case cases[] = {
      {{"-i", "/videos/my clip.mp4", "-y", "/out/a.mp4"}, "ffmpeg -i \"my clip.mp4\" -y a.mp4"},
      {{"-vf", "scale=w=1/2:h=80"}, "ffmpeg -vf scale=w=1/2:h=80"},
      {{"-filter_complex", graph500},
       "ffmpeg -filter_complex \"" + graph500.substr(0, 400) + "… (500 characters)\""},
      {{"-r", "a/b"}, "ffmpeg -r a/b"},  // short: not treated as a path
      {{"-metadata", "title=it's"}, "ffmpeg -metadata \"title=it's\""},
      {{"C:\\clips\\in.mov"}, "ffmpeg in.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmdLine("/usr/bin/ffmpeg", c.args), c.want);
  EXPECT_EQ(cmdLine("C:\\tools\\ffmpeg.exe", {}), "ffmpeg.exe");
}

TEST(HumanSize, RoundsAtShownPrecision) {
  std::string dir = test::tempDir("humansize");
  struct Case {
    int64_t size;
    std::string want;
  };
  // Below a megabyte sizes show as whole KB, rounded: 512 is 0.5 KB and shows 0, while 1600 is
  // about 1.56 KB and shows 2. 1048575 stays at "1024 KB"; MB takes one decimal and GB two.
  const Case cases[] = {
      {0, "0 KB"},          {512, "0 KB"},           {513, "1 KB"},
      {1600, "2 KB"},       {1048576, "1.0 MB"},     {1073741824, "1.00 GB"},
      {1048575, "1024 KB"},
  };
  for (const auto& c : cases) {
    std::string p = dir + "/f" + std::to_string(c.size);
    { std::ofstream(p).close(); }
    // truncate gives the file its exact size without writing any content.
    ASSERT_EQ(::truncate(p.c_str(), c.size), 0);
    EXPECT_EQ(humanSize(p), c.want) << c.size;
  }
  EXPECT_EQ(humanSize(dir + "/missing"), "?");
}

}  // namespace
}  // namespace gb
