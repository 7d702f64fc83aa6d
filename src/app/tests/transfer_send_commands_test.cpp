/*
 * Invokes the app's transfer and send commands by name with JSON arguments, then checks both what
 * reaches the bridge and what the caller gets back. A test that needs the engine takes the queued
 * request, answers through its reply slot and then waits for the result; waiting before answering
 * would hang. Results are pairs: "resolve" with a JSON value, "object" with a JSON error, or
 * "text" when the arguments do not decode. Early refusals are followed by a check that no request
 * was queued. The send commands work on staged drops, an open choice and a fake send flow, all
 * held by the fixture.
 */
#include <set>

#include "app_fixture.hpp"
#include "quillmar_desktop/transfer_ui/send_files.hpp"

namespace {

using namespace app_test;
using Answer = std::pair<std::string, std::string>;
using bridge::TransferCommandError;

// Sixteen bytes as 32 lower-case hex digits. Each byte repeats one digit, so bytes[15] is 0xff,
// which the control test relies on.
const std::string kTransfer = "00112233445566778899aabbccddeeff";

// Gives the two members without braces, so a caller can add more members before closing the
// object. Nothing is escaped: pass no quotes or backslashes.
std::string ids(const std::string& peer, const std::string& transfer) {
  return R"("peerId":")" + peer + R"(","transferId":")" + transfer + R"(")";
}

TEST(TransferCommands, ListAsksForOnePage) {
  AppFixture f;
  auto all = f.invoke("transfer_list", R"({"includeTerminal":false})");
  auto asked = f.take<bridge::request::Transfers>();
  const auto& list = std::get<bridge::transfers::List>(asked->request);
  // Members left out of the JSON arrive as empty optionals, not as defaults, so the engine can
  // tell "no filter" from a chosen one.
  EXPECT_FALSE(list.direction || list.peer_id || list.cursor || list.include_terminal);
  asked->reply.send(bridge::TransferAnswer{bridge::TransferPageAnswer{}});
  EXPECT_EQ(all->wait(), (Answer{"resolve", R"({"items":[],"next":null})"}));

  // The longest cursor that passes here: 128 hex digits decode to 64 bytes, while 130 digits, 65
  // bytes, are refused further down.
  const std::string cursor(128, 'a');
  auto page = f.invoke("transfer_list", R"({"includeTerminal":true,"direction":{"outgoing":null},"cursor":")" + cursor +
                                            R"(","peerId":")" + peer_id('b') + R"("})");
  asked = f.take<bridge::request::Transfers>();
  const auto& next = std::get<bridge::transfers::List>(asked->request);
  EXPECT_EQ(next.direction, ipc::Direction::Outgoing);
  EXPECT_EQ(next.peer_id, peer_id('b'));
  EXPECT_EQ(next.cursor->size(), 64u);
  // Text from the engine stays data: invalid UTF-8 is replaced, markup and quotes are escaped
  // as JSON, never cut.
  qd::transfer_ui::TransferRow row;
  row.transfer_id = kTransfer;
  row.file_name = "a\xff</script>\"b";
  asked->reply.send(bridge::TransferAnswer{bridge::TransferPageAnswer{{row}, "0a"}});
  auto body = parsed(page->wait().second);
  // The single bad byte 0xff comes back as the three bytes ef bf bd, which is U+FFFD. Comparing
  // after parsing also proves the escaping, since a bare quote would have broken the JSON.
  EXPECT_EQ(body["items"][0]["fileName"], "a\xef\xbf\xbd</script>\"b");
  EXPECT_EQ(body["next"], "0a");

  auto other = f.invoke("transfer_list", R"({"includeTerminal":false})");
  // A path is the wrong kind of answer for a list. The command reports that as "local" rather than
  // making up an empty page.
  f.take<bridge::request::Transfers>()->reply.send(bridge::TransferAnswer{bridge::PathAnswer{"/x"}});
  EXPECT_EQ(other->wait(), (Answer{"object", R"({"error":"local"})"}));

  // In order: empty, odd length, a character that is no hex digit, upper case, and one byte too
  // long. They are well-formed JSON strings, so the refusal is "invalid" and not a decoding
  // failure.
  for (const std::string& bad_cursor :
       {std::string(""), std::string("abc"), std::string("0g"), std::string("0A"), std::string(130, 'a')})
    EXPECT_EQ(f.call("transfer_list", R"({"includeTerminal":false,"cursor":")" + bad_cursor + R"("})"),
              (Answer{"object", R"({"error":"invalid"})"}))
        << bad_cursor;
  // The third id swaps two ASCII characters for one two-byte character. Its byte length is
  // therefore still right, and a check of the length alone would let it through.
  for (const std::string& bad_peer : {peer_id('a').substr(1), peer_id('a') + "a", "\xc3\xa9" + peer_id('a').substr(2)})
    EXPECT_EQ(f.call("transfer_list", R"({"includeTerminal":false,"peerId":")" + bad_peer + R"("})"),
              (Answer{"object", R"({"error":"invalid"})"}));
  // A missing includeTerminal and a direction in the wrong case fail while the arguments are
  // decoded, before the command's own checks, hence "text" instead of an error object.
  for (const char* bad : {"{}", R"({"includeTerminal":false,"direction":"Incoming"})"})
    EXPECT_EQ(f.call("transfer_list", bad).first, "text") << bad;
  EXPECT_TRUE(f.no_request());
}

