#include "weftline_hardening/hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "weftline_log/log.hpp"

namespace weftline_hardening {

namespace {
constexpr std::string_view target = "weftline_hardening";
}

std::string_view step_name(Step step) noexcept { return step == Step::CoreLimit ? "core-limit" : "dumpable"; }

std::string error_kind(int error_number) {
  if (const char* name = ::strerrorname_np(error_number)) return name;
  return "os error " + std::to_string(error_number);
}

Report apply() noexcept {
  Report report;
  const rlimit none{0, 0};
  report.entries[0] = {Step::CoreLimit,
                       ::setrlimit(RLIMIT_CORE, &none) == 0 ? Outcome::applied() : Outcome::failed(errno)};
#if defined(QUILLMAR_DUMPABLE)
  // A debugging build leaves the process dumpable so that debuggers and core dumps work.
  report.entries[1] = {Step::Dumpable, Outcome::not_available()};
#else
  report.entries[1] = {Step::Dumpable,
                       ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? Outcome::applied() : Outcome::failed(errno)};
#endif
  return report;
}

void Report::log() const {
  for (const auto& [step, outcome] : entries) {
    switch (outcome.kind) {
      case Outcome::Kind::Applied:
        break;
      case Outcome::Kind::NotAvailable:
        // Checked first so that a filtered-out event builds no fields at all.
        if (weftline_log::enabled(weftline_log::Level::debug, target)) {
          weftline_log::debug(target, "process hardening step not available", {{"step", step_name(step)}});
        }
        break;
      case Outcome::Kind::Failed:
        if (weftline_log::enabled(weftline_log::Level::warn, target)) {
          weftline_log::warn(target, "process hardening step failed; core dumps or attaching may be possible",
                             {{"step", step_name(step)}, {"error", error_kind(outcome.error)}});
        }
        break;
    }
  }
}

}  // namespace weftline_hardening
