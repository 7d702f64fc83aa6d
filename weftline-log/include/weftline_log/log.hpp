// Structured logging: one text line per record, "LEVEL target: message key=value ...".
// Callers write `weftline_log::info("weftline_core::engine::pump", "peer connected", {{"peer", id}})`.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace weftline_log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);

// One named field of a record. Values are rendered to text when the record is built, so a
// disabled record costs only the filter check (the fields are never built then).
struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Field(std::string_view k, T v) : key(k), value(fmt::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

// The level filter: a default level and target prefixes with their own level; the longest
// matching prefix wins.
class Filter {
 public:
  // "level" or "target=level" directives separated by commas. Any bad directive gives nothing.
  static std::optional<Filter> parse(std::string_view text);
  // Everything at info and above.
  static Filter info();
  // The filter from the value of QUILLMAR_LOG: absent, empty or bad gives info().
  static Filter from_env_value(const char* value);

  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return level != Level::off && level >= level_for(target); }

 private:
  Level default_level_ = Level::off;
  std::vector<std::pair<std::string, Level>> targets_;  // longest prefix first
};

// Where the process-wide logger writes its lines.
enum class Output : std::uint8_t {
  Stdout,  // standard output, in colour unless NO_COLOR holds a non-empty value
  Stderr,  // standard error, in colour only on a terminal, and there unless NO_COLOR holds a non-empty value
};

// Installs the process-wide logger: the filter from QUILLMAR_LOG, text lines to `output`. A
// program whose standard output another reads (the test host's ready line) logs to standard
// error. Safe to call more than once.
void init_from_env(Output output = Output::Stdout);
void set_filter(Filter filter);
// Colour on or off for the output in use, whatever init_from_env chose.
void set_colour(bool on);

bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields);

// Renders "LEVEL target: message key=value ..." (no time stamp, no colour).
std::string render(Level level, std::string_view target, std::string_view message, Fields fields);

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::trace, target)) write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::debug, target)) write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::info, target)) write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::warn, target)) write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::error, target)) write(Level::error, target, message, fields);
}

// A record as a capture sink sees it.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line;  // the rendered text line

  std::optional<std::string> field(std::string_view key) const;
};

// Captures every record that passes the filter while it lives; for tests.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Records whose message equals `message`.
  std::vector<Record> find(std::string_view message) const;
  void clear();
  void push(const Record& record);  // called by the logger

 private:
  struct State;
  State* state_;
};

}  // namespace weftline_log