TEST(TransferCommands, ControlChecksIdsThenSendsTheAction) {
  AppFixture f;
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  // Upper-case digits, 30 digits and 34 digits: a transfer id has one accepted spelling, so the
  // same transfer cannot be named in two ways.
  for (const std::string& transfer : {upper, kTransfer.substr(2), kTransfer + "00"})
    EXPECT_EQ(f.call("transfer_pause", "{" + ids(peer_id('a'), transfer) + R"(,"direction":"incoming"})"),
              (Answer{"object", R"({"error":"invalid"})"}));
  EXPECT_EQ(f.call("transfer_cancel", "{" + ids(peer_id('a'), kTransfer) + "}").first, "text");  // no direction
  EXPECT_TRUE(f.no_request());

  struct Case {
    const char* name;
    bridge::transfers::Action action;
  };
  // The three commands share one request type and differ in the action they put into it, so one
  // loop body covers them.
  for (const auto& c : {Case{"transfer_cancel", bridge::transfers::Action::Cancel},
                        Case{"transfer_pause", bridge::transfers::Action::Pause},
                        Case{"transfer_resume", bridge::transfers::Action::Resume}}) {
    // Any 32 ASCII characters reach the engine as a peer id.
    const std::string peer(32, '!');
    auto r = f.invoke(c.name, "{" + ids(peer, kTransfer) + R"(,"direction":"outgoing"})");
    auto asked = f.take<bridge::request::Transfers>();
    const auto& control = std::get<bridge::transfers::Control>(asked->request);
    EXPECT_EQ(control.peer_id, peer);
    EXPECT_EQ(control.transfer_id.bytes[15], 0xff);
    EXPECT_EQ(control.direction, ipc::Direction::Outgoing);
    EXPECT_EQ(control.action, c.action);
    // A refusal by the engine keeps its code, which the caller finds unchanged under "code".
    // Errors found on this side, such as "invalid", carry no code.
    asked->reply.send(std::unexpected(TransferCommandError{TransferCommandError::Kind::Refused, "E_NOT_FOUND"}));
    EXPECT_EQ(r->wait(), (Answer{"object", R"({"error":"refused","code":"E_NOT_FOUND"})"}));
  }
}

