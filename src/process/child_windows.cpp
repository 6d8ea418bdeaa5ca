// Windows children: CreateProcessW from an argument list quoted by the C
// runtime's rules, the standard handles (and descriptor 3) passed
// explicitly and nothing else inherited, a kill-on-close job object so no
// child outlives the program, and no console window.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>

#include "platform/fileio.h"
#include "platform/windows_text.h"
#include "process/child.h"
#include "util/files.h"

namespace gb {

namespace {

// The status a SIGKILL gives on Linux, so callers read a killed child alike
// on both systems. (Closing the job would end the child too, but its exit
// code would then read 0.)
constexpr UINT kKilledStatus = 128 + 9;

bool isFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool hasDirPart(const std::string& name) { return name.find_first_of("/\\:") != std::string::npos; }

// `p`, or `p` with ".exe" when it has no extension of its own.
std::filesystem::path withExe(std::filesystem::path p) {
  if (!p.has_extension()) p += ".exe";
  return p;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds blanks or quotes or is empty; backslashes are
// doubled only where a quote follows them.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// This process's environment with `extra` ("NAME=value") replacing entries
// of the same name (names compare without regard to case), as a block.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> adds;
  for (const auto& e : extra) adds.push_back(platform::widen(e));
  auto nameOf = [](std::wstring_view entry) {
    // An entry such as "=C:=C:\\x" keeps its leading "=" in the name.
    size_t eq = entry.find(L'=', 1);
    return entry.substr(0, eq);
  };
  auto sameName = [](std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
  };
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += std::wcslen(e) + 1) {
    std::wstring_view entry(e);
    bool replaced = false;
    for (const auto& a : adds) replaced = replaced || sameName(nameOf(entry), nameOf(a));
    if (replaced) continue;
    block.append(entry);
    block += L'\0';
  }
  if (env) ::FreeEnvironmentStringsW(env);
  for (const auto& a : adds) {
    block += a;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

struct Handles {
  std::vector<HANDLE> owned;
  ~Handles() {
    for (HANDLE h : owned)
      if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  HANDLE keep(HANDLE h) {
    owned.push_back(h);
    return h;
  }
  // Takes `h` out of the list, so it is not closed here.
  HANDLE release(HANDLE h) {
    std::erase(owned, h);
    return h;
  }
};

// An anonymous pipe whose child end is inheritable and whose parent end is
// not.
bool makePipe(Handles& hs, bool childReads, HANDLE& childEnd, HANDLE& parentEnd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  // Large enough for a frame row burst; the system grows it as needed.
  if (!::CreatePipe(&r, &w, &sa, 1 << 20)) return false;
  hs.keep(r);
  hs.keep(w);
  childEnd = childReads ? r : w;
  parentEnd = childReads ? w : r;
  ::SetHandleInformation(parentEnd, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// A C runtime descriptor that owns `h` (closing it closes the handle).
int toFd(Handles& hs, HANDLE h, bool read) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (read ? _O_RDONLY : 0));
  if (fd >= 0) hs.release(h);
  return fd;
}

// An inheritable copy of one of our standard handles.
HANDLE inheritableStd(Handles& hs, DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  return hs.keep(copy);
}

}  // namespace

std::string findOnPath(const std::string& name) {
  if (hasDirPart(name)) {
    std::filesystem::path p = pathFromUtf8(name);
    if (isFile(p)) return name;
    if (isFile(withExe(p))) return utf8Path(withExe(p));
    return {};
  }
  const wchar_t* path = ::_wgetenv(L"PATH");
  std::wstring_view rest = path ? path : L"";
  std::filesystem::path file = withExe(pathFromUtf8(name));
  while (!rest.empty()) {
    size_t semi = rest.find(L';');
    std::wstring dir(rest.substr(0, semi));
    // A folder in PATH may be quoted.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::filesystem::path cand = std::filesystem::path(dir) / file;
      if (isFile(cand)) return utf8Path(cand);
    }
    if (semi == std::wstring_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

void growPipe(int, int) {}

Result<Child> Child::start(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions opts) {
  std::string exe = findOnPath(program);
  if (exe.empty()) {
    return failBecause(
        ErrorKind::NotFound, "exec: " + program,
        hasDirPart(program) ? errnoText(ENOENT) : std::string("executable file not found in %PATH%"));
  }

  std::wstring line;
  appendQuoted(line, platform::widen(program));
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, platform::widen(a));
  }

  Handles hs;
  auto sysFail = [&](std::string_view what) {
    return failBecause(ErrorKind::Failed, fmt::format("exec: {}: {}", program, what),
                       platform::systemErrorText(::GetLastError()));
  };
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = INVALID_HANDLE_VALUE;
  auto nullDevice = [&]() {
    if (nul == INVALID_HANDLE_VALUE)
      nul = hs.keep(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
    return nul;
  };

  HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr, child3 = nullptr;
  HANDLE ourIn = nullptr, ourOut = nullptr, ourErr = nullptr, our3 = nullptr;
  if ((opts.pipeStdin && !makePipe(hs, true, childIn, ourIn)) ||
      (opts.pipeStdout && !makePipe(hs, false, childOut, ourOut)) ||
      (opts.pipeStderr && !makePipe(hs, false, childErr, ourErr)) ||
      (opts.pipeFd3 && !makePipe(hs, false, child3, our3))) {
    return sysFail("pipe");
  }
  if (!childIn) childIn = opts.inheritStdio ? inheritableStd(hs, STD_INPUT_HANDLE) : nullDevice();
  if (!childOut) childOut = opts.inheritStdio ? inheritableStd(hs, STD_OUTPUT_HANDLE) : nullDevice();
  if (!childErr) childErr = opts.inheritStdio ? inheritableStd(hs, STD_ERROR_HANDLE) : nullDevice();
  for (HANDLE* h : {&childIn, &childOut, &childErr})
    if (!*h || *h == INVALID_HANDLE_VALUE) *h = nullDevice();
  if (nul == INVALID_HANDLE_VALUE && (childIn == nul || childOut == nul || childErr == nul))
    return sysFail("open NUL");

  // Only these handles reach the child, whatever else of ours is
  // inheritable at this moment (another thread's pipes, say).
  std::vector<HANDLE> list;
  for (HANDLE h : {childIn, childOut, childErr, child3})
    if (h && std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return sysFail("attributes");
  struct DeleteAttrs {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~DeleteAttrs() { ::DeleteProcThreadAttributeList(a); }
  } deleteAttrs{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                   list.size() * sizeof(HANDLE), nullptr, nullptr))
    return sysFail("attributes");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn;
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  if (opts.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = attrs;
  // Descriptor 3 reaches a C runtime child through the runtime's own
  // inheritance block: a count, one flag byte per descriptor, then the
  // handles.
  std::vector<unsigned char> crtBlock;
  if (child3) {
    constexpr unsigned char kOpen = 0x01, kPipe = 0x08, kDevice = 0x40;
    const int count = 4;
    crtBlock.resize(sizeof(int) + count * (1 + sizeof(HANDLE)));
    std::memcpy(crtBlock.data(), &count, sizeof(int));
    HANDLE hs4[count] = {childIn, childOut, childErr, child3};
    for (int i = 0; i < count; ++i) {
      bool pipe = ::GetFileType(hs4[i]) == FILE_TYPE_PIPE;
      crtBlock[sizeof(int) + static_cast<size_t>(i)] = kOpen | (pipe ? kPipe : kDevice);
      std::memcpy(crtBlock.data() + sizeof(int) + count + static_cast<size_t>(i) * sizeof(HANDLE), &hs4[i],
                  sizeof(HANDLE));
    }
    si.StartupInfo.cbReserved2 = static_cast<WORD>(crtBlock.size());
    si.StartupInfo.lpReserved2 = crtBlock.data();
  }

  std::wstring env;
  if (!opts.extraEnv.empty()) env = environmentBlock(opts.extraEnv);
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (opts.hidden) flags |= CREATE_NO_WINDOW;
  if (opts.newSession) flags |= CREATE_NEW_PROCESS_GROUP;

  // The job is made first: a child that ran before joining it could start
  // children of its own outside it.
  HANDLE job = nullptr;
  if (opts.dieWithParent) {
    job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) return sysFail("job");
    hs.keep(job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return sysFail("job");
  }

  std::wstring app = platform::widen(exe);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi)) {
    DWORD err = ::GetLastError();
    return failBecause(
        err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::Failed,
        "exec: " + program, platform::systemErrorText(err));
  }
  hs.keep(pi.hThread);
  hs.keep(pi.hProcess);
  if (job && !::AssignProcessToJobObject(job, pi.hProcess)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(pi.hProcess, kKilledStatus);
    return failBecause(ErrorKind::Failed, fmt::format("exec: {}: job", program),
                       platform::systemErrorText(err));
  }
  ::ResumeThread(pi.hThread);

  Child c;
  c.pid_ = static_cast<pid_t>(pi.dwProcessId);
  c.process_ = hs.release(pi.hProcess);
  c.job_ = job ? hs.release(job) : nullptr;
  if (ourIn) c.in_ = toFd(hs, ourIn, false);
  if (ourOut) c.out_ = toFd(hs, ourOut, true);
  if (ourErr) c.err_ = toFd(hs, ourErr, true);
  if (our3) c.fd3_ = toFd(hs, our3, true);
  return c;
}

Child::~Child() {
  if (process_ && !reaped_) {
    kill();
    wait();
  }
  for (int* fd : {&in_, &out_, &err_, &fd3_}) {
    if (*fd >= 0) platform::closeFd(*fd);
    *fd = -1;
  }
  if (errReader_.joinable()) errReader_.join();
  if (process_) ::CloseHandle(process_);
  // Closing the job ends whatever the child left running in it.
  if (job_) ::CloseHandle(job_);
}

void Child::kill() {
  if (!mu_) return;
  std::lock_guard lock(*mu_);
  if (process_ && !reaped_) ::TerminateProcess(process_, kKilledStatus);
}

int Child::wait() {
  if (!process_) return -1;
  if (!reaped_) {
    ::WaitForSingleObject(process_, INFINITE);
    std::lock_guard lock(*mu_);
    DWORD code = 0;
    status_ = ::GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
    // Ended by kill(): reported as the signal that ends a child elsewhere.
    signal_ = status_ == static_cast<int>(kKilledStatus) ? 9 : 0;
    reaped_ = true;
  }
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

std::string Child::activityMark() const {
  if (!mu_) return {};
  std::lock_guard lock(*mu_);
  if (!process_ || reaped_ || ::WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return {};
  // The counters of read and write operations and bytes and of processor time.
  IO_COUNTERS io{};
  FILETIME created, exited, kernel, user;
  if (!::GetProcessIoCounters(process_, &io) ||
      !::GetProcessTimes(process_, &created, &exited, &kernel, &user))
    return {};
  return std::to_string(io.ReadTransferCount) + ";" + std::to_string(io.WriteTransferCount) + ";" +
         std::to_string(io.ReadOperationCount) + ";" + std::to_string(io.WriteOperationCount) + ";" +
         std::to_string(kernel.dwLowDateTime) + ";" + std::to_string(kernel.dwHighDateTime) + ";" +
         std::to_string(user.dwLowDateTime) + ";" + std::to_string(user.dwHighDateTime);
}

std::string signalText(int sig) {
  return sig == 9 ? std::string("signal 9 (Killed)") : "signal " + std::to_string(sig);
}

}  // namespace gb
