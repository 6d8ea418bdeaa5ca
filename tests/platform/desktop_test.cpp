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

#include "common/clips.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace gb::platform {
namespace {

namespace fs = std::filesystem;

std::string fakeDesktop() { return (fs::path(GB_BINARY).parent_path() / "tests" / "fake_desktop").string(); }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    gb::platform::setEnv(name_.c_str(), value.c_str());
  }
  ~ScopedEnv() {
    if (old_) {
      gb::platform::setEnv(name_.c_str(), old_->c_str());
    } else {
      gb::platform::unsetEnv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A private PATH holding only the named stand-ins, and a folder where they
// record their arguments.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::tempDir(std::string("desktop-") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/record");
    env_.emplace_back("PATH", dir_ + "/bin");
    env_.emplace_back("FAKE_RECORD", dir_ + "/record");
  }

  void install(const std::string& program) { fs::create_symlink(fakeDesktop(), dir_ + "/bin/" + program); }
  void set(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }

  // The arguments the stand-in named `key` was started with; waits for
  // programs that were started without being waited for.
  std::vector<std::string> recorded(const std::string& key) {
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
  std::list<ScopedEnv> env_;
};

TEST_F(DesktopTest, PickReturnsTheChosenPathIntact) {
  install("zenity");
  struct Case {
    std::string out, want;
  } cases[] = {
      {"/home/ana/Vidéos/Übergang 1 – ★.mp4\n", "/home/ana/Vidéos/Übergang 1 – ★.mp4"},
      {"\xEF\xBB\xBF/srv/clips/a.mov\r\n", "/srv/clips/a.mov"},
  };
  for (const auto& c : cases) {
    ScopedEnv out("FAKE_ZENITY_OUT", c.out);
    auto r = pickFile();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  auto args = recorded("ZENITY");
  std::vector<std::string> want = {
      "--file-selection", "--title=Choose a video to tile",
      "--file-filter=Video files | *.mp4 *.mov *.m4v *.avi *.mkv *.wmv *.mpg *.mpeg "
      "*.webm *.mxf",
      "--file-filter=All files | *"};
  EXPECT_EQ(args, want);
}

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
  EXPECT_EQ(r.error().message,
            "file dialog failed: (zenity:123): Gtk-WARNING **: 06:18:13.580: cannot open display:");
}

TEST_F(DesktopTest, PickUsesKdialogWithoutZenity) {
  install("kdialog");
  set("FAKE_KDIALOG_OUT", "/home/ana/clip ü.mkv\n");
  auto r = pickFile();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "/home/ana/clip ü.mkv");
  auto args = recorded("KDIALOG");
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
  EXPECT_EQ(args[args.size() - 2], "['file:///srv/Out%20put/%C3%BC%27x%2C50%25.mp4']");
  EXPECT_NE(std::find(args.begin(), args.end(), "org.freedesktop.FileManager1.ShowItems"), args.end());
}

TEST_F(DesktopTest, RevealWithDbusSend) {
  install("dbus-send");
  ASSERT_TRUE(reveal("/srv/a,b.mp4"));
  auto args = recorded("DBUS_SEND");
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "array:string:file:///srv/a%2Cb.mp4");
}

TEST_F(DesktopTest, RevealFallsBackToOpeningTheFolder) {
  install("gdbus");
  install("xdg-open");
  set("FAKE_GDBUS_STATUS", "1");  // no file manager answers
  ASSERT_TRUE(reveal("/srv/my clips/out.mp4"));
  EXPECT_EQ(recorded("XDG_OPEN"), std::vector<std::string>{"/srv/my clips"});
}

TEST_F(DesktopTest, RevealFailsWhenNothingCanStart) {
  auto r = reveal("/srv/out.mp4");
  ASSERT_FALSE(r);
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
    ScopedEnv env("XDG_CURRENT_DESKTOP", c.desktop);
    EXPECT_EQ(fileManagerName(), c.want) << c.desktop;
  }
}

}  // namespace
}  // namespace gb::platform
