// A stand-in for the desktop programs the platform layer starts (zenity,
// kdialog, gdbus, dbus-send, xdg-open). Tests link it into a private PATH
// under those names. For a program named N (upper-cased, "-" as "_"):
//   FAKE_N_OUT     text written to stdout
//   FAKE_N_ERR     text written to stderr
//   FAKE_N_STATUS  exit status (default 0)
//   FAKE_RECORD    folder where the arguments are recorded in the file N,
//                  separated by NUL bytes; written under a temporary name
//                  and renamed, so a reader never sees half a record
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::string key;
  for (char c : name) key += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  if (const char* dir = std::getenv("FAKE_RECORD")) {
    std::string path = std::string(dir) + "/" + key;
    std::string tmp = path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
      for (int i = 1; i < argc; ++i) {
        std::fputs(argv[i], f);
        std::fputc('\0', f);
      }
      std::fclose(f);
      std::rename(tmp.c_str(), path.c_str());
    }
  }
  if (const char* out = std::getenv(("FAKE_" + key + "_OUT").c_str())) std::fputs(out, stdout);
  std::fflush(stdout);
  if (const char* err = std::getenv(("FAKE_" + key + "_ERR").c_str())) std::fputs(err, stderr);
  const char* status = std::getenv(("FAKE_" + key + "_STATUS").c_str());
  return status ? std::atoi(status) : 0;
}
