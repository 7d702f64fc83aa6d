// The tray and the notifications of the real program: a test status notifier watcher and a
// test notification service on the session's private bus, the program paired with an
// engine-host through both engines' APIs, and the tray's menu driven as a panel drives it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "dbus_client.hpp"
#include "desktop_harness.hpp"
#include "host_support.hpp"
#include "pair_list.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_protocol/ipc/status_records.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace {

using namespace desktop_test;
using desktop_dbus::Client;
using desktop_dbus::pump_until;
namespace client = weftline_core::ipc::client;
namespace pipc = weftline_protocol::ipc;
using weftline_protocol::cbor::Value;

const Value* field(const Value& v, std::uint64_t key) {
  if (const auto* map = v.as_map())
    for (const auto& e : *map)
      if (e.key == key) return &e.value;
  return nullptr;
}

// One engine's API over its engine.sock.
struct Api {
  weftline_async::Runtime& rt;
  std::optional<client::Client::Attached> api;

  std::shared_ptr<weftline_async::SystemClock> clock;

  Api(weftline_async::Runtime& r, const fs::path& socket)
      : rt(r), clock(std::make_shared<weftline_async::SystemClock>(rt.executor())) {
    auto stream = weftline_core::ipc::endpoint::unix::connect(socket.string(), rt.executor());
    if (!stream) return;
    auto attached = client::Client::attach(std::move(*stream), clock);
    if (!attached) return;
    api.emplace(std::move(*attached));
    if (!weftline_async::block_on(rt.executor(), api->client.hello())) api.reset();
  }
  // One request with a deadline: an engine that stops answering fails the test at this check
  // instead of leaving it to CTest's time-out.
  template <class T>
  T bounded(boost::asio::awaitable<T> call, T on_timeout) {
    auto r = weftline_async::block_on(rt.executor(), weftline_async::timeout(*clock, std::chrono::seconds(30),
                                                                             std::move(call)));
    if (r) return std::move(*r);
    ADD_FAILURE() << "no answer from the engine within 30 s";
    return on_timeout;
  }
  // A request that answers nothing.
  void call_done(client::Method m, pipc::MapEntries params) {
    auto r = bounded(api->client.call(m, std::move(params)), client::CallResult(std::unexpected(client::RpcError::closed())));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  Value call(client::Method m, pipc::MapEntries params = {}) {
    auto r = bounded(api->client.call_with_result(m, std::move(params)),
                     std::expected<Value, client::RpcError>(std::unexpected(client::RpcError::closed())));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : Value::null();
  }
  // The handle of the pairing that waits at the digits, as bytes.
  std::optional<Value> at_sas() {
    auto r = bounded(api->client.call_with_result(client::Method::PairList, {}),
                     std::expected<Value, client::RpcError>(std::unexpected(client::RpcError::closed())));
    return r ? test_support::handle_at_sas(*r) : std::nullopt;
  }
  std::vector<pipc::TransferInfo> transfers() {
    std::vector<pipc::TransferInfo> out;
    auto page = call(client::Method::TransferList, {{3, Value::boolean(true)}});
    if (const auto* items = field(page, 1); items && items->as_array())
      for (const auto& v : *items->as_array())
        if (auto info = pipc::TransferInfo::from_value(v, 1)) out.push_back(std::move(*info));
    return out;
  }
};

std::string b3sum(const fs::path& file) {
  const std::string out = run_capture({"b3sum", "--no-names", file.string()}, {"PATH=/usr/bin:/bin"});
  return out.substr(0, out.find('\n'));
}

bool poll_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program's tray item as the test watcher saw it register.
struct Tray {
  Client client;
  std::string bus_name, path, menu_path;

