// Process hardening, run as the program's first action: no core dumps, and on Linux the
// process is marked not dumpable (no core file, no attaching by other processes of the
// same user). The outcome is kept in a report and logged once logging stands.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace weftline_hardening {

enum class Step : std::uint8_t { CoreLimit, Dumpable };

// The step's name as the log writes it: "core-limit", "dumpable".
std::string_view step_name(Step step) noexcept;

struct Outcome {
  enum class Kind : std::uint8_t { Applied, NotAvailable, Failed };
  Kind kind = Kind::NotAvailable;
  int error = 0;  // errno of the failed system call, for Failed

  static Outcome applied() noexcept { return {Kind::Applied, 0}; }
  static Outcome not_available() noexcept { return {Kind::NotAvailable, 0}; }
  static Outcome failed(int error_number) noexcept { return {Kind::Failed, error_number}; }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The error kind of an errno value as the log writes it ("EPERM").
std::string error_kind(int error_number);

struct Report {
  // Exactly these two steps, in this order.
  std::array<std::pair<Step, Outcome>, 2> entries{
      {{Step::CoreLimit, Outcome::not_available()}, {Step::Dumpable, Outcome::not_available()}}};

  // One event per step that was not applied: debug for a step that is not available, warn
  // for a step that failed. Events the filter leaves out are not formatted.
  void log() const;
};

// Runs the steps in order. Never fails and never logs.
Report apply() noexcept;

}  // namespace weftline_hardening
