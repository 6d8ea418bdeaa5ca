// A stand-in for the desktop programs the platform layer starts (zenity,
// kdialog, gdbus, dbus-send, xdg-open; powershell and explorer on Windows).
// Tests put it into a private PATH under those names. For a program named N
// (upper-cased, "-" as "_", without ".exe"):
//   FAKE_N_OUT     text written to stdout
//   FAKE_N_ERR     text written to stderr
//   FAKE_N_STATUS  exit status (default 0)
//   FAKE_RECORD    folder where the arguments are recorded in the file N,
//                  separated by NUL bytes; written under a temporary name
//                  and renamed, so a reader never sees half a record
// Arguments and texts are UTF-8 on every system.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace {

#ifdef _WIN32
std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::vector<std::string> arguments(int, char**) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(utf8(argv[i]));
  ::LocalFree(argv);
  return out;
}

std::optional<std::string> env(const std::string& name) {
  std::wstring wname(name.begin(), name.end());  // names are ASCII
  const wchar_t* v = ::_wgetenv(wname.c_str());
  if (!v) return std::nullopt;
  return utf8(v);
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = arguments(argc, argv);
  std::string name = args.empty() ? "" : args[0];
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::string key;
  for (char c : name) key += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (key.ends_with(".EXE")) key.resize(key.size() - 4);

  if (auto dir = env("FAKE_RECORD")) {
    std::filesystem::path path = std::filesystem::path(*dir) / key;
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    if (FILE* f = std::fopen(tmp.string().c_str(), "wb")) {
      for (size_t i = 1; i < args.size(); ++i) {
        std::fputs(args[i].c_str(), f);
        std::fputc('\0', f);
      }
      std::fclose(f);
      std::error_code ec;
      std::filesystem::rename(tmp, path, ec);
    }
  }
  if (auto out = env("FAKE_" + key + "_OUT")) std::fputs(out->c_str(), stdout);
  std::fflush(stdout);
  if (auto err = env("FAKE_" + key + "_ERR")) std::fputs(err->c_str(), stderr);
  auto status = env("FAKE_" + key + "_STATUS");
  return status ? std::atoi(status->c_str()) : 0;
}
