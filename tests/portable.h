// The few platform calls the tests need that Windows spells differently, and
// what a cross build's test programs can start as child processes.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

// Set by tests/CMakeLists.txt for the test programs that start others.
#ifndef ROWPACK_TEST_EMULATOR
#define ROWPACK_TEST_EMULATOR ""
#endif

namespace rowpack_test {

inline int set_env(const char* name, const char* value) {
#if defined(_WIN32)
  return _putenv_s(name, value);
#else
  return ::setenv(name, value, 1);
#endif
}

// The inverse of gmtime: calendar fields in UTC to seconds since the epoch.
inline std::time_t utc_seconds(std::tm* t) {
#if defined(_WIN32)
  return _mkgmtime(t);
#else
  return ::timegm(t);
#endif
}

// The prefix that starts another program built for the target from a
// command line, as "qemu-arm -L ... " on the armhf build; empty when the
// kernel runs the target's programs itself.
inline std::string target_program_prefix() {
  const std::string emulator = ROWPACK_TEST_EMULATOR;
  return emulator.empty() ? emulator : emulator + " ";
}

// Whether the test program can re-execute itself (death tests): not when
// only an emulator started it.
inline bool runs_target_programs_directly() { return std::string(ROWPACK_TEST_EMULATOR).empty(); }

}  // namespace rowpack_test
