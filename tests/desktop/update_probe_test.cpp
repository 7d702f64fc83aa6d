// The update probe against an HTTPS server on loopback whose CA is made at test start and handed
// to the probe as its roots file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_harness.hpp"
#include "test_relay.hpp"
#include "weftline_async/runtime.hpp"

namespace {

namespace rt = weftline_relay_testing;
using desktop_test::run_capture;

// Checks what the update probe prints for a found version, for no information and for a failed
// fetch. One scripted server answers by request target, and each case runs the probe as its own
// process and compares its whole output, so the URL and the presence of the roots file alone
// decide the result.
std::string json_reply(std::string_view status, const std::string& body) {
  return fmt::format("HTTP/1.1 {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n{}", status,
                     body.size(), body);
}

TEST(UpdateProbe, PrintsWhatTheFetchLearned) {
  weftline_async::Runtime runtime{{.workers = 1, .blocking_threads = 1}};
  auto server = rt::TestRelay::start(runtime.executor());
  server->set_script([](const rt::SeenRequest& seen) -> std::optional<rt::Script> {
    rt::Script script;
    script.kind = rt::Script::Kind::raw;
    // Only this exact target gets the notice; another path gets a 404, which the probe must report
    // as NoInformation and not as Failed.
    script.raw = seen.target == "/updates/desktop/notice.json"
                     ? json_reply("200 OK", R"({"schema":1,"version":"0.9.0"})")
                     : json_reply("404 Not Found", "{}");
    return script;
  });
  const auto dir = std::filesystem::path(::testing::TempDir()) / "update-probe";
  std::filesystem::create_directories(dir);
  const auto roots = dir / "roots.pem";
  // The temporary stream closes at the end of this statement, so the PEM is on disk before the
  // first probe reads it.
  std::ofstream(roots) << server->ca().pem();
  const auto url = fmt::format("https://127.0.0.1:{}", server->port());

  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  const std::vector<Case> cases{
      {{url + "/updates/desktop/notice.json", roots.string()}, "Found 0.9.0\n"},
      {{url + "/elsewhere", roots.string()}, "NoInformation\n"},
      {{url + "/updates/desktop/notice.json"}, "Failed\n"},  // the test CA is no public root
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QUILLMAR_UPDATE_PROBE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run_capture(argv, {}), c.printed) << c.args[0];
  }
}

}  // namespace
