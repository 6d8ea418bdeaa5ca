/*
 * Tests the ffmpeg runner: progress parsing, failure messages and the process runs themselves.
 * ProgressReader gets timed key=value lines directly, so its fractions and throttled log lines can
 * be checked without a process. errorTail, FailureCause, failureText and isNoiseLine are checked
 * on fixed text. The run tests start a scripted helper built beside the tests, or the real ffmpeg.
 * They check the error message, the activity log, and that no child process remains after kills,
 * cancels and watchdog stops. Log checks take a mark first and read only later lines, so output
 * from earlier tests does not interfere.
 */
#include "process/ffmpeg_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "common/clips.h"
#include "common/net.h"
#include "common/procs.h"
#include "log/format.h"
#include "log/log.h"
#include "platform/net.h"
#include "util/semaphore.h"
#include "util/text.h"

namespace gb {
namespace {

namespace fs = std::filesystem;
using Clock = ProgressReader::Clock;
using std::chrono::milliseconds;

// Test helper programs are built next to the test executables.
std::string helper(const std::string& name) {
  // The helper lives in a tests folder beside the GB_BINARY file.
  return (fs::path(GB_BINARY).parent_path() / "tests" / name).string();
}

// Asking for lines after the largest possible position returns none, only the current last
// position, which later reads start from.
int64_t logMark() { return activityLog().since(std::numeric_limits<int64_t>::max()).last; }

// Lines written after the mark, of one kind only, such as "ff" or "cmd".
std::vector<LogLine> logSince(int64_t mark, std::string_view kind) {
  std::vector<LogLine> out;
  for (auto& l : activityLog().since(mark).lines) {
    if (l.kind == kind) out.push_back(l);
  }
  return out;
}

// Progress log lines among the "ff" lines (ffmpeg's own output is "ff" too).
std::vector<std::string> progressLines(int64_t mark) {
  std::vector<std::string> out;
  for (auto& l : logSince(mark, "ff")) {
    // Ours, not ffmpeg's own final statistics line, which also starts "frame=".
    if (l.text.starts_with("frame=") && l.text.find("s of ") != std::string::npos) out.push_back(l.text);
  }
  return out;
}

// ---- progress reading ----

struct ReaderStep {
  int atMs;  // time since start
  std::string line;
};

// One scripted feed: the total in seconds, timed lines, and the fractions and log lines expected
// from them.
struct ReaderCase {
  const char* name;
  double total;
  std::vector<ReaderStep> steps;
  std::vector<double> fractions;    // reported, in order
  std::vector<std::string> logged;  // progress log lines, in order
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ProgressReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Checks both outputs of the reader. One is the fractions passed to the callback. The other is the
// "ff" lines logged as progress= lines close blocks: at most one per more than 2 s of the given
// clock, except progress=end, which is always logged.
TEST_P(ProgressReaderTest, ReportsFractionsAndThrottlesTheLog) {
  const ReaderCase& c = GetParam();
  std::vector<double> got;
  // The clock's epoch; each step's time is an offset from it, so the throttle sees controlled
  // times, not the wall clock.
  Clock::time_point t0{};
  ProgressReader reader(
      c.total, [&](double f) { got.push_back(f); }, t0);
  int64_t mark = logMark();
  for (const auto& s : c.steps) reader.line(s.line, t0 + milliseconds(s.atMs));
  EXPECT_EQ(got, c.fractions);
  std::vector<std::string> logged;
  for (auto& l : logSince(mark, "ff")) logged.push_back(l.text);
  EXPECT_EQ(logged, c.logged);
}

// Worked numbers: 2500000 µs of a 10 s total is 0.25. out_time_ms is read as microseconds too, so
// 5000000 gives 0.5. N/A, negative and hh:mm:ss values report nothing. 3 s of 2 s is clamped to
// 1.0. A zero total reports no fraction but still logs. 1500000 µs of 60 s is 0.025. Fields never
// seen log as empty, and "frame=  7 " is trimmed to 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressReaderTest,
    ::testing::Values(ReaderCase{"Fractions",
                                 10,
                                 {{0, "out_time_us=2500000"},
                                  {0, "out_time_ms=5000000"},  // counts microseconds as well
                                  {0, "out_time_us=N/A"},
                                  {0, "out_time_us=-40000"},
                                  {0, "out_time=00:00:07.000000"}},
                                 {0.25, 0.5},
                                 {}},
                      ReaderCase{"PastTheEndIsExactlyOne", 2, {{0, "out_time_us=3000000"}}, {1.0}, {}},
                      ReaderCase{"TotalZeroReportsNothing",
                                 0,
                                 {{0, "frame=12"},
                                  {0, "fps=24.5"},
                                  {0, "out_time_us=500000"},
                                  {0, "speed=1.2x"},
                                  {0, "progress=end"}},
                                 {},
                                 {"frame=12 fps=24.5 speed=1.2x time=0.5s of 0.0s"}},
                      ReaderCase{"LogEveryTwoSecondsAndAlwaysTheEnd",
                                 60,
                                 {{500, "frame=1"},
                                  {500, "progress=continue"},  // too soon
                                  {2000, "frame=2"},
                                  {2000, "progress=continue"},  // exactly 2 s: not more than 2 s
                                  {2001, "frame=3"},
                                  {2001, "out_time_us=1500000"},
                                  {2001, "progress=continue"},  // logged; the clock restarts here
                                  {3000, "frame=4"},
                                  {3000, "progress=continue"},
                                  {3500, "frame=5"},
                                  {3500, "progress=end"}},  // the final block, though only 1.5 s later
                                 {0.025},
                                 {"frame=3 fps= speed= time=1.5s of 60.0s",
                                  "frame=5 fps= speed= time=1.5s of 60.0s"}},
                      ReaderCase{"BlockWithoutOutTimeLogsZero",
                                 5,
                                 {{0, "frame=  7 "}, {0, "out_time_ms=4000000"}, {0, "progress=end"}},
                                 {0.8},
                                 {"frame=7 fps= speed= time=0.0s of 5.0s"}},
                      ReaderCase{"NegativeOutTimeLogsZero",
                                 5,
                                 {{3000, "out_time_us=-23220"}, {3000, "progress=continue"}},
                                 {},
                                 {"frame= fps= speed= time=0.0s of 5.0s"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- error tail ----

TEST(ErrorTail, KeepsTheLastSixLines) {
  // At most the last six lines are kept, with blank and space-only lines trimmed from both ends.
  // Blank lines inside count, so "1 2 _ _ 5 6 7" keeps 2 through 7.
  struct Case {
    std::string kept, want;
  } cases[] = {
      {"", ""},
      {"  \n only one \n\n", "only one"},
      {"a\nb\nc\n", "a\nb\nc"},
      {"1\n2\n3\n4\n5\n6\n", "1\n2\n3\n4\n5\n6"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "5\n6\n7\n8\n9\n10"},
      {"1\n2\n\n\n5\n6\n7\n", "2\n\n\n5\n6\n7"},  // blank lines inside count
  };
  for (const auto& c : cases) EXPECT_EQ(errorTail(c.kept), c.want) << c.kept;
}

// ffmpeg names the cause of a failure once and then prints statistics and
// "Conversion failed!", so the last six lines alone said nothing useful.
TEST(FailureText, PutsTheCauseFirst) {
  // Six tail lines ending, as ffmpeg's do, with "Conversion failed!".
  const std::string tail6 = "s1\ns2\ns3\ns4\ns5\nConversion failed!";
  // The cases cover a cause cut across chunks and joined with its leading spaces and \r removed,
  // the earliest of two causes kept, a cause moved to the front without repeating it in the tail,
  // and a last line with no newline.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // the error output as it arrives
    std::string want;
  } cases[] = {
      {"no cause", {"a\n", tail6 + "\n"}, tail6},
      {"full disk",
       {"[mp4 @ 0x1] Error: No space left on device\n", tail6},
       "[mp4 @ 0x1] Error: No space left on device\n" + tail6},
      {"cause split across chunks",
       {"  out.mp4: Permission de", "nied\r\nx\n", tail6},
       "out.mp4: Permission denied\n" + tail6},
      {"first cause wins",
       {"in.mp4: Invalid data found when processing input\n", "b: No such file or directory\n", tail6},
       "in.mp4: Invalid data found when processing input\n" + tail6},
      // The cause leads even among the last lines.
      {"cause already in the tail",
       {"x\n", "a: No such file or directory\nConversion failed!\n"},
       "a: No such file or directory\nx\nConversion failed!"},
      {"unfinished last line", {"no.mov: No such file or directory"}, "no.mov: No such file or directory"},
  };
  for (const auto& c : cases) {
    // The output is fed piece by piece, as a pipe delivers it, while all collects the same bytes
    // for failureText to take the tail from.
    FailureCause cause;
    std::string all;
    for (const auto& chunk : c.chunks) {
      cause.write(chunk);
      all += chunk;
    }
    EXPECT_EQ(failureText(all, cause.line()), c.want) << c.name;
  }
}

// A job writing to a web address once reported the encoder's banner as the
// cause: the last six lines began with it. This is what ffmpeg printed.
const char* const kWebAddressOutput =
    "Input #0, lavfi, from 'testsrc2=s=160x90:r=25:d=1':\n"
    "  Duration: N/A, start: 0.000000, bitrate: N/A\n"
    "  Stream #0:0: Video: rawvideo (I420 / 0x30323449), yuv420p, 160x90 [SAR 1:1 DAR 16:9], 25 tbr\n"
    "Stream mapping:\n"
    "  Stream #0:0 -> #0:0 (rawvideo (native) -> h264 (libx264))\n"
    "[libx264 @ 0x55e30f46d0c0] using SAR=1/1\n"
    "[libx264 @ 0x55e30f46d0c0] using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX FMA3 BMI2 AVX2\n"
    "[libx264 @ 0x55e30f46d0c0] profile Constrained Baseline, level 1.1, 4:2:0, 8-bit\n"
    "[libx264 @ 0x55e30f46d0c0] 264 - core 164 r3095 baee400 - H.264/MPEG-4 AVC codec - options: cabac=0\n"
    "[mp4 @ 0x55e30f46bf40] muxer does not support non seekable output\n"
    "Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument\n"
    "Error initializing output stream 0:0 -- \n"
    "Conversion failed!\n";

// The kept tail loses its noise lines, such as the profile and "264 - core" banner lines, and
// trailing spaces. A listing with no cause yields an empty cause and an empty text.
TEST(FailureText, LeavesOutBannerListingsAndStatistics) {
  struct Case {
    std::string name, output, cause, text;
  } cases[] = {
      {"web address output", kWebAddressOutput,
       "[mp4 @ 0x55e30f46bf40] muxer does not support non seekable output",
       "[mp4 @ 0x55e30f46bf40] muxer does not support non seekable output\n"
       "Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument\n"
       "Error initializing output stream 0:0 --\nConversion failed!"},
      {"an encoder's own error is no banner",
       "[libx264 @ 0x1] height not divisible by 2 (640x41)\n"
       "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0\n"
       "Conversion failed!\n",
       "[libx264 @ 0x1] height not divisible by 2 (640x41)",
       "[libx264 @ 0x1] height not divisible by 2 (640x41)\n"
       "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0\n"
       "Conversion failed!"},
      {"only follow-up lines", "Error opening output files: Invalid argument\nConversion failed!\n",
       "Error opening output files: Invalid argument",
       "Error opening output files: Invalid argument\nConversion failed!"},
      {"nothing but a listing", "Input #0, lavfi, from 'x':\n  Stream #0:0: Video: rawvideo\n", "", ""},
  };
  for (const auto& c : cases) {
    FailureCause cause;
    cause.write(c.output);
    EXPECT_EQ(cause.best(), c.cause) << c.name;
    EXPECT_EQ(failureText(c.output, cause.line()), c.text) << c.name;
  }
}

// Noise covers encoder banners, per-frame and bitrate statistics, indented stream listings, output
// headers and the final size summary. Bracketed encoder or muxer errors, file errors and
// "Conversion failed!" are not noise.
TEST(IsNoiseLine, TellsListingsAndStatisticsFromErrors) {
  struct Case {
    std::string line;
    bool noise;
  } cases[] = {
      {"[libx264 @ 0x55e3] 264 - core 164 r3095 baee400 - H.264/MPEG-4 AVC codec", true},
      {"[libx264 @ 0x55e3] frame I:1     Avg QP:20.00  size:  1234", true},
      {"[libx264 @ 0x55e3] kb/s:1161.60", true},
      {"[aac @ 0x55d1] Qavg: 1196.000", true},
      {"  Stream #0:0: Video: h264 (High), yuv420p, 1920x1080", true},
      {"    encoder         : Lavc59.37.100 libx264", true},
      {"Output #0, mp4, to '/v/out.mp4':", true},
      {"video:12kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 7%", true},
      {"[libx264 @ 0x55e3] height not divisible by 2 (640x41)", false},
      {"[mp4 @ 0x55e3] muxer does not support non seekable output", false},
      {"/v/in.mp4: Invalid data found when processing input", false},
      {"Conversion failed!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNoiseLine(c.line), c.noise) << c.line;
}

// ---- running ----

Status runHelper(std::vector<std::string> script, const ProgressFn& progress = {}, double total = 0,
                 std::stop_token stop = {}) {
  // The helper receives the same progress flags given to ffmpeg, then --mode and the scenario
  // words. A total of 0 means no fractions are reported.
  std::vector<std::string> args = {"-progress", "pipe:1", "-nostats", "--mode"};
  args.insert(args.end(), script.begin(), script.end());
  return runFFmpeg(stop, helper("scripted_ffmpeg"), args, progress, total);
}

TEST(RunFFmpeg, FailureCarriesTheLastSixLinesOfErrorOutput) {
  struct Case {
    std::string lines, want;
  } cases[] = {
      {"10",
       "ffmpeg failed: error line 5\nerror line 6\nerror line 7\nerror line 8\nerror line 9\nerror line 10"},
      {"3", "ffmpeg failed: error line 1\nerror line 2\nerror line 3"},
  };
  for (const auto& c : cases) {
    int64_t mark = logMark();
    auto r = runHelper({"fail", c.lines});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    // Every line of the error output also reached the log.
    EXPECT_EQ(logSince(mark, "ff").size(), static_cast<size_t>(std::stoi(c.lines)));
  }
}

TEST(RunFFmpeg, LongErrorOutputOnlyShowsLinesFromItsLastBytes) {
  auto r = runHelper({"bigfail"});
  ASSERT_FALSE(r);
  // 200 lines of 42 bytes: the last 4096 bytes hold lines 103 to 200, the
  // first of them cut; the message shows the last six.
  EXPECT_EQ(r.error().message,
            "ffmpeg failed: line 195 ................................\n"
            "line 196 ................................\nline 197 ................................\n"
            "line 198 ................................\nline 199 ................................\n"
            "line 200 ................................");
}

// The helper prints the cause early, ahead of the last kept bytes. FailureCause, which saw every
// chunk, still puts it first.
TEST(RunFFmpeg, CauseBeforeTheKeptBytesComesFirst) {
  auto r = runHelper({"nospace"});
  ASSERT_FALSE(r);
  // The encoder's statistics between them say nothing about the failure.
  EXPECT_EQ(r.error().message,
            "ffmpeg failed: [out#0/mp4 @ 0x55d0] Error writing trailer: No space left on device\n"
            "Conversion failed!");
}

// A missing input in an empty temporary folder must yield ffmpeg's own reason after the prefix.
TEST(RunFFmpeg, RealFailureNamesTheCause) {
  auto dir = test::tempDir("run-real-failure");
  auto r = runFFmpeg({}, test::ffmpegPath(),
                     {"-hide_banner", "-nostdin", "-y", "-progress", "pipe:1", "-nostats", "-i",
                      dir + "/missing.mp4", dir + "/out.mp4"},
                     {}, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("ffmpeg failed: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;
}

// When the program cannot start, the message is the system error with an exec: prefix, not "ffmpeg
// failed".
TEST(RunFFmpeg, MissingProgramGivesTheSystemError) {
  auto r = runFFmpeg({}, "/nonexistent/ffmpeg", {"-progress", "pipe:1"}, {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exec: /nonexistent/ffmpeg: no such file or directory");
}

// Every way an encode can fail ends in a message that names its cause: never
// the encoder's banner, a stream listing, or nothing after the colon.
TEST(RunFFmpeg, EachFailureKindNamesItsCause) {
  auto dir = test::tempDir("run-failure-kinds");
  const std::string garbage = dir + "/not-a-video.mp4";
  // 4096 bytes of 'x' make a file that is both an unreadable video and a file standing where a
  // folder is expected.
  std::ofstream(garbage) << std::string(4096, 'x');
  // Connections are completed by the system and never answered: enough
  // for ffmpeg to open a web address as its output.
  int port = 0;
  // Fills in port; a negative result means no socket.
  int web = test::listenLoopback(port);
  ASSERT_GE(web, 0);
  const std::vector<std::string> lavfi = {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=1"};
  struct Case {
    std::string name;
    std::vector<std::string> input;
    std::vector<std::string> output;
    std::string firstLine;  // the message's first line after "ffmpeg failed: " holds this
  };
#ifdef _WIN32
  // The Windows ffmpeg has no network protocols, and Windows names a file
  // in the way of a folder as a missing folder.
  const char* webCause = "Protocol not found";
  const char* fileAsFolder = "No such file or directory";
#else
  const char* webCause = "muxer does not support non seekable output";
  const char* fileAsFolder = "Not a directory";
#endif
  std::vector<Case> cases = {
      {"output that is a web address",
       lavfi,
       {"-movflags", "+faststart", fmt::format("http://127.0.0.1:{}/out.mp4", port)},
       webCause},
      {"output in a folder that is a file", lavfi, {garbage + "/out.mp4"}, fileAsFolder},
      {"unreadable source", {"-i", garbage}, {dir + "/out.mp4"}, "Invalid data found when processing input"},
  };
#ifndef _WIN32
  // Writes to /dev/full fail with no space left.
  cases.push_back({"full disk", lavfi, {"-f", "mp4", "/dev/full"}, "No space left on device"});
#endif
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y", "-progress", "pipe:1", "-nostats"};
    args.insert(args.end(), c.input.begin(), c.input.end());
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
    args.insert(args.end(), c.output.begin(), c.output.end());
    auto r = runFFmpeg({}, test::ffmpegPath(), args, {}, 1);
    ASSERT_FALSE(r) << c.name;
    const std::string& m = r.error().message;
    ASSERT_TRUE(m.starts_with("ffmpeg failed: ")) << c.name << ": " << m;
    // 15 is the length of "ffmpeg failed: ". With no newline, find gives npos and substr takes the
    // rest.
    std::string first = m.substr(15, m.find('\n') - 15);
    EXPECT_NE(first.find(c.firstLine), std::string::npos) << c.name << ": " << m;
    // None of these may appear anywhere in the message.
    for (const char* noise : {"264 - core", "Stream #", "Input #", "Stream mapping"})
      EXPECT_EQ(m.find(noise), std::string::npos) << c.name << ": " << m;
  }
  // Closed only after all cases, so the web address case finds the socket listening.
  platform::closeSocket(web);
}

// An encode of an endless source in real time: only a cancel or a kill
// ends it.
std::vector<std::string> endlessEncodeArgs(const std::string& out) {
  // The lavfi source has no duration, and -re paces it in real time, so the run lasts until
  // something ends it.
  return {"-hide_banner",
          "-nostdin",
          "-y",
          "-progress",
          "pipe:1",
          "-nostats",
          "-re",
          "-f",
          "lavfi",
          "-i",
          "testsrc2=s=320x180:r=25",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          out};
}

#ifndef _WIN32  // kills by signal
// A killed encoder once gave "ffmpeg failed:" and six lines of its stream
// listing.
TEST(RunFFmpeg, KilledEncoderSaysSo) {
  auto dir = test::tempDir("run-killed");
  std::vector<std::string> args = endlessEncodeArgs(dir + "/killed.mp4");
  std::atomic<bool> killed = false;
  auto r = runFFmpeg(
      {}, test::ffmpegPath(), args,
      [&](double) {
        // exchange makes only the first progress report send the kill.
        if (killed.exchange(true)) return;
        // SIGKILL goes to each child process that childPidsWith finds for this output path.
        for (int pid : test::childPidsWith(dir + "/killed.mp4")) ::kill(pid, SIGKILL);
      },
      3600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ffmpeg failed: killed by signal 9 (Killed)");
  // The killed process must also have been reaped.
  EXPECT_TRUE(test::childPids().empty());
}
#endif

// readFrame fills the whole buffer or returns false. 4 × 2 rgb24 at 8 fps for 1 s is 8 frames of
// 24 bytes, or 192 bytes. With a 72-byte buffer that is 2 whole frames, and the last 48 bytes are
// dropped.
TEST(FFmpegRun, ReadsWholeFramesAndTellsTheExit) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    size_t frameBytes;
    int frames;
    std::string status;  // "" for success
  } cases[] = {
      {"eight frames",
       {"-f", "lavfi", "-i", "color=red:s=4x2:r=8:d=1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
       4 * 2 * 3,
       8,
       ""},
      {"a partial last frame is dropped",
       {"-f", "lavfi", "-i", "color=red:s=4x2:r=8:d=1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
       4 * 2 * 3 * 3,
       2,
       ""},
      {"a missing input",
       {"-i", "/nonexistent/in.mp4", "-f", "rawvideo", "pipe:1"},
       1,
       0,
       "reading failed: /nonexistent/in.mp4: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = quietArgs();
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = FFmpegRun::start({}, test::ffmpegPath(), args);
    ASSERT_TRUE(run) << c.name;
    std::vector<uint8_t> frame(c.frameBytes);
    int frames = 0;
    while (run->readFrame(frame)) ++frames;
    EXPECT_EQ(frames, c.frames) << c.name;
    // The given prefix leads the cause in the failure message.
    auto st = run->status("reading failed");
    EXPECT_EQ(st ? std::string() : st.error().message, c.status) << c.name;
  }
}

TEST(FFmpegRun, MissingProgramGivesTheStartError) {
  auto run = FFmpegRun::start({}, "/nonexistent/ffmpeg", quietArgs());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "exec: /nonexistent/ffmpeg: no such file or directory");
}

#ifndef _WIN32  // a FIFO
// A run that only waits (here on a FIFO nobody writes) is ended by the
// no-progress limit; one that works before its first frame is not.
TEST(FFmpegRun, NoProgressLimitEndsOnlyAStuckRun) {
  auto dir = test::tempDir("run-stuck");
  const std::string fifo = dir + "/never.raw";
  // Opening a FIFO for reading blocks until a writer appears, so ffmpeg waits without doing
  // anything.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> stuck = quietArgs();
  stuck.insert(stuck.end(),
               {"-f", "rawvideo", "-s", "4x4", "-pix_fmt", "gray", "-i", fifo, "-f", "rawvideo", "pipe:1"});
  // A 1500 ms limit; the message gives it as 1.5 s.
  auto run = FFmpegRun::start({}, test::ffmpegPath(), stuck, {.stallAfter = milliseconds(1500)});
  ASSERT_TRUE(run);
  std::vector<uint8_t> frame(16);
  EXPECT_FALSE(run->readFrame(frame));
  auto st = run->status("reading failed");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "ffmpeg made no progress for 1.5 s, so it was stopped");

  // Two seconds of decoding before the one frame that comes out, busy all
  // along: longer than the limit without a frame, never without activity.
  std::vector<std::string> busy = quietArgs();
  // Frame 49 is the last of 2 s at 25 fps, so the one output frame arrives only after about 2 s of
  // decoding.
  busy.insert(busy.end(), {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=2", "-vf", "select='eq(n,49)'",
                           "-frames:v", "1", "-s", "4x4", "-pix_fmt", "gray", "-f", "rawvideo", "pipe:1"});
  auto slow = FFmpegRun::start({}, test::ffmpegPath(), busy, {.stallAfter = milliseconds(1500)});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->readFrame(frame));
  EXPECT_TRUE(slow->status("reading failed"));
}
#endif

// The helper sends a progress line too long to read. Progress reading stops and the run still
// succeeds.
TEST(RunFFmpeg, OverlongProgressLineEndsTheReadingButNotTheRun) {
  std::vector<double> got;
  auto r = runHelper(
      {"longline"}, [&](double f) { got.push_back(f); }, 1);
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(got.empty());  // the block after the long line was discarded
}

// A looped raw stream once kept ffmpeg reporting the same output time for
// ever, and the job with it.
TEST(RunFFmpeg, WatchdogEndsARunWhoseOutputTimeSticks) {
  std::vector<std::string> args = {"-progress", "pipe:1", "-nostats", "--mode", "stall"};
  // The sixth argument is the watchdog limit, 400 ms. The message gives the limit, the stuck
  // output time and the total.
  auto r = runFFmpeg({}, helper("scripted_ffmpeg"), args, {}, 6, milliseconds(400));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "ffmpeg stopped making progress (nothing new for 0.4s at 4.1s of 6.0s), so it was ended");
  // The stuck helper was killed and reaped.
  EXPECT_TRUE(test::childPids().empty());
}

TEST(RunFFmpeg, WatchdogLeavesARunThatKeepsAdvancing) {
  // Six seconds of real time, reporting every 0.1 s: far longer than the
  // limit in all, never that long without a new frame.
  auto dir = test::tempDir("run-advancing");
  // -stats_period 0.1 makes ffmpeg report every 0.1 s, well inside the 2.5 s limit.
  auto r = runFFmpeg({}, test::ffmpegPath(),
                     {"-hide_banner", "-nostdin", "-y", "-progress", "pipe:1", "-nostats", "-stats_period",
                      "0.1", "-re", "-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=6", dir + "/out.mp4"},
                     {}, 6, milliseconds(2500));
  EXPECT_TRUE(r) << r.error().message;
}

TEST(RunFFmpeg, ChattyProcessNeverBlocks) {
  int64_t mark = logMark();
  // The helper writes a large amount of output. If the runner stopped reading its pipes, the
  // helper could block on a full pipe and the test would hang.
  auto r = runHelper({"chatty"}, {}, 0);
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_FALSE(logSince(mark, "ff").empty());
}

TEST(RunFFmpeg, ExitZeroAfterACancelIsSuccess) {
  // The helper has exited with status 0 before it reports progress; the stop
  // requested from the progress callback comes too late to matter.
  std::stop_source stop;
  auto r = runHelper(
      {"late"}, [&](double) { stop.request_stop(); }, 1, stop.get_token());
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(stop.stop_requested());
}

TEST(RunFFmpeg, RealEncodeReportsProgressAndTheFinalLine) {
  auto dir = test::tempDir("run-real-encode");
  // 2 s at 25 fps makes 50 frames, which the last logged progress line must report.
  std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-y",      "-progress", "pipe:1",
      "-nostats",     "-f",       "lavfi",   "-i",        "testsrc2=s=160x90:r=25:d=2",
      "-c:v",         "libx264",  "-preset", "ultrafast", dir + "/out.mp4"};
  std::vector<double> got;
  int64_t mark = logMark();
  auto r = runFFmpeg(
      {}, test::ffmpegPath(), args, [&](double f) { got.push_back(f); }, 2);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::exists(dir + "/out.mp4"));

  ASSERT_FALSE(got.empty());
  // Each fraction lies between 0 and 1 and never goes down.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i], 0);
    EXPECT_LE(got[i], 1);
    if (i > 0) {
      EXPECT_GE(got[i], got[i - 1]);
    }
  }
  EXPECT_GT(got.back(), 0.9);

  auto cmds = logSince(mark, "cmd");
  // Exactly one "cmd" log line, holding the command as cmdLine formats it.
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].text, cmdLine(test::ffmpegPath(), args));
  auto lines = progressLines(mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("frame=50 ")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" time=2.0s of 2.0s")) << lines.back();
}

TEST(RunFFmpeg, CancellingALongEncodeKillsIt) {
  auto dir = test::tempDir("run-cancel");
  std::vector<std::string> args = endlessEncodeArgs(dir + "/out.mp4");
  std::stop_source stop;
  Semaphore started{0};
  std::atomic<bool> signalled = false;
  // Waits until the first progress report, so the stop lands on a running encode.
  std::jthread canceller([&] {
    started.acquire();
    stop.request_stop();
  });
  auto r = runFFmpeg(
      stop.get_token(), test::ffmpegPath(), args,
      [&](double) {
        // Only the first report releases the canceller.
        if (!signalled.exchange(true)) started.release();
      },
      3600);
  // Without a report the canceller would wait forever, and the jthread's join at scope end would
  // hang.
  if (!signalled) started.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_TRUE(test::childPids().empty());
}

TEST(RunFFmpeg, StopRequestedBeforeTheStartCancels) {
  std::stop_source stop;
  stop.request_stop();
  // Without the cancel this would never end: the source has no duration and the output is
  // discarded.
  auto r = runFFmpeg(stop.get_token(), test::ffmpegPath(),
                     {"-hide_banner", "-nostdin", "-progress", "pipe:1", "-nostats", "-f", "lavfi", "-i",
                      "testsrc2=s=160x90:r=25", "-f", "null", "-"},
                     {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  // No process may be left running after an early cancel.
  EXPECT_TRUE(test::childPids().empty());
}

}  // namespace
}  // namespace gb
