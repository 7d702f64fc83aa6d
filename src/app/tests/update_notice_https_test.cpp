// The notice document over HTTPS from a loopback server whose CA is made at test start.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "quillmar_desktop/update_notice/https_source.hpp"
#include "test_ca.hpp"
#include "test_relay.hpp"
#include "weftline_async/runtime.hpp"

namespace {

namespace un = quillmar_desktop::update_notice;
namespace rt = weftline_relay_testing;
using namespace std::chrono_literals;

std::string reply(std::string_view status, std::string_view headers, const std::string& body) {
  return fmt::format("HTTP/1.1 {}\r\n{}content-length: {}\r\n\r\n{}", status, headers, body.size(), body);
}
std::string json_reply(const std::string& body, std::string_view type = "application/json") {
  return reply("200 OK", fmt::format("content-type: {}\r\n", type), body);
}
const std::string kDoc090 = R"({"schema":1,"version":"0.9.0"})";

// A document of exactly `size` bytes naming 0.9.0.
std::string padded_doc(std::size_t size) {
  std::string head = R"({"schema":1,"version":"0.9.0","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

class HttpsSourceTest : public ::testing::Test {
 protected:
  weftline_async::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();

  std::unique_ptr<rt::TestRelay> serve(std::function<std::optional<std::string>(const std::string& target)> answer,
                                       rt::RelayOptions options = {}) {
    auto server = rt::TestRelay::start(runtime.executor(), options);
    server->set_script([answer](const rt::SeenRequest& seen) -> std::optional<rt::Script> {
      auto raw = answer(seen.target);
      rt::Script script;
      script.kind = raw ? rt::Script::Kind::raw : rt::Script::Kind::silence;
      script.raw = raw.value_or("");
      return script;
    });
    return server;
  }
  std::string base(const rt::TestRelay& server) const { return fmt::format("https://127.0.0.1:{}", server.port()); }

  un::FetchResult fetch(const rt::TestRelay& server, const std::string& path = un::kNoticePath,
                        const rt::TestCa* trusted = nullptr) {
    std::vector<std::vector<std::uint8_t>> roots{(trusted ? *trusted : server.ca()).der()};
    auto source = un::https_source(base(server) + path, roots, clock);
    EXPECT_TRUE(source.has_value());
    return (*source)->fetch();
  }
};

TEST_F(HttpsSourceTest, AnswersWhatTheDocumentSays) {
  struct Case {
    std::string answer;
    un::FetchResult expected;
  };
  const std::vector<Case> cases{
      {json_reply(kDoc090), un::Version{0, 9, 0}},
      {json_reply(R"({"schema":1,"version":"0.8.6"})"), un::Version{0, 8, 6}},
      {json_reply(kDoc090, "Application/JSON; charset=utf-8"), un::Version{0, 9, 0}},
      {json_reply(padded_doc(4096)), un::Version{0, 9, 0}},
      {reply("200 OK", "content-type: application/json\r\ncontent-encoding: Identity\r\n", kDoc090),
       un::Version{0, 9, 0}},
      {reply("404 Not Found", "", "gone"), un::NoInformation{}},
      {json_reply(R"({"schema":2,"version":"0.9.0"})"), un::NoInformation{}},
      {json_reply(R"({"schema":1.0,"version":"0.9.0"})"), un::NoInformation{}},
      {json_reply(R"({"schema":"1","version":"0.9.0"})"), un::NoInformation{}},
      {json_reply(R"({"schema":1,"version":"0.9"})"), un::NoInformation{}},
      {reply("500 Internal Server Error", "", ""), un::Failed{}},
      {json_reply(kDoc090, "text/json"), un::Failed{}},
      {reply("200 OK", "", kDoc090), un::Failed{}},
      {reply("200 OK", "content-type: application/json\r\ncontent-encoding: gzip\r\n", kDoc090), un::Failed{}},
      {json_reply(padded_doc(4097)), un::Failed{}},
      {"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 5000\r\n\r\n" + kDoc090, un::Failed{}},
      {"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-big: " + std::string(9000, 'a') + "\r\n\r\n",
       un::Failed{}},
  };
  for (const auto& c : cases) {
    auto server = serve([&](const std::string&) { return c.answer; });
    EXPECT_EQ(fetch(*server), c.expected) << c.answer.substr(0, 120);
  }
}

TEST_F(HttpsSourceTest, SendsExactlyItsHeadAndIgnoresProxies) {
  auto server = serve([](const std::string&) { return json_reply(kDoc090); });
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("all_proxy", "http://127.0.0.1:1", 1);
  const auto result = fetch(*server);
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  EXPECT_EQ(result, un::FetchResult(un::Version{0, 9, 0}));
  const auto seen = server->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw_head, fmt::format("GET /updates/desktop/notice.json HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                          "user-agent: quillmar-desktop\r\naccept: application/json\r\n"
                                          "accept-encoding: identity\r\n\r\n",
                                          server->port()));
}

TEST_F(HttpsSourceTest, FollowsTenRedirectsNeverToPlainHttp) {
  // "/r/N" sends on to "/r/N-1" with each of the five redirect statuses in turn; "/r/0" answers.
  std::string self;
  auto server = serve([&](const std::string& target) -> std::optional<std::string> {
    if (target == "/plain") return reply("302 Found", fmt::format("location: http{}/r/0\r\n", self.substr(5)), "");
    const int n = std::stoi(target.substr(3));
    if (n == 0) return json_reply(kDoc090);
    static constexpr std::array<const char*, 5> statuses{"301 Moved", "302 Found", "303 See Other", "307 Temporary",
                                                         "308 Permanent"};
    const auto location = n % 2 ? fmt::format("{}/r/{}", self, n - 1) : fmt::format("/r/{}", n - 1);
    return reply(statuses[n % 5], fmt::format("location: {}\r\n", location), "");
  });
  self = base(*server);
  EXPECT_EQ(fetch(*server, "/r/10"), un::FetchResult(un::Version{0, 9, 0}));
  EXPECT_EQ(server->seen().size(), 11u);
  EXPECT_EQ(fetch(*server, "/r/11"), un::FetchResult(un::Failed{}));
  EXPECT_EQ(fetch(*server, "/plain"), un::FetchResult(un::Failed{}));
  EXPECT_EQ(server->seen().size(), 11u + 11u + 1u);  // the plain address is never reached
}

TEST_F(HttpsSourceTest, TrustsOnlyItsRootsForTheRightHost) {
  auto server = serve([](const std::string&) { return json_reply(kDoc090); });
  rt::TestCa stranger;
  EXPECT_EQ(fetch(*server, un::kNoticePath, &stranger), un::FetchResult(un::Failed{}));
  rt::RelayOptions other_name;
  other_name.cert = rt::RelayOptions::Cert::other_name;
  auto other = serve([](const std::string&) { return json_reply(kDoc090); }, other_name);
  EXPECT_EQ(fetch(*other), un::FetchResult(un::Failed{}));
  EXPECT_EQ(un::https_source("http://127.0.0.1:1/x", {}, clock).value()->fetch(), un::FetchResult(un::Failed{}));
}

TEST_F(HttpsSourceTest, ASilentServerIsCutOffAtTenSeconds) {
  auto server = serve([](const std::string&) { return std::nullopt; });
  auto result = std::async(std::launch::async, [&] { return fetch(*server); });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 30s));
  // Past the handshake only the whole exchange's deadline is left.
  while (server->seen().empty()) std::this_thread::sleep_for(5ms);
  clock->advance(9999ms);
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), un::FetchResult(un::Failed{}));
}

