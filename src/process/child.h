// Child processes, started from an argument list (never through a shell).
//
// A Child owns one process: it inherits no descriptor but the standard three
// (the listening socket included), its stdin is the null device unless
// piped, and it is killed when the program ends (on Linux when the thread
// that started it ends; on Windows through a kill-on-close job object), so
// no ffmpeg outlives the program, unless it is a detached helper such as the
// browser launcher. On Windows children start without a console window.
// Every child is waited for: the destructor kills and reaps one that is still
// running.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/io.h"
#include "util/result.h"
#include "util/thread_safety.h"

namespace gb {

struct ChildOptions {
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;
  // A second output pipe on the child's descriptor 3 (ffmpeg's "pipe:3"),
  // for a child that writes two streams at once.
  bool pipeFd3 = false;
  bool dieWithParent = true;            // false for programs that must outlive us
  bool inheritStdio = false;            // unpiped standard streams are ours, not /dev/null
  bool newSession = false;              // the child leads a session of its own
  std::vector<std::string> extraEnv{};  // "NAME=value", after this process's environment
  bool hidden = true;                   // Windows: no console window (false for Explorer)
};

class Child {
 public:
  // Starts `program` (a path, or a bare name searched on PATH) with `args`.
  // Fails with "exec: <program>: <reason>" when it cannot be started.
  static Result<Child> start(const std::string& program, const std::vector<std::string>& args,
                             ChildOptions opts = {});

  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  int fd3() const { return fd3_; }
  // Asks for `bytes` of room in the stdin and stdout pipes; where the system
  // refuses, the default size works.
  void growPipes(int bytes);
  void closeStdin();
  void closeStdout();
  void closeFd3();

  // Reads stderr on a thread of its own until EOF, handing each chunk to
  // `sink`; wait() joins it. Keeps a chatty child from blocking on a full pipe.
  void drainStderr(std::function<void(std::string_view)> sink);

  // SIGKILL (on Windows, termination with the status a SIGKILL gives here);
  // safe from any thread (a stop callback), harmless after exit.
  void kill();

  // Waits for the child to end and reaps it. Returns the exit status, or
  // 128 + signal number when a signal ended it.
  int wait();
  // The signal that ended the child, 0 when it exited by itself (or has not
  // been waited for).
  int termSignal() const { return signal_; }

  // A text that changes whenever the child reads, writes or computes
  // anything; empty once it has gone (or where the system keeps no such
  // counters). Lets a watcher tell a busy child from a stuck one.
  std::string activityMark() const;

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, fd3_ = -1;
  std::thread errReader_;
  // Guards `reaped_` against kill() from another thread racing wait().
  std::unique_ptr<Mutex> mu_ = std::make_unique<Mutex>();
  bool reaped_ GUARDED_BY(*mu_) = false;
  int status_ = -1;
  int signal_ = 0;
  // Windows: the process and its kill-on-close job.
  void* process_ = nullptr;
  void* job_ = nullptr;
};

// How a signal that ended a child is named in messages: "signal 9 (Killed)".
std::string signalText(int sig);

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
  bool stalled = false;  // killed by the no-progress limit
};

// Runs a program to its end, collecting stdout and stderr. A stop request
// kills it; the result then carries the status of the killed child. With
// `watchProgress` the child is also killed once it has made no progress for
// noProgressLimit() (process/watchdog.h); only for programs that read files,
// never for ones that wait for the user.
Result<Captured> runCapture(const std::string& program, const std::vector<std::string>& args,
                            std::stop_token stop = {}, bool watchProgress = false);

// Asks for a pipe buffer of `bytes` on a child's pipe; where the system
// refuses, the default size works. (Windows pipes are made that large.)
void growPipe(int fd, int bytes);

// The full path of `name` on PATH (or `name` itself when it has a slash and
// is executable; on Windows ".exe" is added to a name without one); empty
// when not found.
std::string findOnPath(const std::string& name);

}  // namespace gb