TEST(TransferCommands, AStagedFolderServesAcceptsUntilANewerChoice) {
  AppFixture f;
  EXPECT_EQ(f.call("transfer_choose_folder"), (Answer{"resolve", "null"}));  // cancelled: no id used
  // The byte 0xff is not valid UTF-8, so the text given to the caller cannot be turned back into
  // this folder. That is why an accept names the folder by id.
  f.shell->script_folder(std::filesystem::path("/home/ada/In\xff"));
  EXPECT_EQ(f.call("transfer_choose_folder"), (Answer{"resolve", R"({"id":1,"path":"/home/ada/In)"
                                                                 "\xef\xbf\xbd"
                                                                 R"("})"}));

  // Two rounds, because an accept must not use the staged folder up: the same id has to work for
  // the next transfer as well.
  for (int i = 0; i < 2; ++i) {
    auto accept = f.invoke("transfer_accept", "{" + ids(peer_id('a'), kTransfer) + R"(,"destination":1})");
    auto asked = f.take<bridge::request::Transfers>();
    EXPECT_EQ(std::get<bridge::transfers::Accept>(asked->request).destination,
              std::filesystem::path("/home/ada/In\xff"));  // the raw path, not the text
    asked->reply.send(bridge::TransferAnswer{});
    EXPECT_EQ(accept->wait(), (Answer{"resolve", "null"}));
  }
  // The new choice takes id 2 and replaces folder 1. An accept that still names 1 is then refused
  // before it reaches the bridge, instead of quietly writing to the newer folder.
  f.shell->script_folder(std::filesystem::path("/srv"));
  EXPECT_EQ(parsed(f.call("transfer_choose_folder").second)["id"], 2);
  EXPECT_EQ(f.call("transfer_accept", "{" + ids(peer_id('a'), kTransfer) + R"(,"destination":1})"),
            (Answer{"object", R"({"error":"invalid"})"}));
  EXPECT_TRUE(f.no_request());

  // A null destination is not a bad id: the request goes out with an empty destination and leaves
  // the folder to the receiver of the request.
  auto plain = f.invoke("transfer_accept", "{" + ids(peer_id('a'), kTransfer) + R"(,"destination":null})");
  auto asked = f.take<bridge::request::Transfers>();
  EXPECT_FALSE(std::get<bridge::transfers::Accept>(asked->request).destination);
  // Destroying the request drops its reply slot unanswered. The waiting command must notice this
  // and end as "unavailable", or the wait below would never return.
  asked.reset();
  EXPECT_EQ(plain->wait(), (Answer{"object", R"({"error":"unavailable"})"}));
}

TEST(TransferCommands, InvocationsRunAsTasksOfTheirOwn) {
  AppFixture f;
  // Both wait at once; the dispatcher returned long before either is answered.
  auto first = f.invoke("transfer_default_destination");
  auto second = f.invoke("transfer_default_destination");
  auto a = f.take<bridge::request::Transfers>();
  auto b = f.take<bridge::request::Transfers>();
  EXPECT_EQ(first->answers() + second->answers(), 0);
  // Answered in the reverse of the order taken, so a command that blocked the other one would show
  // up here.
  b->reply.send(bridge::TransferAnswer{bridge::DestinationAnswer{"/b"}});
  a->reply.send(bridge::TransferAnswer{bridge::DestinationAnswer{"/a"}});
  // Which invocation's request was taken first is not fixed, so the two results are compared as a
  // set.
  const std::set<std::string> answers{first->wait().second, second->wait().second};
  EXPECT_EQ(answers, (std::set<std::string>{"\"/a\"", "\"/b\""}));
  // Both waits have returned, so a total of 2 means that neither command was answered twice.
  EXPECT_EQ(first->answers() + second->answers(), 2);
}

