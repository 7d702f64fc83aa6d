#include "weftline_hardening/hardening.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "weftline_log/log.hpp"

namespace {

using namespace weftline_hardening;
namespace wl = weftline_log;

TEST(Hardening, ApplyLeavesNoCoreLimitAndAProcessThatIsNotDumpable) {
  const Report report = apply();
  ASSERT_EQ(report.entries[0].first, Step::CoreLimit);
  ASSERT_EQ(report.entries[1].first, Step::Dumpable);
  EXPECT_EQ(report.entries[0].second, Outcome::applied());
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, 0u);
  EXPECT_EQ(limit.rlim_max, 0u);
#if defined(QUILLMAR_DUMPABLE)
  EXPECT_EQ(report.entries[1].second, Outcome::not_available());
#else
  EXPECT_EQ(report.entries[1].second, Outcome::applied());
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
#endif
}

TEST(Hardening, ReportLogsOnlyStepsThatWereNotApplied) {
  wl::set_colour(false);
  struct Case {
    const char* name;
    Outcome core, dumpable;
    wl::Filter filter;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"all applied", Outcome::applied(), Outcome::applied(), *wl::Filter::parse("debug"), {}},
      {"not available at debug",
       Outcome::applied(),
       Outcome::not_available(),
       *wl::Filter::parse("debug"),
       {"DEBUG weftline_hardening: process hardening step not available step=dumpable"}},
      {"not available at info", Outcome::applied(), Outcome::not_available(), wl::Filter::info(), {}},
      {"core limit failed",
       Outcome::failed(EPERM),
       Outcome::not_available(),
       wl::Filter::info(),
       {"WARN weftline_hardening: process hardening step failed; core dumps or attaching may be possible "
        "step=core-limit error=EPERM"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wl::set_filter(c.filter);
    wl::CaptureSink sink;
    Report report;
    report.entries = {{{Step::CoreLimit, c.core}, {Step::Dumpable, c.dumpable}}};
    report.log();
    std::vector<std::string> lines;
    for (const auto& r : sink.records()) lines.push_back(r.line);
    EXPECT_EQ(lines, c.lines);
  }
  wl::set_filter(wl::Filter::info());
}

}  // namespace
