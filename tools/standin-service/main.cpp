// glimmerband-standin: serves a folder as the maker's service would, for
// trying the venue feed and updates by hand.
//
//   glimmerband-standin --dir FOLDER [--port 8787] [--key FILE]
//
// The key file holds the 32-byte private key in standard base64; it is made
// when missing, so the same key serves every run. The public key to build the
// program with is printed at start.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "standin.h"

namespace {

int usage() {
  std::cerr << "usage: glimmerband-standin --dir FOLDER [--port 8787] [--key FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, keyFile;
  int port = 8787;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (a == "--key") {
      keyFile = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (dir.empty() || argc % 2 == 0) return usage();
  if (keyFile.empty()) keyFile = dir + "/standin.key";

  std::string seed;
  if (std::ifstream in(keyFile); in) {
    std::string text;
    std::getline(in, text);
    seed = gb::standin::unbase64(text);
    if (seed.size() != 32) {
      std::cerr << keyFile << ": not a 32-byte key in base64\n";
      return 1;
    }
  }
  gb::standin::Service service(dir, seed);
  if (seed.empty()) {
    std::ofstream(keyFile) << gb::standin::base64(service.seed()) << "\n";
    std::filesystem::permissions(keyFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::cout << "made a new key in " << keyFile << "\n";
  }
  // Blocked before the server's threads start, so they inherit the mask and
  // the signal reaches sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (service.start("127.0.0.1", port) == 0) {
    std::cerr << "can't listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "serving " << dir << " at " << service.url() << "\npublic key: " << service.publicKey()
            << std::endl;
  // Serves until interrupted.
  int sig = 0;
  sigwait(&set, &sig);
  service.stop();
  return 0;
}