TEST(TransferCommands, DefaultDestinationAndReveal) {
  AppFixture f;
  auto none = f.invoke("transfer_default_destination");
  // Having no default folder is an ordinary result, null, and not an error.
  f.take<bridge::request::Transfers>()->reply.send(bridge::TransferAnswer{bridge::DestinationAnswer{}});
  EXPECT_EQ(none->wait(), (Answer{"resolve", "null"}));
  auto some = f.invoke("transfer_default_destination");
  f.take<bridge::request::Transfers>()->reply.send(bridge::TransferAnswer{bridge::DestinationAnswer{"/in"}});
  EXPECT_EQ(some->wait(), (Answer{"resolve", "\"/in\""}));
  auto other = f.invoke("transfer_default_destination");
  // The same bare answer that means success for an accept is a "local" error here, because this
  // command needs a destination in it. The last reveal below treats a bare answer the same way.
  f.take<bridge::request::Transfers>()->reply.send(bridge::TransferAnswer{});
  EXPECT_EQ(other->wait(), (Answer{"object", R"({"error":"local"})"}));

  auto gone = f.invoke("transfer_reveal", "{" + ids(peer_id('a'), kTransfer) + "}");
  auto asked = f.take<bridge::request::Transfers>();
  EXPECT_TRUE(std::holds_alternative<bridge::transfers::Reveal>(asked->request));
  asked->reply.send(std::unexpected(TransferCommandError{TransferCommandError::Kind::Refused, "E_NOT_FOUND"}));
  EXPECT_EQ(gone->wait(), (Answer{"object", R"({"error":"refused","code":"E_NOT_FOUND"})"}));
  auto odd = f.invoke("transfer_reveal", "{" + ids(peer_id('a'), kTransfer) + "}");
  f.take<bridge::request::Transfers>()->reply.send(bridge::TransferAnswer{});
  EXPECT_EQ(odd->wait(), (Answer{"object", R"({"error":"local"})"}));

  // With the bridge closed no request can be queued, so the command must fail by itself; there is
  // nothing to take or answer.
  f.close_bridge();
  EXPECT_EQ(f.call("transfer_default_destination"), (Answer{"object", R"({"error":"unavailable"})"}));
}

TEST(SendFiles, SendsEachFileToEachPeerInOrder) {
  AppFixture f;
  f.shell->script_files({"/d/one", "/d/two"});
  const std::vector<std::string> peers{peer_id('a'), peer_id('b'), peer_id('c')};
  auto chosen = f.invoke("transfer_choose_files",
                         R"({"peerIds":[")" + peers[0] + R"(",")" + peers[1] + R"(",")" + peers[2] + R"("]})");
  std::vector<std::pair<std::string, std::string>> order;
  // Two files for three peers make six requests, each answered here before the next is taken.
  for (int i = 0; i < 6; ++i) {
    auto asked = f.take<bridge::request::Transfers>();
    const auto& send = std::get<bridge::transfers::Send>(asked->request);
    order.emplace_back(send.path.native(), send.peer_id);
    // Counting from 0, requests 0 to 2 are "one" for the three peers, 3 is "two" for the first
    // peer and 4 is "two" for the second. The sixth request must still follow, since a refusal
    // does not end the run.
    if (i == 4) {
      asked->reply.send(std::unexpected(TransferCommandError{TransferCommandError::Kind::Refused, "E_POLICY_DENIED"}));
    } else {
      asked->reply.send(bridge::TransferAnswer{});
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected{{"/d/one", peers[0]}, {"/d/one", peers[1]},
                                                                  {"/d/one", peers[2]}, {"/d/two", peers[0]},
                                                                  {"/d/two", peers[1]}, {"/d/two", peers[2]}};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(
      chosen->wait(),
      (Answer{"resolve",
              R"({"sent":5,"folders":0,"failed":[{"peerId":")" + peers[1] +
                  R"(","fileName":"two","error":{"error":"refused","code":"E_POLICY_DENIED"}}],"failedTotal":1})"}));

  // A bad id refuses before the picker opens; a cancelled picker sends nothing.
  EXPECT_EQ(f.call("transfer_choose_files", R"({"peerIds":[")" + peers[0] + R"(","short"]})"),
            (Answer{"object", R"({"error":"invalid"})"}));
  // Still the one picker of the send above, so the ids were checked before a second could open.
  EXPECT_EQ(f.shell->pickers(), 1);
  // An empty list of peers is not invalid; the call resolves with a summary of zeros.
  EXPECT_EQ(f.call("transfer_choose_files", R"({"peerIds":[]})"),
            (Answer{"resolve", R"({"sent":0,"folders":0,"failed":[],"failedTotal":0})"}));
  EXPECT_TRUE(f.no_request());
}

