/*
 * Checks the way of a command from its name to its answer. The first tests look at which names
 * invoke_handler accepts and at the promise of one answer; the Arguments tests call the readers
 * directly on parsed JSON, or through a Call, which adds the key and the command to the error
 * text. The error objects are then compared as exact text. The last tests run whole commands
 * through AppFixture and look at both the answer and what reached the fakes.
 */
#include <set>

#include "app_fixture.hpp"
#include "commands/arguments.hpp"
#include "commands/call.hpp"
#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/error_objects.hpp"
#include "quillmar_desktop/transfer_ui/direction.hpp"
#include "weftline_protocol/ipc/event.hpp"

namespace {

using namespace app_test;
namespace commands = qd::commands;

TEST(Dispatcher, KnowsExactlyTheNamesOfTheAccessList) {
  const auto names = commands::command_names();
  // A set hides repeated names, so the count is taken from the list itself. Adding a command means
  // changing that number as well as the access list.
  const std::set<std::string_view> table(names.begin(), names.end());
  const std::set<std::string_view> granted(qd::context::access_list.begin(), qd::context::access_list.end());
  EXPECT_EQ(names.size(), 52u);
  EXPECT_EQ(table, granted);
  // Each name is also looked up one by one, since known_command could disagree with the list that
  // command_names gives.
  for (auto name : granted) EXPECT_TRUE(commands::known_command(name)) << name;

  // Nothing is trimmed or folded; no command has 10 bytes.
  for (std::string_view name : {"App_version", "app_version ", " app_version", "app_versio", "app_quitx", "app_qui",
                                "abcdefghij", "engine_ret", "", "update_notice_open_download_pagee"})
    EXPECT_FALSE(commands::known_command(name)) << name;
  // Some refused names above have ten bytes, a length that no command has. This loop reports a new
  // command of that length, which would make those cases test something else.
  for (auto name : granted) {
    if (name.size() == 10) ADD_FAILURE() << name;
  }
}

TEST(Dispatcher, AnUnknownNameIsNotHandledAndNotAnswered) {
  AppFixture f;
  auto r = std::make_shared<RecordingResponder>();
  // False leaves the invocation to the caller, so the responder must not have been used; both
  // calls share one responder and the count stays 0.
  EXPECT_FALSE(commands::invoke_handler(f.app, qd::Invocation{"App_version", "{}", r}));
  EXPECT_FALSE(commands::invoke_handler(f.app, qd::Invocation{"app_version ", "{}", r}));
  EXPECT_EQ(r->answers(), 0);
}

// A page waiting for an answer must get one even when the run time drops the work.
TEST(Dispatcher, ATaskTheRunTimeNeverRunsStillAnswersOnce) {
  auto r = std::make_shared<RecordingResponder>();
  {
    weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2, .blocking_threads = 1}};
    qd::App app;
    app.executor = rt.executor();
    // Stopped before the command is invoked, so its task is handed to an executor that will not
    // run it.
    rt.stop();
    // Still true, because the name is known; what went wrong is told through the responder.
    EXPECT_TRUE(commands::invoke_handler(app, qd::Invocation{"update_install_apply", "{}", r}));
  }
  // The run time and the app are gone by now, and the answer is a text rejection that names the
  // command.
  EXPECT_EQ(r->wait(), (std::pair<std::string, std::string>{"text", "command `update_install_apply` did not finish"}));
  EXPECT_EQ(r->answers(), 1);
}