  bool find(const fs::path& watcher_log) {
    return pump_until(
        [&] {
          const std::string log = read_file(watcher_log);
          const auto slash = log.find('/');
          if (slash == std::string::npos) return false;
          const auto end = log.find('\n', slash);
          if (end == std::string::npos) return false;
          bus_name = log.substr(0, slash);
          path = log.substr(slash, end - slash);
          GVariant* m = client.property(bus_name, path, "org.kde.StatusNotifierItem", "Menu");
          if (!m) return false;
          menu_path = g_variant_get_string(m, nullptr);
          g_variant_unref(m);
          return true;
        },
        kStartDeadline);
  }
  desktop_dbus::Exported layout() { return desktop_dbus::layout(client, bus_name, menu_path); }
  // Clicks the item whose label starts with `prefix` until `took` holds: the menu follows the
  // engine, so an item read a moment ago may have been replaced by the time it is clicked.
  bool click(const std::string& prefix, const std::function<bool()>& took, std::chrono::milliseconds limit = 60s) {
    return poll_for(
        [&] {
          std::optional<std::int32_t> id;
          for (const auto& [label, item_id] : layout().ids)
            if (label.starts_with(prefix)) id = item_id;
          if (!id || !desktop_dbus::click(client, bus_name, menu_path, *id)) return false;
          return poll_for(took, 3s);
        },
        limit);
  }
  std::string title() { return client.string_property(bus_name, path, "Title"); }
};

class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", s.bus_address().c_str(), 1);
    watcher = spawn({QUILLMAR_STATUS_WATCHER_PATH}, s.env(), s.home() / "watcher.log");
    notifications = spawn({QUILLMAR_NOTIFICATION_SERVER_PATH}, s.env(), s.home() / "notify.log");
    Client c;
    ASSERT_TRUE(pump_until([&] { return c.has_owner("org.kde.StatusNotifierWatcher"); }));
    ASSERT_TRUE(pump_until([&] { return c.has_owner("org.freedesktop.Notifications"); }));
    s.launch();
    ASSERT_TRUE(s.wait_running()) << s.app_log();
    tray.emplace();  // its bus connection needs the address set above
    ASSERT_TRUE(tray->find(s.home() / "watcher.log")) << s.app_log();
  }
  void TearDown() override {
    stop(watcher);
    stop(notifications);
    host_support::stop_if_running(host);
  }

  // Starts an engine-host and pairs it with the program's engine through both APIs.
  void pair() {
    const fs::path dir = s.home() / "peer";
    fs::create_directories(dir);
    host = host_support::spawn_host({dir.string(), "--no-discovery", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host_support::ready_line(host).starts_with("ready ")) << host_support::read_all(host.err);
    peer.emplace(rt, dir / "engine.sock");
    own.emplace(rt, s.state_dir() / "engine.sock");
    ASSERT_TRUE(peer->api && own->api);
    const Value invited = own->call(client::Method::PairInvite, {{1, Value::uint(60)}});
    const Value* link = field(invited, 2);
    ASSERT_TRUE(link && link->as_text());
    (void)peer->call(client::Method::PairJoin, {{1, Value::text(*link->as_text())}});
    std::optional<Value> a, b;
    ASSERT_TRUE(poll_for([&] { return (a = own->at_sas()) && (b = peer->at_sas()); }));
    for (auto [api, handle] : {std::pair{&*own, &*a}, std::pair{&*peer, &*b}})
      api->call_done(client::Method::PairConfirm, {{1, *handle}, {2, Value::boolean(true)}});
  }

  std::vector<Json> notices() {
    std::vector<Json> out;
    std::istringstream lines(read_file(s.home() / "notify.log"));
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("summary")) out.push_back(std::move(j));
    }
    return out;
  }

  Session s{{.bus = true, .window_manager = true}};
  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  pid_t watcher = -1, notifications = -1;
  host_support::Child host;
  std::optional<Api> own, peer;
  std::optional<Tray> tray;
};