TEST(SendFiles, ListsTheFirstFiftyFailuresAndCountsAll) {
  AppFixture f;
  f.close_bridge();  // every request fails as unavailable
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 20; ++i) files.emplace_back("/d/f" + std::to_string(i));
  // Calls the coroutine directly, as no picker is involved. The last argument is a count of
  // folders, which the summary hands back unchanged.
  auto summary = weftline_async::block_on(
      f.rt.executor(),
      qd::transfer_ui::send_files(*f.app.bridge, {peer_id('a'), peer_id('b'), peer_id('c')}, files, 4));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->sent, 0u);
  EXPECT_EQ(summary->folders, 4u);
  EXPECT_EQ(summary->failed_total, 60u);
  ASSERT_EQ(summary->failed.size(), 50u);
  // Failures are listed file by file, three to a file: 49 = 16 * 3 + 1, so the last one kept is
  // file f16 for the second peer.
  EXPECT_EQ(summary->failed[49].file_name, "f16");
  EXPECT_EQ(summary->failed[49].peer_id, peer_id('b'));

  // One id of 31 characters fails the whole call with an error in place of a summary. The bridge
  // is closed here too, so "invalid" shows that the ids are checked before any sending is tried.
  auto refused = weftline_async::block_on(
      f.rt.executor(), qd::transfer_ui::send_files(*f.app.bridge, {peer_id('a'), std::string(31, 'a')}, files, 0));
  EXPECT_EQ(refused, std::unexpected(TransferCommandError{TransferCommandError::Kind::Invalid, {}}));

  using qd::transfer_ui::file_name_of;
  EXPECT_EQ(file_name_of("/d/x.txt"), "x.txt");
  // A trailing slash is skipped, where std::filesystem::path::filename would give an empty name.
  // For ".." it is the other way round: filename would return the dots, this gives nothing.
  EXPECT_EQ(file_name_of("/d/sub/"), "sub");
  EXPECT_EQ(file_name_of("/d/.."), "");
  EXPECT_EQ(file_name_of("/"), "");
}

TEST(SendCommands, DefaultTargetAndCancel) {
  AppFixture f;
  // Leaving peerId out and passing null mean the same, no default target, and both reach the flow
  // as an empty optional.
  for (const char* args : {"{}", R"({"peerId":null})"}) EXPECT_EQ(f.call("default_target_set", args).second, "null");
  EXPECT_EQ(f.send->set_calls, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  f.send->set_outcome = qd::send_flow::DefaultTargetOutcome::NotPaired;
  // The command does not refuse "x" as malformed; the answer comes from the outcome set on the
  // fake flow.
  EXPECT_EQ(f.call("default_target_set", R"({"peerId":"x"})"), (Answer{"object", R"({"error":"notPaired"})"}));
  EXPECT_EQ(f.call("default_target_set", R"({"peerId":5})").first, "text");

  EXPECT_EQ(f.call("send_cancel", R"({"id":9})"), (Answer{"resolve", "null"}));
  EXPECT_EQ(f.send->cancels, std::vector<std::uint32_t>{9});
  // Ids are unsigned, so a negative number already fails in decoding and never reaches the flow as
  // some wrapped-around value.
  EXPECT_EQ(f.call("send_cancel", R"({"id":-9})").first, "text");
}

TEST(SendCommands, PickingATargetSendsTheChoiceAtOnce) {
  AppFixture f;
  f.set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Offline),
                            peer('b', ipc::PeerStatus::Trusted, ipc::LinkState::Relay),
                            peer('c', ipc::PeerStatus::Revoked, ipc::LinkState::Direct)});
  f.send->choice = qd::send_flow::Choice{{"/d/one"}, 2};
  f.send->choice_id = 7;
  // Returns without waiting, because a pick that succeeds has a request to be answered first.
  auto pick = [&](char peer, std::uint32_t id) {
    return f.invoke("send_choose_pick", R"({"id":)" + std::to_string(id) + R"(,"peerId":")" + peer_id(peer) + R"("})");
  };
  // Offline, revoked, unknown: unavailable, and the choice stays for another pick.
  for (char p : {'a', 'c', 'z'}) EXPECT_EQ(pick(p, 7)->wait(), (Answer{"object", R"({"error":"unavailable"})"}));
  EXPECT_EQ(f.call("send_choose_pick", R"({"id":7,"peerId":"short"})"), (Answer{"object", R"({"error":"invalid"})"}));
  // Id 8 is not the open choice, so even a reachable peer does not help. A wrong choice or a
  // malformed peer id is "invalid"; a peer that cannot be sent to is "unavailable".
  EXPECT_EQ(pick('b', 8)->wait(), (Answer{"object", R"({"error":"invalid"})"}));
  EXPECT_TRUE(f.send->has_choice());
  EXPECT_TRUE(f.no_request());

  auto sent = pick('b', 7);
  auto asked = f.take<bridge::request::Transfers>();
  EXPECT_EQ(std::get<bridge::transfers::Send>(asked->request).peer_id, peer_id('b'));
  asked->reply.send(bridge::TransferAnswer{});
  // One file was sent, and the 2 folders stored with the choice come back in the summary.
  EXPECT_EQ(sent->wait(), (Answer{"resolve", R"({"sent":1,"folders":2,"failed":[],"failedTotal":0})"}));
  EXPECT_EQ(f.send->last_used, (std::vector<std::pair<std::string, std::uint32_t>>{{peer_id('b'), 1}}));
  // The successful pick used the choice up, so the same id is now as unknown as 8 was.
  EXPECT_EQ(pick('b', 7)->wait(), (Answer{"object", R"({"error":"invalid"})"}));
  // The caller gets the summary as its result, so no event may repeat it.
  EXPECT_TRUE(f.shell->events().empty());
}

