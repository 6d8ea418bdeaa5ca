// Windows: paths, program names and the same-user check.
// winsock2.h before windows.h, and both before the headers that use them.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_text.h"

namespace gb::platform {

// Converts in two passes: the first call, given no buffer, returns the length in UTF-16 units, and
// the second fills a string of exactly that size. Empty input returns before any system call.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Sizes and fills in the same two passes as widen, counting UTF-8 bytes.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string systemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text and store its address in buf,
  // hence the pointer-to-pointer cast and the LocalFree; n counts wide characters.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) ::LocalFree(buf);
  // Trailing CR, LF, spaces and full stops are dropped, so "Access is denied.\r\n" becomes "Access
  // is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  // Lower-cases the first letter only when the second is not a capital too, so "Access is denied"
  // becomes "access is denied" while a leading acronym keeps its case.
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

const char* osName() { return "windows"; }

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "386";
#endif
}

std::string platformTag() { return std::string(osName()) + "-" + archName(); }

Result<std::filesystem::path> userConfigDir() {
  // The roaming application-data folder (%AppData%).
  wchar_t* dir = nullptr;
  // KF_FLAG_DONT_VERIFY returns the path without checking that the folder exists. Whatever the
  // result, a non-null dir is freed with CoTaskMemFree.
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &dir);
  if (SUCCEEDED(hr) && dir && *dir) {
    std::filesystem::path p(dir);
    ::CoTaskMemFree(dir);
    return p;
  }
  if (dir) ::CoTaskMemFree(dir);
  const wchar_t* env = ::_wgetenv(L"APPDATA");
  if (env && *env) return std::filesystem::path(env);
  return fail(ErrorKind::NotFound, "%AppData% is not defined");
}

Result<std::filesystem::path> executable() {
  // Starts at MAX_PATH and doubles while the name fills the buffer, as n equal to its size means
  // the name was cut: 260, 520, … up to 33280, then it gives up.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return failBecause(ErrorKind::Io, "GetModuleFileName", systemErrorText(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return fail("GetModuleFileName: the path is too long");
    buf.resize(buf.size() * 2);
  }
}

Result<std::vector<std::string>> processArgs() {
  int argc = 0;
  // The system splits the command line by its quoting rules into one LocalFree block; index 0, the
  // program name, is skipped.
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return failBecause(ErrorKind::Internal, "CommandLineToArgv", systemErrorText(::GetLastError()));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

const char* updatableFolderName() { return "your Documents folder"; }

const char* ffmpegName() { return "ffmpeg.exe"; }
const char* ffmpegHapName() { return "ffmpeg-hap.exe"; }
const char* exeSuffix() { return ".exe"; }

namespace {

// Ignores null and INVALID_HANDLE_VALUE alike, as Windows calls use both for no handle.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, as bytes; empty when it can't be read.
std::vector<unsigned char> processUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  // The next call, with no buffer, only reports the size the token's user record needs; its result
  // is ignored and size checked instead.
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(raw, TokenUser, buf.data(), size, &size)) return {};
  // The SID lives inside buf, so its bytes are copied out for comparison before buf is freed.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  auto* bytes = static_cast<unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// The process that owns the loopback socket whose local port is `peerPort`
// and whose remote port is `localPort`.
std::optional<DWORD> peerProcess(int localPort, int peerPort) {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD r = ERROR_INSUFFICIENT_BUFFER;
  // A short buffer makes the call report the size it needs; as the table can grow between calls,
  // up to 4 tries each resize to the latest size, the first to the bare header.
  for (int attempt = 0; attempt < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size ? size : sizeof(MIB_TCPTABLE_OWNER_PID));
    size = static_cast<DWORD>(buf.size());
    r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (r != NO_ERROR) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  // Row addresses are in network byte order and ports sit in network order in the low 16 bits of a
  // DWORD, hence htonl and ntohs.
  const DWORD loopback = htonl(INADDR_LOOPBACK);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == peerPort &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == localPort && row.dwLocalAddr == loopback &&
        row.dwRemoteAddr == loopback) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

}  // namespace

bool peerIsSameUser(int localPort, int peerPort) {
  if (localPort <= 0 || peerPort <= 0) return false;
  auto pid = peerProcess(localPort, peerPort);
  if (!pid || *pid == 0) return false;
  // A connection between two sockets of this process needs no token lookup.
  if (*pid == ::GetCurrentProcessId()) return true;
  Handle peer(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!peer) return false;
  auto theirs = processUser(peer.get());
  auto ours = processUser(::GetCurrentProcess());
  // Requiring our own SID to be non-empty keeps two unreadable tokens, both empty, from comparing
  // equal.
  return !ours.empty() && theirs == ours;
}

}  // namespace gb::platform
