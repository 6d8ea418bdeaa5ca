// The desktop programs (file dialogs, D-Bus, xdg-open) can't be driven in a
// headless test, so these tests put a stand-in under their names on a
// private PATH (tests/helpers/fake_desktop.cpp) and check what the platform
// layer asks of them and how it reads their answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <openssl/evp.h>
#endif

#include "common/clips.h"
#include "common/env.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace gb::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Suffix for installed helper copies and for the helper binary's own name.
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

// The helper program is expected in a tests folder beside the directory holding GB_BINARY.
std::string fakeDesktop() {
  return (fs::path(GB_BINARY).parent_path() / "tests" / (std::string("fake_desktop") + kExe)).string();
}

// A private PATH holding only the named stand-ins, and a folder where they
// record their arguments.
class DesktopTest : public ::testing::Test {
 protected:
  // Each test gets its own folder named after the test, so its recordings never mix with another
  // test's.
  void SetUp() override {
    dir_ = test::tempDir(std::string("desktop-") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/record");
    // PATH holds only bin, so any program not installed by the test cannot be found.
    env_.emplace_back("PATH", dir_ + "/bin");
    env_.emplace_back("FAKE_RECORD", dir_ + "/record");
  }

  // The helper picks its behaviour from the name it runs under; its record and variable keys
  // follow that name in capitals with '-' as '_', e.g. dbus-send gives DBUS_SEND.
  void install(const std::string& program) {
#ifdef _WIN32
    fs::copy_file(fakeDesktop(), dir_ + "/bin/" + program + kExe);
#else
    fs::create_symlink(fakeDesktop(), dir_ + "/bin/" + program);
#endif
  }
  // Variables set here stay in force until the fixture ends; a std::list never moves its elements
  // as more are added.
  void set(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }

  // The arguments the stand-in named `key` was started with; waits for
  // programs that were started without being waited for.
  std::vector<std::string> recorded(const std::string& key) {
    // Polls up to 1000 × 10 ms, about ten seconds; if no file appears, the result is an empty
    // vector.
    fs::path file = dir_ + "/record/" + key;
    for (int i = 0; i < 1000 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
  }

  std::string dir_;
  std::list<test::ScopedEnv> env_;
};

#ifndef _WIN32
// Spaces and non-ASCII characters must survive unchanged; only the trailing newline is dropped,
// and in the second case the leading escaped bytes and "\r\n" as well.
TEST_F(DesktopTest, PickReturnsTheChosenPathIntact) {
  install("zenity");
  struct Case {
    std::string out, want;
  } cases[] = {
      {"/home/ana/Vidéos/Übergang 1 – ★.mp4\n", "/home/ana/Vidéos/Übergang 1 – ★.mp4"},
      {"\xEF\xBB\xBF/srv/clips/a.mov\r\n", "/srv/clips/a.mov"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv out("FAKE_ZENITY_OUT", c.out);
    auto r = pickFile();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  // The recorded arguments must match this list exactly and in this order.
  auto args = recorded("ZENITY");
  std::vector<std::string> want = {
      "--file-selection", "--title=Choose a video to tile",
      "--file-filter=Video files | *.mp4 *.mov *.m4v *.avi *.mkv *.wmv *.mpg *.mpeg "
      "*.webm *.mxf",
      "--file-filter=All files | *"};
  EXPECT_EQ(args, want);
}

// Status 1 with no error text counts as a cancel: success with an empty path.
TEST_F(DesktopTest, PickCancelGivesAnEmptyPath) {
  install("zenity");
  set("FAKE_ZENITY_STATUS", "1");
  auto r = pickFile();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "");
}

TEST_F(DesktopTest, PickFailures) {
  // No dialog program at all.
  auto none = pickFile();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("file dialog failed: ")) << none.error().message;

  install("zenity");
  set("FAKE_ZENITY_STATUS", "255");
  auto broken = pickFile();
  ASSERT_FALSE(broken);
  // A status other than 1 is reported as "exit status N".
  EXPECT_EQ(broken.error().message, "file dialog failed: exit status 255");
}

// zenity ends with status 1, as on a cancel, when it has no display; that
// must not pass for the user closing the dialog.
TEST_F(DesktopTest, PickWithoutADisplayFails) {
  install("zenity");
  set("FAKE_ZENITY_STATUS", "1");
  set("FAKE_ZENITY_ERR", "\n(zenity:123): Gtk-WARNING **: 06:18:13.580: cannot open display: \n");
  auto r = pickFile();
  ASSERT_FALSE(r);
  // The error text is kept but trimmed: the leading newline and the trailing " \n" after
  // "display:" are gone.
  EXPECT_EQ(r.error().message,
            "file dialog failed: (zenity:123): Gtk-WARNING **: 06:18:13.580: cannot open display:");
}

// Only kdialog is on PATH, so it must be chosen; its filter pairs patterns with labels and joins
// the pairs with a newline.
TEST_F(DesktopTest, PickUsesKdialogWithoutZenity) {
  install("kdialog");
  set("FAKE_KDIALOG_OUT", "/home/ana/clip ü.mkv\n");
  auto r = pickFile();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "/home/ana/clip ü.mkv");
  auto args = recorded("KDIALOG");
  // Guards the indexing below.
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "--title");
  EXPECT_EQ(args[1], "Choose a video to tile");
  EXPECT_EQ(args[2], "--getopenfilename");
  EXPECT_EQ(args.back(),
            "*.mp4 *.mov *.m4v *.avi *.mkv *.wmv *.mpg *.mpeg *.webm *.mxf|Video files\n*|All files");
}