TEST(Arguments, UnsignedThirtyTwoBitNumbers) {
  // No value means that the reader must refuse the text.
  struct Case {
    const char* json;
    std::optional<std::uint32_t> value;
  };
  // 4294967295 is the largest 32-bit value; one more must be refused and not wrap round to 0.
  // "1.0" is refused too, since the parser stores it as a floating point number although its value
  // is whole.
  for (const auto& c : std::vector<Case>{{"0", 0u},
                                         {"4294967295", 4294967295u},
                                         {"4294967296", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {"1.0", std::nullopt},
                                         {"\"7\"", std::nullopt},
                                         {"true", std::nullopt},
                                         {"null", std::nullopt}}) {
    auto got = commands::read_u32(nlohmann::json::parse(c.json));
    if (c.value) {
      EXPECT_EQ(got, *c.value) << c.json;
    } else {
      EXPECT_FALSE(got) << c.json;
    }
  }
  EXPECT_EQ(commands::read_u64(nlohmann::json::parse("18446744073709551615")), 18446744073709551615ull);
  // One past the largest 64-bit value: the JSON parser falls back to floating point for it, so it
  // is refused by its type and not rounded.
  EXPECT_FALSE(commands::read_u64(nlohmann::json::parse("18446744073709551616")));
}

TEST(Arguments, PolicyChange) {
  using bridge::PolicyChange;
  auto read = [](const char* json) { return commands::read_policy_change(nlohmann::json::parse(json)); };

  // Every field is optional: an empty object, null fields and unknown keys all give a change that
  // changes nothing. The settings patch is stricter about unknown keys.
  EXPECT_EQ(read("{}"), PolicyChange{});
  EXPECT_EQ(read(R"({"maxFileSize":null,"acceptMode":null,"unlisted":[1,2]})"), PolicyChange{});
  // Sets each field that the text below names, and compares the whole object, so a value read into
  // the wrong field is noticed.
  PolicyChange all;
  all.accept_mode = ipc::AcceptMode::Deny;
  all.clip_send = true;
  all.clip_receive = false;
  all.max_file_size = ipc::ByteLimit{104857600};
  all.max_incomplete_bytes = ipc::kNoLimit;
  all.max_pending_transfers = 4294967295u;
  EXPECT_EQ(read(R"({"acceptMode":"deny","clipSend":true,"clipReceive":false,"maxFileSize":{"bytes":104857600},
                    "maxIncompleteBytes":"unlimited","maxPendingTransfers":4294967295})"),
            all);
  // The limit without a number can be written as the bare word, as above, or as an object with a
  // null value; both give kNoLimit.
  auto unlimited = read(R"({"maxFileSize":{"unlimited":null}})");
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->max_file_size, std::optional<ipc::ByteLimit>(ipc::kNoLimit));

  // A known key with a bad value spoils the whole change. The bare word "bytes" fails because that
  // form needs its number, and the last four texts are not objects at all.
  for (const char* bad : {R"({"acceptMode":"never"})", R"({"acceptMode":1})", R"({"maxFileSize":"bytes"})",
                          R"({"maxFileSize":{"bytes":-1}})", R"({"maxFileSize":{"bytes":1.5}})",
                          R"({"maxFileSize":"none"})", R"({"maxPendingTransfers":4294967296})",
                          R"({"maxPendingTransfers":-1})", R"({"clipSend":"yes"})", "null", "\"auto\"", "3", "true"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(Arguments, SettingsPatch) {
  auto read = [](const char* json) { return commands::read_settings_patch(nlohmann::json::parse(json)); };
  // A null is accepted and means the same as leaving the key out.
  auto none = read(R"({"clipboardSync":null})");
  ASSERT_TRUE(none);
  // Tests whether the optional is empty, so it says "not given" and not "switched off".
  EXPECT_FALSE(none->clipboard_sync);

  auto all = read(R"({"clipboardSync":false,"maxClipboardSize":18446744073709551615,"showSourceDevice":true,
                      "deliverLatestOnReconnect":true,"minFreeSpaceMargin":0,"incomingDir":""})");
  ASSERT_TRUE(all);
  // Compared with false and not with EXPECT_FALSE: the field must be present and hold false, which
  // is a different thing from being left out.
  EXPECT_EQ(all->clipboard_sync, false);
  EXPECT_EQ(all->max_clipboard_size, 18446744073709551615ull);
  EXPECT_EQ(all->show_source_device, true);
  EXPECT_EQ(all->deliver_latest_on_reconnect, true);
  // Zero is a given value, not a missing one; likewise the empty folder below is kept as an empty
  // path.
  EXPECT_EQ(all->min_free_space_margin, 0u);
  EXPECT_EQ(all->incoming_dir, std::filesystem::path(""));

  // A single unknown key refuses the patch although the other key is fine. The message lists the
  // accepted names in order, so a new setting changes this text too.
  auto unknown = read(R"({"clipboardSync":true,"theme":"dark"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "unknown field `theme`, expected one of `clipboardSync`, `maxClipboardSize`, `showSourceDevice`, "
            "`deliverLatestOnReconnect`, `minFreeSpaceMargin`, `incomingDir`");
  // Negative and fractional sizes, values of the wrong type, and two texts that are not objects.
  for (const char* bad : {R"({"maxClipboardSize":-1})", R"({"maxClipboardSize":1.5})", R"({"incomingDir":7})",
                          R"({"showSourceDevice":"true"})", "[]", "null"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(Arguments, ARepeatedKeyIsRefusedUnderTheArgumentItSitsIn) {
  // Two repetitions at different depths: clipSend inside the policy and peerId at the top.
  std::string text = R"({"peerId":"p","policy":{"clipSend":true,"clipSend":false},"peerId":"q"})";
  // A parsed object keeps one value for a key, so the repetition has to be noted while parsing. It
  // becomes an error only when the argument is asked for.
  commands::Call call(qd::App{}, "peer_set_policy", commands::parse_args(text, false));
  auto policy = call.required("policy", commands::read_policy_change);
  ASSERT_FALSE(policy);
  // The inner repetition is reported under the argument that contains it, with the repeated field
  // at the end of the text.
  EXPECT_EQ(policy.error().text, "invalid args `policy` for command `peer_set_policy`: duplicate field `clipSend`");
  auto peer = call.required("peerId", commands::read_text);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().text, "invalid args `peerId` for command `peer_set_policy`: duplicate field `peerId`");
  // The same key in different objects is no repetition.
  std::string fine = R"({"a":{"x":1},"b":{"x":2}})";
  // The key x occurs twice here, but once in each object, so nothing is noted.
  EXPECT_TRUE(commands::parse_args(fine, false).repeated.empty());
}

TEST(Arguments, FailuresNameTheKeyAndTheCommand) {
  std::string text = R"({"id":1.5})";
  commands::Call call(qd::App{}, "send_cancel", commands::parse_args(text, false));
  // The value is there but of the wrong type; the text quotes it and names the type that was
  // expected.
  EXPECT_EQ(call.required("id", commands::read_u32).error().text,
            "invalid args `id` for command `send_cancel`: invalid type: floating point `1.5`, expected u32");
  // A key that is not there has its own message, with the same beginning.
  EXPECT_EQ(call.required("other", commands::read_u32).error().text,
            "invalid args `other` for command `send_cancel`: missing required key");
  // Valid JSON but not an object, so no key can be found in it; the failure must still name the
  // key and the command.
  std::string broken = "[1]";
  commands::Call not_object(qd::App{}, "send_cancel", commands::parse_args(broken, false));
  EXPECT_NE(not_object.required("id", commands::read_u32).error().text.find("`id` for command `send_cancel`"),
            std::string::npos);
  // A service that the app was not given, here a null pointer, gives an error text before the
  // command can use it.
  EXPECT_EQ(call.state(std::shared_ptr<qd::SendFlow>{}, "send").error().text,
            "state `send` is not managed for command `send_cancel`");
}

TEST(Arguments, SecretArgumentsLeaveNoCopyBehind) {
  // Not const, because parse_args empties it when told that the arguments hold a secret.
  std::string text = R"({"url":"wss://r.example","token":"c2VjcmV0LXRva2VuLWJ5dGVz","shared":true})";
  commands::Call call(qd::App{}, "relay_add", commands::parse_args(text, true));
  EXPECT_TRUE(text.empty());  // the invocation's text is wiped
  // Moves the token out of the arguments into an object of its own, so it can be taken only once.
  auto token = call.take_secret_text("token");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->view(), "c2VjcmV0LXRva2VuLWJ5dGVz");
  // Taken out: the argument object no longer holds it.
  EXPECT_EQ(call.required("token", commands::read_text).value_or("gone"), "");
}

TEST(Arguments, Direction) {
  using qd::transfer_ui::Direction;
  using qd::transfer_ui::read_direction;
  // A direction can be written as a plain text or as an object with that single key and a null
  // value.
  EXPECT_EQ(read_direction("incoming"), Direction::Incoming);
  EXPECT_EQ(read_direction(nlohmann::json::parse(R"({"outgoing":null})")), Direction::Outgoing);
  // Upper and lower case are told apart.
  EXPECT_EQ(read_direction("Incoming").error(), "unknown variant `Incoming`, expected `incoming` or `outgoing`");
  EXPECT_EQ(read_direction(1).error(), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_direction(nullptr).error(), "invalid type: null, expected string or map");
  // A value other than null gets the same message as a second key.
  for (const char* map : {R"({"incoming":1})", R"({"incoming":null,"outgoing":null})"})
    EXPECT_EQ(read_direction(nlohmann::json::parse(map)).error(), "invalid type: map, expected map with a single key")
        << map;
}

TEST(Arguments, HexIdentifiers) {
  using commands::parse_hex;
  // The second argument is an upper limit in bytes, not a required length: no digits at all give
  // an empty list, and three bytes pass under a limit of 16.
  EXPECT_EQ(parse_hex("", 16), std::vector<std::uint8_t>{});
  EXPECT_EQ(parse_hex("00ff7a", 16), (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_EQ(parse_hex(std::string(32, 'a'), 16)->size(), 16u);
  EXPECT_EQ(parse_hex(std::string(128, '0'), 64)->size(), 64u);
  // In order: an upper case digit, an odd number of digits, 17 bytes against a limit of 16, a
  // letter past 'f', and a two-byte character whose length alone would pass.
  for (std::string bad :
       {std::string("0A"), std::string("abc"), std::string(34, 'a'), std::string("0g"), std::string("\xc3\xa9")})
    EXPECT_FALSE(parse_hex(bad, 16)) << bad;

  const std::string lower = "00112233445566778899aabbccddeeff";
  // A handle has a fixed size: 32 digits for 16 bytes, the first pair going into the first byte.
  auto handle = commands::parse_pairing_handle(lower);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->bytes[0], 0x00);
  EXPECT_EQ(handle->bytes[1], 0x11);
  EXPECT_EQ(handle->bytes[15], 0xff);
  // Handles may be written in upper case and compare equal, while transfer ids below accept only
  // lower case.
  EXPECT_EQ(commands::parse_pairing_handle("00112233445566778899AABBCCDDEEFF"), handle);
  // One digit short, one too many, a wrong letter, and a two-byte character that keeps the length
  // at 32, so that the length check alone cannot catch it.
  for (std::string bad : {lower.substr(1), lower + "0", "g" + lower.substr(1), "\xc3\xa9" + lower.substr(2)})
    EXPECT_FALSE(commands::parse_pairing_handle(bad)) << bad;
  EXPECT_FALSE(commands::parse_transfer_id("00112233445566778899AABBCCDDEEFF"));
  EXPECT_TRUE(commands::parse_transfer_id(lower));
}

TEST(Arguments, RelayTokensAreBase64UrlAsRfc4648Spells) {
  // Turns the decoded bytes into a string for comparison, and keeps a refusal apart from an empty
  // token.
  auto bytes = [](const char* text) -> std::optional<std::string> {
    auto token = commands::decode_token(text);
    if (!token) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(token->data()), token->size());
  };
  // RFC 4648 section 10, bare, padded, and with white space around.
  const std::vector<std::pair<const char*, const char*>> vectors{
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(bytes(encoded), plain) << encoded;
    // Fills up to a multiple of four: "Zg" gets two '=', "Zm8" gets two minus one, and "Zm9v"
    // none, which is what the outer remainder is for.
    const std::string padded = std::string(encoded) + std::string((4 - std::strlen(encoded) % 4) % 4, '=');
    EXPECT_EQ(bytes(padded.c_str()), plain) << padded;
    // The white space goes beyond ASCII: an ideographic space and a no-break space follow the line
    // break.
    const std::string spaced = " \t" + padded + "\n\u3000\u00a0";
    EXPECT_EQ(bytes(spaced.c_str()), plain) << spaced;
  }
  // '-' is 62 and '_' is 63 in the URL alphabet, so the 24 bits are fb ff bf. The length is given
  // because the bytes are not text.
  EXPECT_EQ(bytes("-_-_"), std::string("\xfb\xff\xbf", 3));
  // Standard base64's "+" and "/", bits left over, one character over, "=" inside.
  for (const char* bad :
       {"+/+/", "Zm9v+A", "Zm9v/A", "Zh", "Zm9", "Zm9vY", "Z", "Zg=a", "Zm 9v", "Zg\u200b", "\x80\xa0Zg"})
    EXPECT_FALSE(bytes(bad)) << bad;
}

TEST(ErrorObjects, EveryObjectIsWrittenExactly) {
  using qd::error_object;
  using P = bridge::PairingCommandError;
  using T = bridge::TransferCommandError;
  using U = bridge::TrustCommandError;
  using S = bridge::ClipboardCommandError;
  using R = bridge::ResetCommandError;
  // Its empty detail and recovery must be written as null, while an empty code or message in the
  // refusals below is left out of the object.
  model::Failure locked{model::FailureKind::StateLocked, "E_STATE_LOCKED", std::nullopt, std::nullopt, false};
  // The expected side is text and not JSON, so the order of the keys and the absence of spaces
  // count as well.
  const std::vector<std::pair<model::Json, std::string>> cases{
      {error_object(qd::update_notice::NoticeError::Storage), R"({"error":"storage"})"},
      {error_object(qd::update_notice::NoticeError::Opener), R"({"error":"opener"})"},
      {error_object(qd::autostart::Outcome::Failed), R"({"error":"failed"})"},
      {error_object(qd::autostart::Outcome::NeedsApproval), R"({"error":"needsApproval"})"},
      {error_object(U{U::Kind::Unavailable, {}}), R"({"error":"unavailable"})"},
      {error_object(U{U::Kind::Refused, "E_NOT_FOUND"}), R"({"error":"refused","code":"E_NOT_FOUND"})"},
      {error_object(U{U::Kind::Refused, {}}), R"({"error":"refused"})"},
      {error_object(U{U::Kind::BadToken, {}}), R"({"error":"badToken"})"},
      {error_object(U{U::Kind::Disconnected, {}}), R"({"error":"disconnected"})"},
      {error_object(P{P::Kind::Engine, "E_POLICY_DENIED"}), R"({"error":"engine","code":"E_POLICY_DENIED"})"},
      {error_object(P{P::Kind::NotApplicable, {}}), R"({"error":"notApplicable"})"},
      {error_object(P{P::Kind::CopyUnavailable, {}}), R"({"error":"copyUnavailable"})"},
      {error_object(R{R::Kind::NotApplicable, {}, {}, false}), R"({"error":"notApplicable"})"},
      {error_object(R{R::Kind::Failed, "E_STORAGE_FAILURE", "disk full", false}),
       R"({"error":"failed","code":"E_STORAGE_FAILURE","message":"disk full","unchanged":false})"},
      {error_object(R{R::Kind::Failed, "E_STORAGE_FAILURE", "disk full", true}),
       R"({"error":"failed","code":"E_STORAGE_FAILURE","message":"disk full","unchanged":true})"},
      {error_object(bridge::StartHereError{}), R"({"error":"notApplicable"})"},
      {error_object(bridge::StartHereError{bridge::StartHereError::Kind::Failed, locked}),
       R"({"error":"failed","failure":{"kind":"stateLocked","code":"E_STATE_LOCKED","detail":null,"recovery":null,"resetCandidate":false}})"},
      {error_object(S{S::Kind::Unavailable, {}}), R"({"error":"unavailable"})"},
      {error_object(S{S::Kind::NotFound, {}}), R"({"error":"notFound"})"},
      {error_object(S{S::Kind::Invalid, {}}), R"({"error":"invalid"})"},
      {error_object(S{S::Kind::Refused, "E_IPC_INVALID_PARAMS"}),
       R"({"error":"refused","code":"E_IPC_INVALID_PARAMS"})"},
      {error_object(S{S::Kind::Disconnected, {}}), R"({"error":"disconnected"})"},
      {error_object(T{T::Kind::Unavailable, {}}), R"({"error":"unavailable"})"},
      {error_object(T{T::Kind::Refused, "E_POLICY_DENIED"}), R"({"error":"refused","code":"E_POLICY_DENIED"})"},
      // The engine's own words about a refused send reach the page beside the code.
      {error_object(T{T::Kind::Refused, "E_IPC_INVALID_PARAMS", "not a readable regular file"}),
       R"({"error":"refused","code":"E_IPC_INVALID_PARAMS","message":"not a readable regular file"})"},
      {error_object(T{T::Kind::Invalid, {}}), R"({"error":"invalid"})"},
      {error_object(T{T::Kind::Disconnected, {}}), R"({"error":"disconnected"})"},
      {error_object(T{T::Kind::Local, {}}), R"({"error":"local"})"},
      {error_object(qd::send_flow::DefaultTargetOutcome::Invalid), R"({"error":"invalid"})"},
      {error_object(qd::send_flow::DefaultTargetOutcome::NotPaired), R"({"error":"notPaired"})"},
      {error_object(qd::send_flow::DefaultTargetOutcome::Unavailable), R"({"error":"unavailable"})"},
      {qd::unsupported_error(), R"({"error":"unsupported"})"},
  };
  // A mismatch prints both texts, which is enough to find the case.
  for (const auto& [object, text] : cases) EXPECT_EQ(model::dump(object), text);
}

TEST(SyncCommands, AnswerInsideTheCall) {
  AppFixture f;
  // Counts the answers before waiting, so a command that answers later from another thread is
  // noticed even if its answer is right.
  auto answered = [&](std::string name, std::string args = "{}") {
    auto r = f.invoke(std::move(name), std::move(args));
    EXPECT_EQ(r->answers(), 1);  // before invoke_handler returned
    return r->wait();
  };
  using Answer = std::pair<std::string, std::string>;
  // A resolved body is JSON text, which is why a plain string comes with its quotes.
  EXPECT_EQ(answered("app_version"), (Answer{"resolve", "\"0.8.6\""}));
  EXPECT_EQ(answered("update_install_get"), (Answer{"resolve", R"({"seq":0,"phase":"idle"})"}));
  EXPECT_EQ(answered("tray_status"), (Answer{"resolve", "\"unavailable\""}));
  EXPECT_EQ(answered("default_target_get"), (Answer{"resolve", R"({"defaultPeer":null,"lastUsed":null})"}));
  EXPECT_EQ(answered("clipboard_activity"), (Answer{"resolve", "[]"}));

  auto snapshot = answered("engine_snapshot");
  EXPECT_EQ(snapshot.first, "resolve");
  // The fixture's snapshot has not been changed yet, so this is its starting phase.
  EXPECT_EQ(parsed(snapshot.second)["phase"], "starting");
  EXPECT_EQ(parsed(snapshot.second)["platform"], "linux");

  EXPECT_EQ(answered("app_quit"), (Answer{"resolve", "null"}));
  EXPECT_EQ(f.shell->exits(), 1);

  EXPECT_EQ(answered("engine_retry"), (Answer{"resolve", "null"}));
  // The command answers without waiting for the engine; the request it posted is then taken from
  // the channel.
  EXPECT_TRUE(std::holds_alternative<bridge::request::Retry>(f.next_request()));
  f.close_bridge();
  // Nobody receives requests now, and the command still resolves with null.
  EXPECT_EQ(answered("engine_retry"), (Answer{"resolve", "null"}));

  // Replaces the absent tray in the same app; the next invoke passes the new one along.
  f.app.tray = std::make_shared<FakeTray>(true);
  // Sets the default peer and the last used one, in that order, with different ids so that a
  // mix-up shows.
  f.send->target = {peer_id('a'), peer_id('b')};
  EXPECT_EQ(answered("tray_status"), (Answer{"resolve", "\"available\""}));
  EXPECT_EQ(answered("default_target_get").second,
            R"({"defaultPeer":")" + peer_id('a') + R"(","lastUsed":")" + peer_id('b') + R"("})");
}

TEST(SyncCommands, ClipboardActivityIsNewestFirst) {
  AppFixture f;
  // The two events differ in length and are recorded with the same other arguments, so their order
  // in the list can come only from the order of recording.
  for (std::uint32_t len : {1u, 2u}) {
    ipc::events::ClipboardSent e;
    e.length = len;
    e.sent_to.push_back(ipc::PeerId{peer_id('a')});
    ASSERT_TRUE(f.activity->record(ipc::IpcEvent{e}, 0, 1000));
  }
  auto list = parsed(f.call("clipboard_activity").second);
  ASSERT_EQ(list.size(), 2u);
  // The second event recorded comes first.
  EXPECT_EQ(list[0]["len"], 2);
  EXPECT_EQ(list[1]["len"], 1);
}

TEST(SyncCommands, SendChooseDiscardTakesOnlyItsOwnChoice) {
  AppFixture f;
  f.send->choice = qd::send_flow::Choice{{"/tmp/a"}, 0};
  // The largest 32-bit id, so the right request at the end also shows that the whole range gets
  // through.
  f.send->choice_id = 4294967295u;
  // A number that belongs to no held choice resolves as well, and the choice stays.
  EXPECT_EQ(f.call("send_choose_discard", R"({"id":7})"), (std::pair<std::string, std::string>{"resolve", "null"}));
  EXPECT_TRUE(f.send->has_choice());
  // Ids that are no 32-bit number, or no id at all, are rejected with a text before the send flow
  // is asked, so the choice stays.
  for (const char* bad : {R"({"id":-1})", R"({"id":4294967296})", R"({"id":1.5})", "{}"}) {
    EXPECT_EQ(f.call("send_choose_discard", bad).first, "text") << bad;
    EXPECT_TRUE(f.send->has_choice()) << bad;
  }
  EXPECT_EQ(f.call("send_choose_discard", R"({"id":4294967295})").first, "resolve");
  EXPECT_FALSE(f.send->has_choice());
  // None of the calls above, successful or not, told the page anything through an event.
  EXPECT_EQ(f.shell->events().size(), 0u);
}

}  // namespace
