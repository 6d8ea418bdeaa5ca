// Linux desktop services: opening the page in the browser, the open-file
// dialog (zenity, or kdialog where zenity is missing), showing a file in the
// file manager, and the file manager's name for the page.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/desktop.h"
#include "platform/dialog.h"
#include "platform/platform.h"
#include "process/child.h"
#include "util/files.h"
#include "util/text.h"

namespace gb::platform {

namespace {

constexpr const char* kDialogTitle = "Choose a video to tile";
constexpr const char* kVideoPatterns = "*.mp4 *.mov *.m4v *.avi *.mkv *.wmv *.mpg *.mpeg *.webm *.mxf";

// Starts a program that must outlive this call (and the program itself),
// reaping it on a thread of its own.
Status launchDetached(const std::string& program, const std::vector<std::string>& args) {
  auto child = Child::start(program, args, {.dieWithParent = false});
  if (!child) return std::unexpected(child.error());
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

// A file:// address for an absolute path: every byte outside the unreserved
// set and "/" is percent-encoded, so the address is also safe to quote in a
// D-Bus argument text.
std::string fileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

// Asks the desktop's file manager over D-Bus to show the item selected.
// True when the call was answered.
bool showItemsOverDBus(const std::string& uri) {
  // The percent-encoded address holds no quote or backslash, so it can sit
  // inside a quoted GVariant text as it is.
  if (!findOnPath("gdbus").empty()) {
    auto r =
        runCapture("gdbus", {"call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                             "--object-path", "/org/freedesktop/FileManager1", "--method",
                             "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""});
    return r && r->status == 0;
  }
  if (!findOnPath("dbus-send").empty()) {
    // dbus-send splits array items at commas, which the encoding has removed.
    auto r =
        runCapture("dbus-send", {"--session", "--print-reply", "--reply-timeout=5000",
                                 "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                 "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"});
    return r && r->status == 0;
  }
  return false;
}

}  // namespace

Result<std::string> pickFile() {
  std::string program;
  std::vector<std::string> args;
  if (!findOnPath("zenity").empty()) {
    program = "zenity";
    args = {"--file-selection", std::string("--title=") + kDialogTitle,
            std::string("--file-filter=Video files | ") + kVideoPatterns, "--file-filter=All files | *"};
  } else if (!findOnPath("kdialog").empty()) {
    program = "kdialog";
    args = {"--title", kDialogTitle, "--getopenfilename", ".",
            std::string(kVideoPatterns) + "|Video files\n*|All files"};
  } else {
    return fail(ErrorKind::Unavailable, "file dialog failed: neither zenity nor kdialog is installed");
  }

  auto r = runCapture(program, args);
  if (!r) return failFrom(r.error(), "file dialog failed: {}", r.error().message);
  // Both dialogs end with status 1 when the user cancels or closes them, but
  // zenity also does when it finds no display to show itself on.
  if (r->status == 1 && r->err.find("cannot open display") != std::string::npos) {
    return failBecause(ErrorKind::NoDisplay, "file dialog failed", std::string(trimSpace(r->err)));
  }
  if (r->status == 1) return std::string();
  return dialogChoice(*r);
}

Status reveal(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  if (showItemsOverDBus(fileUri(abs.string()))) return {};
  // No file manager answers on D-Bus: open the containing folder instead.
  std::filesystem::path folder = abs.parent_path();
  if (folder.empty()) folder = ".";
  return launchDetached("xdg-open", {folder.string()});
}

std::string fileManagerName() {
  // The desktop's own file manager where it is known by name; XDG lists the
  // desktops as colon-separated names.
  struct Known {
    const char* desktop;
    const char* name;
  };
  static constexpr Known kKnown[] = {
      {"GNOME", "Files"}, {"Unity", "Files"},     {"KDE", "Dolphin"},
      {"XFCE", "Thunar"}, {"X-Cinnamon", "Nemo"}, {"Cinnamon", "Nemo"},
      {"MATE", "Caja"},   {"LXQt", "PCManFM-Qt"}, {"LXDE", "PCManFM"},
  };
  const char* env = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view rest = env ? env : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view d = rest.substr(0, colon);
    for (const auto& k : kKnown) {
      if (equalFold(d, k.desktop)) return k.name;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "file manager";
}

namespace {

// The folder for the page-opening file: the user's runtime folder (private to
// the user by the XDG rules), else the program's configuration folder.
Result<std::filesystem::path> privateFolder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (run && *run == '/' && ::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    return std::filesystem::path(run);
  }
  auto base = userConfigDir();
  if (!base) return std::unexpected(base.error());
  std::filesystem::path dir = *base / "Glimmerband";
  if (auto made = makeDirs(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Status openBrowser(const std::string& url) {
  // xdg-open takes the address only as an argument, which every account can
  // read in the process table; the address carries the access token. So it
  // goes into a page readable by this user alone that sends the browser on,
  // and xdg-open gets that page's path.
  auto dir = privateFolder();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path page = *dir / "glimmerband-open.html";
  std::string u = htmlEscape(url);
  std::string html =
      "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + u +
      "\"><title>Glimmerband</title><a href=\"" + u + "\">Open Glimmerband</a>\n";
  auto fd = openFresh(page, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (auto st = writeAll(fd->get(), html, page.string()); !st) return st;
  if (auto st = fd->close(page.string()); !st) return st;
  // xdg-open hands the page to the desktop's browser and may wait for it, so
  // it is started detached and reaped on a thread of its own. The path is
  // absolute, so it cannot be taken for an option.
  auto child = Child::start("xdg-open", {page.string()}, {.dieWithParent = false});
  if (!child) return std::unexpected(child.error());
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

}  // namespace gb::platform