TEST_F(DesktopTest, RevealAsksTheFileManagerWithAnEncodedAddress) {
  install("gdbus");
  ASSERT_TRUE(reveal("/srv/Out put/ü'x,50%.mp4"));
  auto args = recorded("GDBUS");
  ASSERT_FALSE(args.empty());
  // Each reserved byte is percent-encoded: space as %20, the two UTF-8 bytes of ü as %C3%BC, ' as
  // %27, ',' as %2C and % as %25.
  EXPECT_EQ(args[args.size() - 2], "['file:///srv/Out%20put/%C3%BC%27x%2C50%25.mp4']");
  EXPECT_NE(std::find(args.begin(), args.end(), "org.freedesktop.FileManager1.ShowItems"), args.end());
}

TEST_F(DesktopTest, RevealWithDbusSend) {
  install("dbus-send");
  ASSERT_TRUE(reveal("/srv/a,b.mp4"));
  auto args = recorded("DBUS_SEND");
  ASSERT_GE(args.size(), 2u);
  // The dbus-send form of the argument still encodes the comma as %2C.
  EXPECT_EQ(args[args.size() - 2], "array:string:file:///srv/a%2Cb.mp4");
}

TEST_F(DesktopTest, RevealFallsBackToOpeningTheFolder) {
  install("gdbus");
  install("xdg-open");
  set("FAKE_GDBUS_STATUS", "1");  // no file manager answers
  ASSERT_TRUE(reveal("/srv/my clips/out.mp4"));
  // xdg-open gets the parent folder as a plain path, spaces intact and not encoded.
  EXPECT_EQ(recorded("XDG_OPEN"), std::vector<std::string>{"/srv/my clips"});
}

TEST_F(DesktopTest, RevealFailsWhenNothingCanStart) {
  auto r = reveal("/srv/out.mp4");
  ASSERT_FALSE(r);
  // Only a non-empty error is required here, whatever its wording.
  EXPECT_FALSE(r.error().message.empty());
}

