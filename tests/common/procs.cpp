#include "common/procs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "util/text.h"

namespace gb::test {

std::vector<int> childPids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("PPid:")) {
        if (trimSpace(std::string_view(line).substr(5)) == self) out.push_back(std::atoi(e->d_name));
        break;
      }
    }
  }
  ::closedir(d);
  return out;
}

std::vector<int> childPidsWith(const std::string& arg) {
  std::vector<int> out;
  for (int pid : childPids()) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::string a; std::getline(cmdline, a, '\0');) {
      if (a == arg) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

}  // namespace gb::test
