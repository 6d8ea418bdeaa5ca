// A stand-in for ffmpeg that tests start to script what the real one can't
// be made to do on demand. It looks for "--mode <name> [n]" among its
// arguments (the rest are ignored):
//   fail <n>     writes n numbered lines to stderr and exits 1
//   bigfail      writes about 10 KB of numbered stderr lines and exits 1
//   nospace      names "No space left on device" once, then writes about
//                10 KB of other lines and "Conversion failed!", exits 1
//   longline     writes a 100 KiB line without a line end to stdout, then a
//                progress block, and exits 0
//   chatty       writes 1 MiB to stderr and 1 MiB of progress to stdout,
//                exits 0
//   late         exits 0 at once; a grandchild that keeps stdout open writes
//                one progress block after that exit
//   stall        reports two advancing progress blocks, then the same block
//                every 100 ms until it is killed, like a run whose output
//                time has stuck
// Without "--mode" it stands in for a whole program run: it stalls as above
// when an argument contains $SCRIPTED_FFMPEG_STALL_ON, and otherwise runs
// the real ffmpeg ($SCRIPTED_FFMPEG_REAL) with the same arguments. With
// $SCRIPTED_FFMPEG_DIE_AFTER set to a byte count it is a decoder that dies
// part-way: it writes that many bytes of frames to stdout (and to
// descriptor 3 when an argument is "pipe:3"), names its cause on stderr as
// ffmpeg does and exits 1.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) std::_Exit(3);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void stall() {
  writeAll(1, "frame=1\nout_time_us=40000\nprogress=continue\n");
  writeAll(1, "frame=2\nout_time_us=4120000\nprogress=continue\n");
  for (;;) {
    ::usleep(100 * 1000);
    writeAll(1, "frame=2\nout_time_us=4120000\nprogress=continue\n");
  }
}

}  // namespace

#ifdef _WIN32
// One argument quoted as the C runtime splits a command line again.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string q = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, '\\');
  return q + "\"";
}

// Starts `program` with these arguments on our standard handles; waits for
// it and gives its exit code, or gives 0 at once. -1 when it can't start.
int spawn(const std::string& program, const std::vector<std::string>& args, bool wait) {
  std::string line = quoted(program);
  for (const auto& a : args) line += " " + quoted(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
    return -1;
  DWORD code = 0;
  if (wait) {
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::GetExitCodeProcess(pi.hProcess, &code);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// The grandchild of "late": waits for the process that started it (its
// id in argv[3]) to end, then reports progress on the stdout it inherited.
int lateGrandchild(const char* parentId) {
  HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::atol(parentId)));
  if (parent) {
    ::WaitForSingleObject(parent, INFINITE);
    ::CloseHandle(parent);
  }
  writeAll(1, "out_time_us=1000000\nprogress=end\n");
  return 0;
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Progress goes out with bare line ends, as ffmpeg's own pipe does.
  ::_setmode(1, _O_BINARY);
  if (argc == 4 && std::strcmp(argv[1], "--late-grandchild") == 0) return lateGrandchild(argv[3]);
#endif
  if (const char* dieAfter = std::getenv("SCRIPTED_FFMPEG_DIE_AFTER")) {
    // No line end among the bytes: a text-mode descriptor keeps the count.
    const std::string frames(static_cast<size_t>(std::atol(dieAfter)), '\x80');
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "pipe:3") == 0) writeAll(3, frames);
    }
    writeAll(1, frames);
    writeAll(
        2,
        "[h264 @ 0x55d0] Invalid NAL unit size (41250 > 3192).\n"
        "[vist#0:0/h264 @ 0x55d1] Error submitting packet to decoder: Invalid data found when processing "
        "input\n");
    return 1;
  }
  const char* stallOn = std::getenv("SCRIPTED_FFMPEG_STALL_ON");
  const char* real = std::getenv("SCRIPTED_FFMPEG_REAL");
  if (stallOn && real) {
    for (int i = 1; i < argc; ++i) {
      if (std::strstr(argv[i], stallOn)) stall();
    }
    argv[0] = const_cast<char*>(real);
#ifdef _WIN32
    // No exec here: run it and pass its status on.
    int status = spawn(real, std::vector<std::string>(argv + 1, argv + argc), true);
    return status < 0 ? 5 : status;
#else
    ::execv(real, argv);
    return 5;
#endif
  }
  std::string mode;
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
      mode = argv[i + 1];
      if (i + 2 < argc) n = std::atoi(argv[i + 2]);
    }
  }
  if (mode == "fail") {
    std::string err;
    for (int i = 1; i <= n; ++i) err += "error line " + std::to_string(i) + "\n";
    writeAll(2, err);
    return 1;
  }
  if (mode == "bigfail") {
    std::string err;
    for (int i = 1; i <= 200; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "line %03d %s\n", i, "................................");
      err += line;
    }
    writeAll(2, err);
    return 1;
  }
  if (mode == "nospace") {
    std::string err = "[out#0/mp4 @ 0x55d0] Error writing trailer: No space left on device\n";
    for (int i = 1; i <= 200; ++i) err += "[aac @ 0x55d1] Qavg: " + std::to_string(1000 + i) + ".000\n";
    err += "Conversion failed!\n";
    writeAll(2, err);
    return 1;
  }
  if (mode == "longline") {
    writeAll(1, std::string(100 * 1024, 'x'));
    writeAll(1, "\nout_time_us=1000000\nprogress=end\n");
    return 0;
  }
  if (mode == "chatty") {
    std::string err;
    while (err.size() < (1u << 20)) err += "a chatty warning line\n";
    std::string out;
    while (out.size() < (1u << 20)) out += "frame=1\nprogress=continue\n";
    writeAll(2, err);
    writeAll(1, out);
    return 0;
  }
  if (mode == "late") {
#ifdef _WIN32
    char self[MAX_PATH];
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    return spawn(self, {"--late-grandchild", "x", std::to_string(::GetCurrentProcessId())}, false) < 0 ? 4
                                                                                                       : 0;
#else
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return 4;
    if (pid > 0) return 0;
    // Grandchild: wait until the parent has exited, then report progress.
    while (::getppid() == parent) ::usleep(1000);
    writeAll(1, "out_time_us=1000000\nprogress=end\n");
    return 0;
#endif
  }
  if (mode == "stall") stall();
  std::fprintf(stderr, "scripted_ffmpeg: unknown mode %s\n", mode.c_str());
  return 2;
}