TEST(FileManagerName, FollowsTheDesktop) {
  struct Case {
    const char* desktop;
    const char* want;
  } cases[] = {
      {"GNOME", "Files"},     {"ubuntu:GNOME", "Files"}, {"KDE", "Dolphin"},           {"XFCE", "Thunar"},
      {"X-Cinnamon", "Nemo"}, {"", "file manager"},      {"Hyprland", "file manager"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("XDG_CURRENT_DESKTOP", c.desktop);
    EXPECT_EQ(fileManagerName(), c.want) << c.desktop;
  }
}
#else
// The dialog script as PowerShell was given it: -EncodedCommand carries
// UTF-16 little-endian in base64; the script is ASCII.
std::string decodedScript(const std::string& b64) {
  // Base64 yields 3 bytes per 4 characters; EVP_DecodeBlock keeps the zero bytes from padding in
  // its count, which the loop below trims.
  std::string bytes(b64.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  std::string script;
  // Takes the low byte of each little-endian pair; a non-zero high byte returns a marker string
  // that none of the expected parts will match.
  for (int i = 0; i + 1 < n; i += 2) {
    if (bytes[i + 1] != '\0') return "not UTF-16 ASCII";
    script += bytes[i];
  }
  while (!script.empty() && script.back() == '\0') script.pop_back();
  return script;
}

TEST_F(DesktopTest, PickAsksPowerShellAndReturnsThePathIntact) {
  install("powershell");
  struct Case {
    std::string out, want;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "C:\\Users\\Ana\\Vidéos\\Übergang 1 – ★.mp4\r\n",
       "C:\\Users\\Ana\\Vidéos\\Übergang 1 – ★.mp4"},
      {"\\\\server\\clips\\a.mov", "\\\\server\\clips\\a.mov"},
      {"", ""},  // cancelled
  };
  // The empty case shows that empty output with a zero status counts as a cancel.
  for (const auto& c : cases) {
    test::ScopedEnv out("FAKE_POWERSHELL_OUT", c.out);
    auto r = pickFile();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  auto args = recorded("POWERSHELL");
  // Six fixed flags, then the encoded script as the seventh argument.
  ASSERT_EQ(args.size(), 7u);
  std::vector<std::string> head(args.begin(), args.begin() + 6);
  std::vector<std::string> want = {"-NoProfile",       "-STA",   "-NonInteractive",
                                   "-ExecutionPolicy", "Bypass", "-EncodedCommand"};
  EXPECT_EQ(head, want);
  std::string script = decodedScript(args[6]);
  // Only these fragments are required, in any order, so other lines may change freely.
  for (const char* part :
       {"[Console]::OutputEncoding = [System.Text.Encoding]::UTF8", "System.Windows.Forms.OpenFileDialog",
        "$dialog.Title = 'Choose a video to tile'",
        "'Video files|*.mp4;*.mov;*.m4v;*.avi;*.mkv;*.wmv;*.mpg;*.mpeg;*.webm;*.mxf|All files|*.*'",
        "[Console]::Out.Write($dialog.FileName)"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
  }
}

TEST_F(DesktopTest, PickFailures) {
  auto none = pickFile();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("file dialog failed: ")) << none.error().message;

  install("powershell");
  set("FAKE_POWERSHELL_STATUS", "1");
  set("FAKE_POWERSHELL_ERR", "Add-Type : Cannot add type.\r\n");
  auto broken = pickFile();
  ASSERT_FALSE(broken);
  // Both the exit status and the error text, trimmed of "\r\n", appear in the message.
  EXPECT_EQ(broken.error().message, "file dialog failed: exit status 1: Add-Type : Cannot add type.");
}

TEST_F(DesktopTest, RevealSelectsTheFileInExplorer) {
  install("explorer");
  std::string file = "C:\\Out put\\ü'x,50%.mp4";
  ASSERT_TRUE(reveal(file));
  // "/select," is its own argument, and the path follows unchanged, with no quoting or encoding.
  EXPECT_EQ(recorded("EXPLORER"), (std::vector<std::string>{"/select,", file}));
}
#endif

}  // namespace
}  // namespace gb::platform