// A name lookup cannot be interrupted: one that never answers is left behind when the
// connection's 5 s run out, and the check ends then.
TEST_F(HttpsSourceTest, ANameLookupThatNeverAnswersIsCutOffWithTheConnection) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto source = un::https_source("https://notice.invalid/x", {}, clock, [released](const std::string&) {
    released.wait();
    return std::vector<std::string>{"127.0.0.1"};
  });
  ASSERT_TRUE(source);
  auto result = std::async(std::launch::async, [&] { return (*source)->fetch(); });
  ASSERT_TRUE(clock->wait_for_sleepers(2, 30s));  // the whole exchange's deadline and the connection's
  clock->advance(4999ms);
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  clock->advance(1ms);
  const auto status = result.wait_for(30s);
  release.set_value();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(result.get(), un::FetchResult(un::Failed{}));
}

// During a name-service outage every "Check now" ends at its connection's deadline while the
// lookup hangs on: a later check takes that lookup's answer instead of starting another one,
// and once it has answered the next check looks up afresh.
TEST_F(HttpsSourceTest, ChecksDuringAHangingNameLookupShareIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto source = un::https_source("https://notice.invalid:1/x", {}, clock, [&, released](const std::string&) {
    ++calls;
    most = std::max(most.load(), ++running);
    released.wait();
    --running;
    return std::vector<std::string>{"127.0.0.1"};  // port 1: the connection is refused
  });
  ASSERT_TRUE(source);
  auto first = std::async(std::launch::async, [&] { return (*source)->fetch(); });
  ASSERT_TRUE(clock->wait_for_sleepers(2, 30s));
  clock->advance(5s);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), un::FetchResult(un::Failed{}));

  auto second = std::async(std::launch::async, [&] { return (*source)->fetch(); });
  ASSERT_TRUE(clock->wait_for_sleepers(2, 30s));
  release.set_value();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get(), un::FetchResult(un::Failed{}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(most, 1);

  EXPECT_EQ((*source)->fetch(), un::FetchResult(un::Failed{}));
  EXPECT_EQ(calls, 2);
}

}  // namespace
