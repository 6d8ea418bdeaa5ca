// Small C library calls whose names differ between Linux and Windows.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace gb::platform {

// The local time of `t`; false when the C library can't represent it.
inline bool localTime(std::time_t t, std::tm& out) {
#ifdef _WIN32
  return ::localtime_s(&out, &t) == 0;
#else
  return ::localtime_r(&t, &out) != nullptr;
#endif
}

// Sets or removes an environment variable of this process (and so of the
// children it starts from now on).
inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
  // An empty value removes the variable.
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// Standard output and error carry bytes as written (Windows would turn each
// line feed into CR LF).
inline void binaryStdio() {
#ifdef _WIN32
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
}

}  // namespace gb::platform
