#include "app_fixture.hpp"
#include "quillmar_desktop/context/context.hpp"

namespace {

using namespace app_test;
using Answer = std::pair<std::string, std::string>;
using bridge::TrustCommandError;

std::string bytes_of(const weftline_protocol::secret::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(TrustCommands, EachPostsItsRequestAndMapsTheReply) {
  AppFixture f;
  auto rename = f.invoke("peer_rename", R"({"peerId":"short","alias":"Desk"})");
  auto asked = f.take<bridge::request::Trust>();
  const auto& r = std::get<bridge::trust::Rename>(asked->request);
  EXPECT_EQ(r.peer_id, "short");
  EXPECT_EQ(r.alias, "Desk");
  asked->reply.send({});
  EXPECT_EQ(rename->wait(), (Answer{"resolve", "null"}));

  auto revoke = f.invoke("peer_revoke", R"({"peerId":"p"})");
  asked = f.take<bridge::request::Trust>();
  EXPECT_EQ(std::get<bridge::trust::Revoke>(asked->request).peer_id, "p");
  asked->reply.send(std::unexpected(TrustCommandError{TrustCommandError::Kind::Refused, "E_NOT_FOUND"}));
  EXPECT_EQ(revoke->wait(), (Answer{"object", R"({"error":"refused","code":"E_NOT_FOUND"})"}));

  auto name = f.invoke("set_display_name", R"({"name":"Ada's desk"})");
  asked = f.take<bridge::request::Trust>();
  EXPECT_EQ(std::get<bridge::trust::SetDisplayName>(asked->request).name, "Ada's desk");
  asked->reply.send(std::unexpected(TrustCommandError{TrustCommandError::Kind::Disconnected, {}}));
  EXPECT_EQ(name->wait(), (Answer{"object", R"({"error":"disconnected"})"}));

  auto remove = f.invoke("relay_remove", R"({"url":"wss://r.example"})");
  asked = f.take<bridge::request::Trust>();
  EXPECT_EQ(std::get<bridge::trust::RelayRemove>(asked->request).url, "wss://r.example");
  asked.reset();
  EXPECT_EQ(remove->wait(), (Answer{"object", R"({"error":"unavailable"})"}));

  for (const char* bad : {R"({"peerId":1,"alias":"x"})", R"({"peerId":"p"})"})
    EXPECT_EQ(f.call("peer_rename", bad).first, "text");
  EXPECT_TRUE(f.no_request());
  f.close_bridge();
  EXPECT_EQ(f.call("peer_revoke", R"({"peerId":"p"})"), (Answer{"object", R"({"error":"unavailable"})"}));
}

TEST(TrustCommands, RelayTokensAreDecodedOrRefusedBeforeSending) {
  AppFixture f;
  auto add = f.invoke("relay_add", R"({"url":"wss://r.example","token":"  Zm9vYmE=\n","shared":true})");
  auto asked = f.take<bridge::request::Trust>();
  const auto& relay = std::get<bridge::trust::RelayAdd>(asked->request);
  EXPECT_EQ(relay.url, "wss://r.example");
  EXPECT_EQ(bytes_of(relay.token), "fooba");
  EXPECT_TRUE(relay.shared);
  asked->reply.send(std::unexpected(TrustCommandError{TrustCommandError::Kind::BadToken, {}}));
  EXPECT_EQ(add->wait(), (Answer{"object", R"({"error":"badToken"})"}));

  for (const char* token : {"Zm9v+A", "Zm9v/A", "Zh", "Zm9vY"}) {
    const std::string args = std::string(R"({"url":"u","token":")") + token + R"(","shared":false})";
    EXPECT_EQ(f.call("relay_add", args), (Answer{"object", R"({"error":"badToken"})"})) << token;
  }
  // A bad token is only reported once every argument has been read.
  EXPECT_EQ(f.call("relay_add", R"({"url":"u","token":"+"})").first, "text");
  EXPECT_TRUE(f.no_request());
}

TEST(TrustCommands, OnlyTheBuiltInRelayProvisions) {
  AppFixture f;
  const std::string url(qd::context::built_in_relay_url);
  auto provision = f.invoke("relay_provision", R"({"url":")" + url + R"("})");
  auto asked = f.take<bridge::request::RelayProvision>();
  EXPECT_EQ(asked->url, url);
  asked->reply.send(bridge::ProvisionAnswer{ipc::ProvisionOutcome::RateLimited, std::nullopt});
  EXPECT_EQ(provision->wait(), (Answer{"resolve", "\"rateLimited\""}));

  for (const std::string& other : {url + "/", url.substr(0, url.size() - 1), std::string("WSS") + url.substr(3)})
    EXPECT_EQ(f.call("relay_provision", R"({"url":")" + other + R"("})"),
              (Answer{"object", R"({"error":"refused","code":"E_IPC_INVALID_PARAMS"})"}))
        << other;
  EXPECT_TRUE(f.no_request());

  auto dropped = f.invoke("relay_provision", R"({"url":")" + url + R"("})");
  (void)f.next_request();
  EXPECT_EQ(dropped->wait(), (Answer{"object", R"({"error":"unavailable"})"}));
}

TEST(SettingsCommands, SettingsPatchesAreSentAsRead) {
  AppFixture f;
  auto empty = f.invoke("settings_set", R"({"patch":{}})");
  auto asked = f.take<bridge::request::Clipboard>();
  const auto& patch = std::get<bridge::clipboard::SetSettings>(asked->request).patch;
  EXPECT_FALSE(patch.clipboard_sync || patch.max_clipboard_size || patch.show_source_device ||
               patch.deliver_latest_on_reconnect || patch.min_free_space_margin || patch.incoming_dir);
  asked->reply.send(bridge::ClipboardAnswer{});
  EXPECT_EQ(empty->wait(), (Answer{"resolve", "null"}));

  auto off = f.invoke("settings_set", R"({"patch":{"clipboardSync":false}})");
  asked = f.take<bridge::request::Clipboard>();
  EXPECT_EQ(std::get<bridge::clipboard::SetSettings>(asked->request).patch.clipboard_sync, false);
  asked->reply.send(std::unexpected(
      bridge::ClipboardCommandError{bridge::ClipboardCommandError::Kind::Refused, "E_IPC_INVALID_PARAMS"}));
  EXPECT_EQ(off->wait(), (Answer{"object", R"({"error":"refused","code":"E_IPC_INVALID_PARAMS"})"}));

  auto [kind, text] = f.call("settings_set", R"({"patch":{"theme":"dark"}})");
  EXPECT_EQ(kind, "text");
  EXPECT_NE(text.find("`patch` for command `settings_set`: unknown field `theme`"), std::string::npos) << text;
  for (const char* bad : {R"({"settings":{}})", R"({"patch":{"clipboardSync":true,"clipboardSync":false}})",
                          R"({"patch":{"maxClipboardSize":-5}})"})
    EXPECT_EQ(f.call("settings_set", bad).first, "text") << bad;
  EXPECT_TRUE(f.no_request());
}

TEST(SettingsCommands, IncomingFolderFromThePicker) {
  AppFixture f;
  EXPECT_EQ(f.call("settings_choose_incoming_dir"), (Answer{"resolve", "null"}));  // cancelled
  f.shell->script_folder(std::filesystem::path("/home/ada/\xff"));
  EXPECT_EQ(f.call("settings_choose_incoming_dir"), (Answer{"object", R"({"error":"invalid"})"}));
  EXPECT_TRUE(f.no_request());

  f.shell->script_folder(std::filesystem::path("/home/ada/In \"box\""));
  auto chosen = f.invoke("settings_choose_incoming_dir");
  auto asked = f.take<bridge::request::Clipboard>();
  const auto& patch = std::get<bridge::clipboard::SetSettings>(asked->request).patch;
  EXPECT_EQ(patch.incoming_dir, std::filesystem::path("/home/ada/In \"box\""));
  EXPECT_FALSE(patch.clipboard_sync);
  asked->reply.send(bridge::ClipboardAnswer{});
  EXPECT_EQ(chosen->wait(), (Answer{"resolve", R"("/home/ada/In \"box\"")"}));
  EXPECT_EQ(f.shell->pickers(), 3);
}

TEST(SettingsCommands, ClipboardGet) {
  AppFixture f;
  for (const char* bad :
       {R"({"eventId":"00112233445566778899AABBCCDDEEFF"})", R"({"eventId":""})", R"({"eventId":"0011"})"})
    EXPECT_EQ(f.call("clipboard_get", bad), (Answer{"object", R"({"error":"invalid"})"})) << bad;
  EXPECT_EQ(f.call("clipboard_get", R"({"eventId":7})").first, "text");
  EXPECT_TRUE(f.no_request());

  auto item = f.invoke("clipboard_get", R"({"eventId":"00112233445566778899aabbccddeeff"})");
  auto asked = f.take<bridge::request::Clipboard>();
  const auto& get = std::get<bridge::clipboard::Get>(asked->request);
  ASSERT_TRUE(get.event_id);
  EXPECT_EQ((*get.event_id)[15], 0xff);
  bridge::ClipboardItem it{weftline_protocol::secret::SecretString(std::string_view("hello </script>")), peer_id('a'),
                           1700, "e"};
  asked->reply.send(bridge::ClipboardAnswer{std::optional<bridge::ClipboardItem>(std::move(it))});
  EXPECT_EQ(item->wait(),
            (Answer{"resolve", R"({"text":"hello </script>","peerId":")" + peer_id('a') + R"(","receivedAt":1700})"}));

  auto none = f.invoke("clipboard_get", R"({"eventId":null})");
  asked = f.take<bridge::request::Clipboard>();
  EXPECT_FALSE(std::get<bridge::clipboard::Get>(asked->request).event_id);
  asked->reply.send(bridge::ClipboardAnswer{std::optional<bridge::ClipboardItem>{}});
  EXPECT_EQ(none->wait(), (Answer{"resolve", "null"}));

  auto other = f.invoke("clipboard_get");
  f.take<bridge::request::Clipboard>()->reply.send(bridge::ClipboardAnswer{bridge::SendCurrentAnswer{}});
  EXPECT_EQ(other->wait(), (Answer{"object", R"({"error":"invalid"})"}));

  f.close_bridge();
  EXPECT_EQ(f.call("clipboard_get"), (Answer{"object", R"({"error":"unavailable"})"}));
}

}  // namespace