TEST_F(TrayProgram, AFileSentFromTheTrayArrivesAndAnOfferWhileHiddenIsOneNotificationThatItsItemOpens) {
  ASSERT_NO_FATAL_FAILURE(pair());
  // The tray names the peer once it is online and the only one.
  const fs::path file = s.home() / "a.txt";
  std::ofstream(file) << std::string(100000, 'q');
  // The file chooser is a window of the program's own.
  const std::string main = std::to_string(s.probe({{"op", "window"}})["xid"].get<std::uint64_t>());
  std::string dialog;
  auto dialog_shown = [&] {
    dialog.clear();
    std::istringstream ids(
        run_capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(s.app())}, s.env()));
    for (std::string id; std::getline(ids, id);)
      if (!id.empty() && id != main) dialog = id;
    return !dialog.empty();
  };
  // The tray names the peer once it is online and the only one.
  ASSERT_TRUE(tray->click("Send file to ", dialog_shown)) << s.app_log();
  // Type the path into the chooser's location bar; the first Return may only complete it.
  run_capture({"xdotool", "windowactivate", "--sync", dialog, "key", "--clearmodifiers", "ctrl+l"}, s.env());
  run_capture({"xdotool", "type", "--delay", "20", file.string()}, s.env());
  for (int i = 0; i < 5 && dialog_shown(); ++i) {
    run_capture({"xdotool", "key", "--clearmodifiers", "Return"}, s.env());
    std::this_thread::sleep_for(500ms);
  }

  // The countdown shows, then the offer reaches the peer; the peer accepts into a folder.
  ASSERT_TRUE(s.page_until("return !!document.querySelector('.send-pending');", 60s))
      << s.probe({{"op", "events"}}).dump() << s.app_log();
  const fs::path into = s.home() / "received";
  fs::create_directories(into);
  std::optional<pipc::TransferInfo> offer;
  ASSERT_TRUE(poll_for([&] {
    for (auto& t : peer->transfers())
      if (t.direction == pipc::Direction::Incoming && t.state == pipc::TransferState::PendingAccept) offer = t;
    return offer.has_value();
  }));
  peer->call_done(client::Method::TransferAccept,
                  {{1, Value::bytes(std::span<const std::uint8_t>(offer->transfer_id.bytes))},
                   {2, Value::text(offer->peer_id.text)},
                   {3, Value::text(into.string())}});
  ASSERT_TRUE(poll_for([&] {
    for (auto& t : peer->transfers())
      if (t.transfer_id == offer->transfer_id && t.state == pipc::TransferState::Completed) return true;
    return false;
  }));
  EXPECT_EQ(b3sum(into / "a.txt"), b3sum(file));

  // Hidden window: an offer from the peer is one notification, and its tray item opens it.
  (void)s.probe({{"op", "close"}});
  ASSERT_TRUE(poll_for([&] { return s.probe({{"op", "window"}})["visible"] == false; }));
  const std::string own_id = [&] {
    auto status = weftline_async::block_on(rt.executor(), own->api->client.status());
    return status ? status->peer_id.text : std::string();
  }();
  const fs::path back = s.home() / "b.txt";
  std::ofstream(back) << "b";
  (void)peer->call(client::Method::TransferSend, {{1, Value::text(own_id)}, {2, Value::text(back.string())}});
  ASSERT_TRUE(poll_for([&] { return !notices().empty(); })) << s.app_log();
  std::this_thread::sleep_for(1s);  // a second notification would have come by now
  const auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["summary"], "Incoming file");
  ASSERT_TRUE(tray->click("Incoming file from ", [&] { return s.probe({{"op", "window"}})["visible"] == true; }));
  EXPECT_TRUE(s.page_until("return !!document.querySelector('#offer-title');", 30s));

  // Quit from the tray ends the program with 0.
  std::optional<int> status;
  ASSERT_TRUE(tray->click("Quit quillmar", [&] { return (status = wait_exit(s.app(), 1s)).has_value(); }));
  EXPECT_EQ(status, std::optional<int>(0)) << s.app_log();
  s.forget_app();
}

TEST_F(TrayProgram, CheckNowWithoutANetworkSaysSoWithinTenSeconds) {
  EXPECT_EQ(tray->title().rfind("quillmar · ", 0), 0u) << tray->title();
  ASSERT_TRUE(s.page_until(
      "const n = [...document.querySelectorAll('.nav-item')].find(e => e.textContent.includes('Settings'));"
      "if (!n) return false; n.click(); return true;"));
  ASSERT_TRUE(s.page_until(
      "const b = [...document.querySelectorAll('button')].find(e => e.textContent.trim() === 'Check now');"
      "if (!b) return false; b.click(); return true;"));
  EXPECT_TRUE(s.page_until("return document.body.innerText.includes('Could not check. Nothing was changed.');", 10s));
}

}  // namespace
