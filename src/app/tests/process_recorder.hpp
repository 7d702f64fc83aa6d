// Test helpers for programs this library starts: a shell script that records how it was
// started, and scoped environment changes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ipc_channel_support.hpp"

namespace quillmar_desktop::test_support {

using weftline_core::test_support::eventually;

// Sets an environment variable (or unsets it, with nullopt) until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// How one run of a recording script was started.
struct Run {
  int pid = 0;
  std::vector<std::string> stdio;  // what descriptors 0, 1 and 2 named
  std::vector<std::string> argv;   // $0 first
};

// Writes an executable script at `program` that records each run into `records` (a folder of
// plain, safe characters), one file per run, complete when it appears.
inline void write_recorder(const std::filesystem::path& program, const std::filesystem::path& records) {
  std::filesystem::create_directories(records);
  std::ofstream(program) << "#!/bin/sh\n"
                            "out='"
                         << records.string()
                         << "'/run.$$\n"
                            "i=$(readlink /proc/$$/fd/0) o=$(readlink /proc/$$/fd/1) e=$(readlink /proc/$$/fd/2)\n"
                            "{ printf '%s\\0' $$ \"$i\" \"$o\" \"$e\"\n"
                            "  for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.part\"\n"
                            "mv \"$out.part\" \"$out\"\n";
  ::chmod(program.c_str(), 0755);
}

// The complete runs recorded so far.
inline std::vector<Run> runs(const std::filesystem::path& records) {
  std::vector<Run> out;
  for (const auto& entry : std::filesystem::directory_iterator(records)) {
    if (entry.path().extension() == ".part") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
      fields.push_back(all.substr(start, nul - start));
    }
    if (fields.size() < 5) continue;
    out.push_back(Run{std::stoi(fields[0]), {fields.begin() + 1, fields.begin() + 4}, {fields.begin() + 4, fields.end()}});
  }
  return out;
}

// Waits for the first recorded run.
inline std::optional<Run> first_run(const std::filesystem::path& records) {
  std::vector<Run> found;
  if (!eventually([&] { return !(found = runs(records)).empty(); })) return std::nullopt;
  return found.front();
}

// True once the process is gone, not left behind as a zombie.
inline bool reaped(int pid) {
  return eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); });
}

}  // namespace quillmar_desktop::test_support
