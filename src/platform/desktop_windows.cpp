// Windows desktop services: opening the page in the browser, PowerShell's
// open-file dialog, showing a file in Explorer, and Explorer's name for the
// page.
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/dialog.h"
#include "platform/platform.h"
#include "process/child.h"

namespace gb::platform {

namespace {

// The dialog script. It is fixed: nothing from a request enters it.
constexpr const char* kPickScript =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n"
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "$owner = New-Object System.Windows.Forms.Form -Property @{TopMost = $true; ShowInTaskbar = $false}\n"
    "$dialog = New-Object System.Windows.Forms.OpenFileDialog\n"
    "$dialog.Title = 'Choose a video to tile'\n"
    "$dialog.Filter = 'Video files|*.mp4;*.mov;*.m4v;*.avi;*.mkv;*.wmv;*.mpg;*.mpeg;*.webm;*.mxf|All "
    "files|*.*'\n"
    "if ($dialog.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) {\n"
    "  [Console]::Out.Write($dialog.FileName)\n"
    "}\n"
    "$owner.Dispose()\n";

// The script as PowerShell's -EncodedCommand takes it: UTF-16 little-endian
// bytes in standard base64 with padding. The script is ASCII.
std::string encodedCommand(std::string_view script) {
  std::string utf16;
  for (char c : script) {
    utf16 += c;
    utf16 += '\0';
  }
  std::string out(4 * ((utf16.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(utf16.data()), static_cast<int>(utf16.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<std::string> pickFileArgs() {
  return {"-NoProfile",
          "-STA",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-EncodedCommand",
          encodedCommand(kPickScript)};
}

}  // namespace

Result<std::string> pickFile() {
  auto r = runCapture("powershell.exe", pickFileArgs());
  if (!r) return failFrom(r.error(), "file dialog failed: {}", r.error().message);
  return dialogChoice(*r);
}

Status reveal(const std::string& path) {
  // Explorer shows a window of its own, so it is not started hidden.
  auto child = Child::start("explorer.exe", {"/select,", path}, {.dieWithParent = false, .hidden = false});
  if (!child) return std::unexpected(child.error());
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

std::string fileManagerName() { return "Explorer"; }

Status openBrowser(const std::string& url) {
  // rundll32 hands the address to the default browser and ends. Only this
  // user (and administrators) can read a process's command line here.
  auto child = Child::start("rundll32", {"url.dll,FileProtocolHandler", url}, {.dieWithParent = false});
  if (!child) return std::unexpected(child.error());
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

}  // namespace gb::platform
