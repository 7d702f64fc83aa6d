// The pieces of the command bridge and the page's scheme that need no display.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillmar_desktop/context/assets.hpp"
#include "quillmar_desktop/shell/asset_response.hpp"
#include "quillmar_desktop/shell/page_responder.hpp"
#include "quillmar_desktop/shell/push_gate.hpp"

namespace {

using namespace quillmar_desktop::shell;
using Json = nlohmann::json;

// Collects the envelopes a responder sends. The callback holds a pointer to this object, so it
// must outlive the responders it makes.
struct Answers {
  std::vector<std::string> seen;
  std::shared_ptr<PageResponder> responder(std::string command = "app_version") {
    return std::make_shared<PageResponder>(std::move(command), [this](std::string e) { seen.push_back(std::move(e)); });
  }
};

TEST(PageResponder, OnlyTheFirstAnswerCountsInEachEnvelope) {
  struct Case {
    std::function<void(PageResponder&)> first;
    Json expected;
  };
  const std::vector<Case> cases{
      {[](PageResponder& r) { r.resolve("null"); }, Json::parse(R"({"ok":true,"value":null})")},
      {[](PageResponder& r) { r.resolve(R"({"a":[1,2]})"); }, Json::parse(R"({"ok":true,"value":{"a":[1,2]}})")},
      {[](PageResponder& r) { r.reject_object(R"({"error":"refused","code":"E_NOT_FOUND"})"); },
       Json::parse(R"({"ok":false,"error":{"error":"refused","code":"E_NOT_FOUND"}})")},
      {[](PageResponder& r) { r.reject_text("bad \"x\"</script>"); },
       Json::parse(R"({"ok":false,"error":"bad \"x\"</script>"})")},
  };
  for (const auto& c : cases) {
    Answers a;
    {
      // The responder is also destroyed at the end of this block, so the single envelope counted
      // below shows that neither the two late calls nor the destructor adds another.
      auto r = a.responder();
      c.first(*r);
      r->resolve("1");
      r->reject_text("late");
    }
    ASSERT_EQ(a.seen.size(), 1u);
    // Comparing parsed values leaves key order and the choice of escapes free.
    EXPECT_EQ(Json::parse(a.seen[0]), c.expected);
  }
}

TEST(PageResponder, AResponderDroppedUnansweredStillAnswersWithATextNamingTheCommand) {
  Answers a;
  // The temporary is the sole owner, so reset destroys the responder here, and the envelope has to
  // come from its destructor.
  a.responder("transfer_list").reset();
  ASSERT_EQ(a.seen.size(), 1u);
  const Json j = Json::parse(a.seen[0]);
  EXPECT_EQ(j["ok"], false);
  ASSERT_TRUE(j["error"].is_string());
  EXPECT_NE(j["error"].get<std::string>().find("\"transfer_list\""), std::string::npos);
}

TEST(PageResponder, TheShellsOwnTextsNameTheCommandAsDataEvenWhenItIsNotUtf8) {
  // The byte 0xff cannot occur in UTF-8, and the JSON parser throws on invalid UTF-8. Parsing
  // without an exception therefore shows that the envelope made the name valid, as well as that
  // the quote in the first text was escaped.
  for (const std::string& text : {not_allowed_text("x\"</script>"), unknown_command_text("a\xff")}) {
    const Json j = Json::parse(error_text_envelope(text));
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["error"].is_string());
  }
  EXPECT_EQ(not_allowed_text("open_shell"), "the command \"open_shell\" is not allowed");
}

TEST(PushGate, ProgressIsDroppedWhile256PushesAreOutstandingButOtherEventsGoOn) {
  PushGate gate;
  for (std::size_t i = 0; i < PushGate::kLimit; ++i) ASSERT_TRUE(gate.admit("engine-transfer-progress"));
  EXPECT_FALSE(gate.admit("engine-transfer-progress"));
  EXPECT_TRUE(gate.admit("engine-state"));
  EXPECT_TRUE(gate.admit("transfer-drop"));
  // The refused progress push is not counted: 256 admitted at first plus the two other events make
  // 258.
  EXPECT_EQ(gate.outstanding(), PushGate::kLimit + 2);
  // Three completions bring 258 down to 255, one below the limit. After only two, the count would
  // be 256 and progress would still be refused.
  for (int i = 0; i < 3; ++i) gate.done();
  EXPECT_TRUE(gate.admit("engine-transfer-progress"));
}

TEST(AssetResponse, AssetsCarryTheirExactTypeAndEverythingElseIs404) {
  const auto page = serve_asset("localhost", "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<div id=\"app\"></div>"), std::string::npos);
  // Goes through the asset table itself, so an asset added later is covered without a change here.
  for (const auto& asset : quillmar_desktop::context::assets()) {
    const auto r = serve_asset("localhost", asset.path);
    EXPECT_EQ(r.status, 200) << asset.path;
    EXPECT_EQ(r.content_type, asset.mime);
    EXPECT_EQ(r.body.size(), asset.size);
  }
  // Lookup is by exact host and path: "/" does not stand for the index page, ".." is not resolved,
  // and an existing path under another or an empty host is still a 404.
  for (const auto& [host, path] : std::vector<std::pair<std::string, std::string>>{{"localhost", "/missing.png"},
                                                                                   {"localhost", "/"},
                                                                                   {"localhost", "/../index.html"},
                                                                                   {"evil", "/index.html"},
                                                                                   {"", "/index.html"}}) {
    const auto r = serve_asset(host, path);
    EXPECT_EQ(r.status, 404) << host << path;
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(AssetResponse, NavigationStaysWithinThePagesOrigin) {
  for (const char* uri : {"quillmar://localhost/index.html", "quillmar://localhost/#/devices"})
    EXPECT_TRUE(within_origin(uri)) << uri;
  // A plain prefix comparison would let two of these through: in "localhost.evil" the host merely
  // starts with the right name, and in "localhost@evil" that name is user information before the
  // real host. The scheme in capitals is refused too, so the match is case-sensitive.
  for (const char* uri : {"http://127.0.0.1/", "file:///etc/passwd", "quillmar://localhost.evil/index.html",
                          "quillmar://localhost@evil/", "about:blank", "QUILLMAR://localhost/"})
    EXPECT_FALSE(within_origin(uri)) << uri;
}

}  // namespace
