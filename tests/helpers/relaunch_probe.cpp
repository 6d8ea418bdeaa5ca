// Stands in for a relaunched program: after a short pause (long enough for
// the thread that started it to end) it records what it inherited in the
// file $PROBE_RECORD, one "key=value" per line:
//   pid, sid, pdeathsig  its process id, session id and parent-death signal
//                        (sid and pdeathsig on Linux only)
//   arg                  each argument after the program name
//   fd                   each open descriptor (Linux only)
//   env                  each environment entry, in order
// The record is written under a temporary name and renamed, so a reader
// never sees half of it.
#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#define environ _environ
#else
extern char** environ;
#endif

int main(int argc, char** argv) {
  const char* record = std::getenv("PROBE_RECORD");
  if (!record) return 2;
  ::usleep(300 * 1000);
  std::string out;
  out += "pid=" + std::to_string(::getpid()) + "\n";
  for (int i = 1; i < argc; ++i) out += std::string("arg=") + argv[i] + "\n";
#ifndef _WIN32
  int pdeath = -1;
  ::prctl(PR_GET_PDEATHSIG, &pdeath);
  out += "sid=" + std::to_string(::getsid(0)) + "\n";
  out += "pdeathsig=" + std::to_string(pdeath) + "\n";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      out += std::string("fd=") + e->d_name + "\n";
    }
    ::closedir(d);
  }
#endif
  for (char** e = environ; *e; ++e) out += std::string("env=") + *e + "\n";
  std::string tmp = std::string(record) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 1;
  std::fputs(out.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), record) == 0 ? 0 : 1;
}
