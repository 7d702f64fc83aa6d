/*
 * Runs the engine and pairing commands with the test playing the engine at the far end of the
 * bridge. invoke starts a command and returns a pending answer, take pulls out the typed request
 * it sent, the test replies or drops the request, and wait yields the outcome kind and body. That
 * order matters, because the answer depends on what becomes of the request. Commands refused
 * before sending go through call instead, and no_request then confirms that the bridge stayed
 * empty. The kind is "resolve" for success, "object" for a structured error and "text" for
 * arguments that could not be read.
 */
#include "app_fixture.hpp"

namespace {

using namespace app_test;
using Answer = std::pair<std::string, std::string>;
namespace reset = weftline_core::reset;

// 32 lower-case hex digits, two for each of 16 bytes. The mix of digits and letters lets a later
// test change the case.
const std::string kHandle = "00112233445566778899aabbccddeeff";

TEST(EngineCommands, StartHereAnswersEveryReplyKind) {
  AppFixture f;
  auto ok = f.invoke("engine_start_here");
  f.take<bridge::request::StartHere>()->reply.send({});
  EXPECT_EQ(ok->wait(), (Answer{"resolve", "null"}));

  auto refused = f.invoke("engine_start_here");
  model::Failure failure{model::FailureKind::StateLocked, "E_STATE_LOCKED", "held", std::nullopt, false};
  // The error travels as the unexpected side of the reply and comes out as an "object", with the
  // engine's failure nested under "failure".
  f.take<bridge::request::StartHere>()->reply.send(
      std::unexpected(bridge::StartHereError{bridge::StartHereError::Kind::Failed, failure}));
  auto [kind, body] = refused->wait();
  EXPECT_EQ(kind, "object");
  EXPECT_EQ(parsed(body)["failure"]["kind"], "stateLocked");
  EXPECT_EQ(parsed(body)["failure"]["detail"], "held");

  // Destroying a request without a reply must still end the command's wait. It reads the same as a
  // closed bridge.
  auto dropped = f.invoke("engine_start_here");
  (void)f.next_request();  // taken and dropped unanswered
  EXPECT_EQ(dropped->wait(), (Answer{"object", R"({"error":"notApplicable"})"}));

  f.close_bridge();
  // keepIdentity is passed to all three so that the reset commands get past their argument check
  // and the closed bridge is what answers.
  for (const char* name : {"engine_start_here", "device_reset_preview", "device_reset"})
    EXPECT_EQ(f.call(name, R"({"keepIdentity":true})"), (Answer{"object", R"({"error":"notApplicable"})"})) << name;
}

TEST(EngineCommands, ResetArgumentsAreCheckedBeforeAnythingIsSent) {
  AppFixture f;
  // Missing, of the wrong type, and null: keepIdentity has no default, so a reset cannot run
  // without an explicit choice.
  for (const char* args : {"{}", R"({"keepIdentity":"yes"})", R"({"keepIdentity":null})"}) {
    EXPECT_EQ(f.call("device_reset_preview", args).first, "text") << args;
    EXPECT_EQ(f.call("device_reset", args).first, "text") << args;
  }
  EXPECT_TRUE(f.no_request());
}

TEST(EngineCommands, PreviewAndResetAnswers) {
  AppFixture f;
  auto preview = f.invoke("device_reset_preview", R"({"keepIdentity":false})");
  auto asked = f.take<bridge::request::ResetPreview>();
  ASSERT_TRUE(asked);
  EXPECT_FALSE(asked->keep_identity);
  // Only the store and the refusal are set, so the exact text below pins how the defaults are
  // written: absent values appear as null instead of being left out.
  reset::ResetPreview p;
  p.store = reset::StoreKind::File;
  p.refusal = reset::Refusal{reset::Refusal::Kind::ForeignDatabase, {}, {}, {}, {}};
  asked->reply.send(std::move(p));
  EXPECT_EQ(preview->wait(),
            (Answer{"resolve",
                    R"({"form":"full","store":"file","deviceName":null,"fingerprint":null,"canKeepIdentity":false,)"
                    R"("db":"missing","keyCheck":"unknown","keyFileNextToOsStore":false,"keyFileFingerprint":null,)"
                    R"("peers":null,"unfinishedTransfers":null,"onlyDefaultIncomingSearched":false,)"
                    R"("refusal":"foreignDatabase"})"}));

  auto counted = f.invoke("device_reset_preview", R"({"keepIdentity":true})");
  reset::ResetPreview q;
  // The form follows this flag in the reply: true gives "keepIdentity", while the untouched
  // default above gave "full".
  q.confirmation.keep_identity = true;
  q.unfinished_transfers = 2;
  // A third member, when present, replaces the first as the shown name, as the second peer does.
  // The status changes spelling from needs_repair to needsRepair.
  q.peers = {{"Desk", "needs_repair", std::nullopt}, {"Phone", "trusted", "Ada's phone"}};
  f.take<bridge::request::ResetPreview>()->reply.send(std::move(q));
  auto body = parsed(counted->wait().second);
  EXPECT_EQ(body["form"], "keepIdentity");
  EXPECT_EQ(body["unfinishedTransfers"], 2);
  // Comparing the dumped text also fixes the order of the peers and of their keys.
  EXPECT_EQ(body["peers"].dump(),
            R"([{"name":"Desk","status":"needsRepair"},{"name":"Ada's phone","status":"trusted"}])");

  // A reset that fails in the engine leaves the update notice alone.
  auto failed = f.invoke("device_reset", R"({"keepIdentity":false})");
  f.take<bridge::request::Reset>()->reply.send(
      std::unexpected(bridge::ResetCommandError{bridge::ResetCommandError::Kind::Failed, "E_X", "stopped", false}));
  EXPECT_EQ(failed->wait(),
            (Answer{"object", R"({"error":"failed","code":"E_X","message":"stopped","unchanged":false})"}));
  EXPECT_TRUE(f.notice->taken().empty());

  // One that goes through answers its report even though the notice's fresh start fails.
  auto done = f.invoke("device_reset", R"({"keepIdentity":true})");
  auto request = f.take<bridge::request::Reset>();
  EXPECT_TRUE(request->keep_identity);
  reset::ResetOutcome outcome;
  outcome.keep_identity = true;
  outcome.part_files_left = {"/home/ada/Downloads/x.part"};
  outcome.kept_fingerprint = "fp";
  request->reply.send(std::move(outcome));
  EXPECT_EQ(done->wait(), (Answer{"resolve", R"({"form":"keepIdentity","nothingToRemove":false,)"
                                             R"("partFilesLeft":["/home/ada/Downloads/x.part"],)"
                                             R"("onlyDefaultIncomingSearched":false,"keptFingerprint":"fp"})"}));
  // Exactly one entry: the failed reset before it added none, and this one asked the notice once.
  EXPECT_EQ(f.notice->taken(), std::vector<std::string>{"reset"});
}

TEST(PairingCommands, InviteAndJoin) {
  AppFixture f;
  auto invite = f.invoke("pair_invite");
  auto asked = f.take<bridge::request::Pairing>();
  ASSERT_TRUE(asked);
  // Without arguments the invite does not ask for the relay.
  EXPECT_FALSE(std::get<bridge::pairing::Invite>(asked->request).use_relay);
  // The last member, the relay class, is empty here, and the exact match below shows that
  // relayClass is then left out, not written as null.
  bridge::Invitation inv{kHandle, 1700000000000, {21, "M0 0h7v1h-7z"}, true, std::nullopt};
  asked->reply.send(bridge::PairingAnswer{inv});
  EXPECT_EQ(
      invite->wait(),
      (Answer{"resolve", R"({"handle":")" + kHandle +
                             R"(","expiresAt":1700000000000,"qr":{"size":21,"path":"M0 0h7v1h-7z"},"canCopy":true})"}));

  auto relayed = f.invoke("pair_invite", R"({"useRelay":true})");
  asked = f.take<bridge::request::Pairing>();
  EXPECT_EQ(std::get<bridge::pairing::Invite>(asked->request).use_relay, true);
  inv.relay_class = ipc::PairRelayClass::TokenRefused;
  asked->reply.send(bridge::PairingAnswer{inv});
  EXPECT_EQ(parsed(relayed->wait().second)["relayClass"], "tokenRefused");

  // A null useRelay is accepted like a missing one, so the request is sent. The error comes from
  // the reply, which holds no invitation.
  auto other_kind = f.invoke("pair_invite", R"({"useRelay":null})");
  f.take<bridge::request::Pairing>()->reply.send(bridge::PairingAnswer{});
  EXPECT_EQ(other_kind->wait(), (Answer{"object", R"({"error":"notApplicable"})"}));
  for (const char* bad : {R"({"useRelay":"yes"})", R"({"useRelay":1})"})
    EXPECT_EQ(f.call("pair_invite", bad).first, "text");

  auto join = f.invoke("pair_join", R"({"uri":"quillmar://pair?x=1"})");
  asked = f.take<bridge::request::Pairing>();
  // The link reaches the engine exactly as typed. Even "x" is sent further down, and the refusal
  // is the engine's.
  EXPECT_EQ(std::get<bridge::pairing::Join>(asked->request).link.view(), "quillmar://pair?x=1");
  asked->reply.send(bridge::PairingAnswer{kHandle});
  EXPECT_EQ(join->wait(), (Answer{"resolve", R"({"handle":")" + kHandle + R"("})"}));

  auto refused = f.invoke("pair_join", R"({"uri":"x"})");
  f.take<bridge::request::Pairing>()->reply.send(
      std::unexpected(bridge::PairingCommandError{bridge::PairingCommandError::Kind::Engine, "E_PAIRING_EXPIRED"}));
  EXPECT_EQ(refused->wait(), (Answer{"object", R"({"error":"engine","code":"E_PAIRING_EXPIRED"})"}));
  EXPECT_TRUE(f.no_request());
}

TEST(PairingCommands, HandlesParseOrNothingIsSent) {
  AppFixture f;
  // One digit short, one too many, and the right length with a letter that is not hex.
  for (const std::string& bad : {kHandle.substr(1), kHandle + "0", "g" + kHandle.substr(1)}) {
    // All three commands get the same arguments. "accept" is there for pair_confirm, so that the
    // handle alone is what fails.
    const std::string handle_arg = R"({"handle":")" + bad + R"(","accept":true})";
    for (const char* name : {"pair_confirm", "pair_cancel", "pair_copy_link"})
      EXPECT_EQ(f.call(name, handle_arg), (Answer{"object", R"({"error":"notApplicable"})"})) << name << bad;
  }
  // With a good handle the missing field is an argument error, a "text", unlike the "object" a
  // malformed handle gives.
  EXPECT_EQ(f.call("pair_confirm", R"({"handle":")" + kHandle + R"("})").first, "text");  // no "accept"
  EXPECT_TRUE(f.no_request());

  // Upper case is the same handle; any reply that is not an error answers null.
  std::string upper = kHandle;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  auto confirm = f.invoke("pair_confirm", R"({"handle":")" + upper + R"(","accept":false})");
  auto asked = f.take<bridge::request::Pairing>();
  const auto& c = std::get<bridge::pairing::Confirm>(asked->request);
  EXPECT_FALSE(c.accept);
  // Digits three and four, "11", make the second byte, so the handle arrives as parsed bytes and
  // not as text.
  EXPECT_EQ(c.handle.bytes[1], 0x11);
  asked->reply.send(bridge::PairingAnswer{bridge::Invitation{}});
  EXPECT_EQ(confirm->wait(), (Answer{"resolve", "null"}));

  auto copy = f.invoke("pair_copy_link", R"({"handle":")" + kHandle + R"("})");
  asked = f.take<bridge::request::Pairing>();
  EXPECT_TRUE(std::holds_alternative<bridge::pairing::CopyLink>(asked->request));
  asked->reply.send(
      std::unexpected(bridge::PairingCommandError{bridge::PairingCommandError::Kind::CopyUnavailable, {}}));
  EXPECT_EQ(copy->wait(), (Answer{"object", R"({"error":"copyUnavailable"})"}));

  f.close_bridge();
  // The handle is well formed, so this answer comes from the closed bridge and not from parsing.
  EXPECT_EQ(f.call("pair_cancel", R"({"handle":")" + kHandle + R"("})"),
            (Answer{"object", R"({"error":"notApplicable"})"}));
}

TEST(PairingCommands, PeerPolicyIsSentFieldByField) {
  AppFixture f;
  auto empty = f.invoke("peer_set_policy", R"({"peerId":"anything","policy":{}})");
  auto asked = f.take<bridge::request::Pairing>();
  const auto& set = std::get<bridge::pairing::SetPolicy>(asked->request);
  EXPECT_EQ(set.peer_id, "anything");  // unchecked: the engine judges it
  // An empty policy is valid and sends a change with no field set, equal to a default one.
  EXPECT_EQ(set.change, bridge::PolicyChange{});
  asked->reply.send(bridge::PairingAnswer{});
  EXPECT_EQ(empty->wait(), (Answer{"resolve", "null"}));

  // The limit is 100 times 1048576 bytes. The unknown key "x" is ignored, not refused.
  auto limited = f.invoke("peer_set_policy", R"({"peerId":"p","policy":{"maxFileSize":{"bytes":104857600},"x":1}})");
  asked = f.take<bridge::request::Pairing>();
  // Read from the new request, because the reference taken above pointed into the one just
  // replaced.
  EXPECT_EQ(std::get<bridge::pairing::SetPolicy>(asked->request).change.max_file_size,
            std::optional<ipc::ByteLimit>(104857600u));
  asked.reset();  // dropped unanswered
  EXPECT_EQ(limited->wait(), (Answer{"object", R"({"error":"notApplicable"})"}));

  // In order: an unknown mode, a null policy, a count of 2^32, which is one more than 32 bits
  // hold, a missing policy, a missing peer id, and a key given twice.
  for (const char* bad : {R"({"peerId":"p","policy":{"acceptMode":"never"}})", R"({"peerId":"p","policy":null})",
                          R"({"peerId":"p","policy":{"maxPendingTransfers":4294967296}})", R"({"peerId":"p"})",
                          R"({"policy":{}})", R"({"peerId":"p","policy":{"clipSend":true,"clipSend":true}})"}) {
    auto [kind, text] = f.call("peer_set_policy", bad);
    EXPECT_EQ(kind, "text") << bad;
    // The message names the command, which tells an argument refusal from other texts.
    EXPECT_NE(text.find("for command `peer_set_policy`"), std::string::npos) << text;
  }
  EXPECT_TRUE(f.no_request());
}

}  // namespace