TEST(SendCommands, DroppedStartBranches) {
  AppFixture f;
  auto stage = [&](std::vector<std::filesystem::path> files) {
    const auto id = f.app.staging->next_id();
    f.app.staging->set_drop({id, std::move(files)});
    return std::to_string(id);
  };
  auto start = [&](const std::string& id, int folders = 0) {
    return f.call("send_dropped_start", R"({"dropId":)" + id + R"(,"folders":)" + std::to_string(folders) + "}");
  };
  // Each start below resolves with null whatever happens, so the outcome has to be read from the
  // events and the recorded starts.
  const Answer null{"resolve", "null"};

  // Not running: the drop is used up without a word.
  auto id = stage({"/d/one"});
  EXPECT_EQ(start(id), null);
  f.set_phase_running_with({});
  // The engine runs now, yet the same id still starts nothing: the first call took the drop
  // although it could not send it.
  EXPECT_EQ(start(id), null);
  EXPECT_TRUE(f.shell->events().empty());
  EXPECT_TRUE(f.send->starts.empty());

  // Another id leaves the drop staged; only folders: "send-done" with them.
  id = stage({});
  EXPECT_EQ(start("999"), null);
  EXPECT_EQ(start(id, 3), null);
  EXPECT_EQ(f.shell->events(), (std::vector<std::pair<std::string, std::string>>{
                                   {"send-done", R"({"sent":0,"folders":3,"failed":[],"failedTotal":0})"}}));

  // Busy: a countdown, an open choice, or the tray's picker.
  for (int busy = 0; busy < 3; ++busy) {
    // Each round sets exactly one of the three conditions and clears the other two, so any one of
    // them must be enough for "send-busy".
    f.send->pending = busy == 0;
    f.send->choice = busy == 1 ? std::optional<qd::send_flow::Choice>(qd::send_flow::Choice{}) : std::nullopt;
    f.send->picking_flag = busy == 2;
    EXPECT_EQ(start(stage({"/d/one"})), null);
    EXPECT_EQ(f.shell->events().back(), (std::pair<std::string, std::string>{"send-busy", "null"}));
  }
  // The last round left this flag set; the start below would be answered as busy without the
  // reset.
  f.send->picking_flag = false;
  EXPECT_TRUE(f.send->starts.empty());

  id = stage({"/d/one", "/d/two"});
  EXPECT_EQ(start(id, 1), null);
  ASSERT_EQ(f.send->starts.size(), 1u);
  EXPECT_EQ(f.send->starts[0].files, (std::vector<std::filesystem::path>{"/d/one", "/d/two"}));
  // A drop names no peer, so choosing one is left to the flow.
  EXPECT_FALSE(f.send->starts[0].target);
  EXPECT_EQ(f.send->starts[0].folders, 1u);
  EXPECT_EQ(start(id, 1), null);  // the same drop twice: the second does nothing
  EXPECT_EQ(f.send->starts.size(), 1u);
}

}  // namespace
