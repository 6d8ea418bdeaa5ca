#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "process/child.h"
#include "util/files.h"

namespace gb {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A folder is "executable" to access(2) too; only a regular file can be run.
bool isExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string cand = std::string(dir.empty() ? std::string_view(".") : dir) + "/" + name;
    if (isExecutable(cand)) return cand;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

void growPipe(int fd, int bytes) { ::fcntl(fd, F_SETPIPE_SZ, bytes); }

Result<Child> Child::start(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions opts) {
  // A child that dies while we write to its stdin must give us EPIPE, not
  // end the whole program.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  std::string exe = findOnPath(program);
  if (exe.empty()) {
    bool hasSlash = program.find('/') != std::string::npos;
    const bool there = hasSlash && ::access(program.c_str(), F_OK) == 0;
    return failBecause(
        there ? ErrorKind::Failed : ErrorKind::NotFound, "exec: " + program,
        hasSlash ? errnoText(there ? EACCES : ENOENT) : std::string("executable file not found in $PATH"));
  }

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (!opts.extraEnv.empty()) {
    // An extra entry replaces one of the same name: with both, the child
    // would see whichever comes first.
    auto overridden = [&](std::string_view entry) {
      std::string_view name = entry.substr(0, entry.find('='));
      for (const auto& x : opts.extraEnv)
        if (std::string_view(x).substr(0, x.find('=')) == name) return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (!overridden(*e)) envp.push_back(*e);
    for (const auto& e : opts.extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // Upper bound for marking descriptors close-on-exec where close_range is
  // missing.
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;

  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1}, fd3P[2] = {-1, -1}, execP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inP, outP, errP, fd3P, execP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((opts.pipeStdin && ::pipe2(inP, O_CLOEXEC) != 0) ||
      (opts.pipeStdout && ::pipe2(outP, O_CLOEXEC) != 0) ||
      (opts.pipeStderr && ::pipe2(errP, O_CLOEXEC) != 0) || (opts.pipeFd3 && ::pipe2(fd3P, O_CLOEXEC) != 0) ||
      ::pipe2(execP, O_CLOEXEC) != 0) {
    int err = errno;
    closeAll();
    return failBecause(ErrorKind::Failed, "pipe", errnoText(err));
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    closeAll();
    closeFd(devnull);
    return failBecause(ErrorKind::Failed, "fork", errnoText(err));
  }
  if (pid == 0) {
    if (opts.dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (opts.newSession) ::setsid();
    // Restore default signal handling for the new program.
    ::signal(SIGPIPE, SIG_DFL);
    int in = opts.pipeStdin ? inP[0] : opts.inheritStdio ? 0 : devnull;
    int out = opts.pipeStdout ? outP[1] : opts.inheritStdio ? 1 : devnull;
    int err = opts.pipeStderr ? errP[1] : opts.inheritStdio ? 2 : devnull;
    // dup2 clears close-on-exec on the copies.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      int e = errno;
      (void)!::write(execP[1], &e, sizeof e);
      ::_exit(127);
    }
    // Nothing else of ours may reach the program: the listening socket
    // inherited by a relaunched copy would keep the port from ever coming
    // free.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // dup2 onto itself would leave close-on-exec set.
    if (opts.pipeFd3 && (fd3P[1] == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(fd3P[1], 3)) < 0) {
      int e = errno;
      (void)!::write(execP[1], &e, sizeof e);
      ::_exit(127);
    }
    if (envp.empty()) {
      ::execv(exe.c_str(), argv.data());
    } else {
      ::execve(exe.c_str(), argv.data(), envp.data());
    }
    int e = errno;
    (void)!::write(execP[1], &e, sizeof e);
    ::_exit(127);
  }

  closeFd(devnull);
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  closeFd(fd3P[1]);
  closeFd(execP[1]);
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(execP[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeFd(execP[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    closeFd(inP[1]);
    closeFd(outP[0]);
    closeFd(errP[0]);
    closeFd(fd3P[0]);
    return failBecause(execErr == ENOENT ? ErrorKind::NotFound : ErrorKind::Failed, "exec: " + program,
                       errnoText(execErr));
  }

  Child c;
  c.pid_ = pid;
  c.in_ = inP[1];
  c.out_ = outP[0];
  c.err_ = errP[0];
  c.fd3_ = fd3P[0];
  return c;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  closeFd(fd3_);
}

void Child::kill() {
  if (!mu_) return;
  MutexLock lock(*mu_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

// Only wait() writes `reaped_`, on the thread that owns the child, so that
// thread reads it without the lock.
int Child::wait() NO_THREAD_SAFETY_ANALYSIS {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    // Wait without reaping first, so kill() can never hit a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    MutexLock lock(*mu_);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

std::string Child::activityMark() const {
  if (!mu_) return {};
  // Held so that the pid cannot be reaped (and reused) while it is read.
  MutexLock lock(*mu_);
  if (pid_ <= 0 || reaped_) return {};
  auto io = readFile(fmt::format("/proc/{}/io", pid_));
  auto stat = readFile(fmt::format("/proc/{}/stat", pid_));
  if (!io || !stat) return {};
  std::string mark;
  std::istringstream lines(*io);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("rchar:") || line.starts_with("wchar:")) mark += line + ";";
  // utime and stime are fields 14 and 15, counted after the ")" that ends
  // the command name (which may itself hold blanks).
  std::istringstream fields(stat->substr(stat->rfind(')') + 1));
  std::string f;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) mark += f + ";";
  return mark;
}

std::string signalText(int sig) {
  const char* name = ::sigdescr_np(sig);
  return name ? fmt::format("signal {} ({})", sig, name) : fmt::format("signal {}", sig);
}

}  // namespace gb
