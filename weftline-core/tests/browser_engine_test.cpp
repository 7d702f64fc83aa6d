// The browser kind of the engine, driven by a test host that supplies its seams: a settings
// store, a file system that records its calls, relay questions, an mDNS backend.
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <thread>

#include "engine_support.hpp"
#include "test_relay.hpp"
#include "weftline_async/channel.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/engine/dialer.hpp"
#include "weftline_core/engine/exports.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/relay_gate.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/server.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_protocol/base64url.hpp"
#include "weftline_protocol/pairing_link.hpp"

namespace weftline_core::test {
namespace {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;
namespace fs = transfer::fs;
using engine::EngineKind;
using weftline_protocol::cbor::Value;

// Runs the engine in its browser kind against a host played by the classes below, and checks what
// it takes from that host and what it refuses. The fixture hands the host's seams to the engine
// and writes peers, relays and confirmed origins straight into the state database. Tests then call
// methods by number through a session, or ask the engine's parts directly, and compare the answers
// with what the host recorded. Several tests repeat their steps with the native kind as a
// contrast. The state directory outlives a single engine, so loops that reuse it remove the rows
// of the round before.
constexpr std::uint32_t kUnknownMethod = 0x8003;
constexpr std::uint32_t kInvalidParams = 0x8004;

// Waits for work on other threads without a fixed delay: up to 2000 tries 5 ms apart, about ten
// seconds plus the time the predicate takes, then one last try. It returns as soon as the
// condition holds, so the predicate must stand being called many times.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The host's file system: the native one, recording what transfers ask of it; it names every
// source but the ones the host has lost.
class RecordingFs final : public fs::NativeFs {
 public:
  fs::IoResult<fs::Opened> open_source(const std::optional<fs::path>& root, const fs::path& p) override {
    // Noted before the file is opened, so a failed attempt is recorded as well.
    note("open_source " + p.string());
    return NativeFs::open_source(root, p);
  }
  std::optional<std::string> source_name(const fs::path& p) override {
    note("source_name " + p.string());
    // The lock is taken only after note has released it; the mutex is not recursive, and holding
    // it across that call would deadlock.
    std::lock_guard lock(mutex_);
    if (lost_.contains(p)) return std::nullopt;
    return p.filename().string();
  }
  fs::IoResult<fs::FileMeta> symlink_metadata(const fs::path& p) override {
    note("symlink_metadata " + p.string());
    return NativeFs::symlink_metadata(p);
  }
  // Only source_name answers differently afterwards. The file stays on disk and open_source still
  // opens it, so a pause that follows comes from the missing name and not from a failed read.
  void lose(const fs::path& p) {
    std::lock_guard lock(mutex_);
    lost_.insert(p);
  }
  // Compares the whole entry, the call's name, a space and the path, so a test must give the path
  // in the form the engine passes on.
  bool saw(const std::string& call) {
    std::lock_guard lock(mutex_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards the call list and the lost paths, which the engine may use from threads other than the
  // test's.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<fs::path> lost_;
};

// The host: it keeps the display name it is given and answers with it at the next start.
class HostSeams final : public engine::BrowserSeams {
 public:
  // No value means that the host has stored no name yet. An empty string is a case of its own,
  // which the first test tries.
  std::optional<std::string> name;
  // Keeps each name the engine hands back, in order, so a test can see whether a start stored
  // anything at all.
  std::vector<std::string> stored;
  std::shared_ptr<RecordingFs> files = std::make_shared<RecordingFs>();
  Capabilities caps;
  bool no_relay_token = false;
  std::vector<std::string> asked;  // "origin peer"
  std::optional<pairing::UsedCodeLedger> ledger;

  asio::awaitable<db::StateResult<std::optional<std::string>>> load_display_name() override { co_return name; }
  asio::awaitable<db::StateResult<void>> store_display_name(db::names::Name n) override {
    stored.push_back(n.as_str());
    name = n.as_str();
    co_return db::StateResult<void>{};
  }
  // Differs from the 123456 that HostSettings loads, so a test can tell a margin read from the
  // store from this default.
  std::uint64_t margin_default() override { return 7; }
  std::shared_ptr<fs::Fs> file_system() override { return files; }
  std::optional<pairing::UsedCodeLedger> pairing_ledger() override { return ledger; }
  Capabilities capabilities() override { return caps; }
  // Only notes the question. The origin stays unconfirmed, since no answer is ever given here.
  void ask_relay(const std::string& origin, const std::string& peer_id) override {
    std::lock_guard lock(mutex_);
    asked.push_back(origin + " " + peer_id);
  }
  bool keeps_no_relay_token() override { return no_relay_token; }
  // Returns a copy made under the lock, so a test can compare it while the engine may still be
  // asking.
  std::vector<std::string> questions() {
    std::lock_guard lock(mutex_);
    return asked;
  }

 private:
  std::mutex mutex_;
};

// The host's settings store, holding a margin of its own.
class HostSettings final : public engine::settings::SettingsStore {
 public:
  // Gives the same single setting at every start, because both commits below report success and
  // keep nothing.
  db::StateResult<engine::settings::Loaded> load() override {
    engine::settings::Loaded l;
    l.accepted.emplace_back(engine::settings::kMarginId, weftline_protocol::settings::SettingValue::Int(123456));
    return l;
  }
  db::StateResult<void> commit(const engine::settings::CommitList&) override { return {}; }
  asio::awaitable<db::StateResult<void>> commit_async(engine::settings::CommitList) override {
    co_return db::StateResult<void>{};
  }
};

class BrowserEngine : public EngineFixture {
 protected:
  // With real_services the seam is cleared and the engine uses its own services. With false those
  // set by options() stay, and a test can read from `fakes` what the engine passed to them.
  engine::StartOptions browser_options(bool real_services = true) {
    auto o = options();
    o.kind = EngineKind::Browser;
    o.settings_store = std::make_shared<HostSettings>();
    if (real_services) o.services = nullptr;
    return o;
  }
  std::expected<engine::Engine, engine::EngineError> start_browser(engine::StartOptions o) {
    return start(std::move(o), host);
  }
  // Sends the hello, method 0, before the session is handed out, with `minor` as its second entry.
  // The caller can go straight to other methods.
  std::shared_ptr<ipc::ClientSession> session_at(std::uint64_t minor) {
    auto s = engine->session();
    auto hello = block_on(s->dispatch(0, {{1, Value::uint(1)}, {2, Value::uint(minor)}, {3, Value::text("test")}}));
    EXPECT_TRUE(hello);
    return s;
  }
  // Opens a new session for each call, so nothing kept in a session carries over to the next one.
  ipc::DispatchOutcome call(std::uint16_t method, pipc::MapEntries params = {}) {
    return block_on(session_at(5)->dispatch(method, std::move(params)));
  }
  // Shutdown has to finish before the engine is released. The local state is then opened anew, and
  // with `engine` empty local_db answers with it, so the helpers below work between two engines.
  void stop_engine() {
    block_on(engine->shutdown());
    engine.reset();
    local.reset();
    open_local();
  }
  // A sealed column of a peer's row.
  void seal_peer_column(char id, std::string_view column, std::span<const std::uint8_t> plain) {
    (void)local_db()->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      // The table, column and peer id go into the seal along with the bytes, so they have to name
      // the place where the value is stored.
      auto sealed = d.seal("peers", column, peer_id(id), plain);
      EXPECT_TRUE(sealed);
      // A column name cannot be bound as a parameter, so it is formatted into the text; the
      // callers here pass literals. The values themselves are bound.
      auto st = d.connection().prepare(fmt::format("UPDATE peers SET {} = ?1 WHERE peer_id = ?2", column));
      EXPECT_TRUE(st->bind(1, std::span<const std::uint8_t>(*sealed)));
      EXPECT_TRUE(st->bind(2, std::string_view(peer_id(id))));
      EXPECT_TRUE(st->execute());
      return {};
    });
  }
  // A trusted peer with a rendezvous key that supplied a relay.
  void add_supplying_peer(char id, const std::string& url) {
    // The row has to exist before its columns are sealed: the UPDATE in seal_peer_column would
    // match nothing and still succeed.
    add_peer(id, "trusted", ", supplied_relay_url", fmt::format(", '{}'", url));
    std::array<std::uint8_t, 32> key{};
    key.fill(static_cast<std::uint8_t>(id));
    seal_peer_column(id, "relay_rendezvous_key_enc", key);
    seal_peer_column(id, "supplied_relay_token_enc", key);
  }
  void configure_relay(const std::string& url) {
    // The parentheses make 32 bytes of 't'; braces would make a vector of two elements.
    std::vector<std::uint8_t> token(32, 't');
    (void)local_db()->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      EXPECT_TRUE(db::dbq::relay_add(d, url, token, false, 1));
      return {};
    });
  }
  // Writes all origins as one CBOR array under a single key. It inserts and does not replace, so a
  // test that calls it again deletes the old row first.
  void confirm_origins(std::vector<std::string> origins) {
    std::vector<Value> items;
    for (auto& o : origins) items.push_back(Value::text(std::move(o)));
    const auto blob = weftline_protocol::cbor::encode(Value::array(std::move(items)));
    (void)local_db()->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      auto st = d.connection().prepare("INSERT INTO meta(key, value) VALUES ('confirmed_relays', ?1)");
      EXPECT_TRUE(st->bind(1, std::span<const std::uint8_t>(blob)));
      EXPECT_TRUE(st->execute());
      return {};
    });
  }
  // An engine of the kind (the host's seams for the browser kind) over exactly these confirmed
  // origins and configured relays.
  std::expected<engine::Engine, engine::EngineError> start_with_relays(EngineKind kind,
                                                                       const std::vector<std::string>& confirmed,
                                                                       const std::vector<std::string>& configured) {
    // Runs before the engine starts, so a case sees nothing of the one before it. confirm_origins
    // follows even for an empty list, which stores an empty array.
    sql("DELETE FROM relays; DELETE FROM meta WHERE key = 'confirmed_relays'");
    confirm_origins(confirmed);
    for (const auto& url : configured) configure_relay(url);
    auto o = browser_options();
    o.kind = kind;
    // The native kind shares the options, the host's settings store included, but gets no seams.
    // What differs between the kinds then comes from the kind and its host.
    return start(std::move(o), kind == EngineKind::Browser ? host : nullptr);
  }
  // Uses the running engine's own handle if there is one, else the fixture's, so the helpers serve
  // both before and after a start.
  db::dbq::StateDbHandle local_db() { return engine ? engine->inner()->db : local->db; }

  std::shared_ptr<HostSeams> host = std::make_shared<HostSeams>();
};

TEST_F(BrowserEngine, ServesEngineSockWithTheHostsNameAndSettings) {
  host->name = "";  // an empty name falls back to "Browser", handed back to the host
  auto e = start_browser(browser_options());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(host->stored, std::vector<std::string>{"Browser"});
  EXPECT_EQ(e->inner()->settings->min_free_space_margin(), 123456u) << "read from the host's store";

  // The lambda holds its own copy of the engine and makes sessions on demand, so the server does
  // not depend on the variable `e`.
  auto server = ipc::server::listening::IpcServer::start(
      [inner = *e] { return inner.session(); }, ipc::endpoint::Endpoint{dir.path(), dir.path() / "engine.sock"},
      rt.executor(), ipc::server::Options{std::make_shared<weftline_async::SystemClock>(rt.executor()), {}});
  ASSERT_TRUE(server);
  auto stream = ipc::endpoint::unix::connect((dir.path() / "engine.sock").string(), rt.executor());
  ASSERT_TRUE(stream);
  auto attached =
      ipc::client::Client::attach(std::move(*stream), std::make_shared<weftline_async::SystemClock>(rt.executor()));
  ASSERT_TRUE(attached);
  auto& client = attached->client;
  ASSERT_TRUE(block_on(client.hello()));
  auto status = block_on(client.status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->display_name, "Browser");
  ASSERT_TRUE(status->clipboard);
  EXPECT_FALSE(status->clipboard->apply) << "the browser kind has no clipboard backend";

  auto margin = block_on(client.settings_get(std::vector<std::uint16_t>{engine::settings::kMarginId}));
  ASSERT_TRUE(margin);
  ASSERT_EQ(margin->size(), 1u);
  EXPECT_EQ((*margin)[0].value, weftline_protocol::settings::SettingValue::Int(123456));
  // This kind does not know the incoming directory as a setting. The change must fail as invalid
  // parameters and not be accepted and dropped.
  auto incoming = block_on(client.settings_set({weftline_protocol::settings::SettingChange{
      engine::settings::kIncomingDirId, weftline_protocol::settings::SettingValue::Text("/tmp")}}));
  ASSERT_FALSE(incoming);
  EXPECT_EQ(incoming.error(), ipc::client::RpcError::engine(kInvalidParams, "unknown setting 5"));
  block_on(server->stop());

  // The next start reads the name the host stored and stores nothing.
  stop_engine();
  // Emptied so that a list still empty after the second start shows that this start stored
  // nothing.
  host->stored.clear();
  auto again = start_browser(browser_options());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->inner()->current_display_name(), "Browser");
  EXPECT_TRUE(host->stored.empty());
}

TEST_F(BrowserEngine, TransfersUseTheHostsFileSystemAndShowALostSourceAsPaused) {
  add_peer('a');
  auto e = start_browser(browser_options());
  ASSERT_TRUE(e) << e.error().message();
  const auto source = dir.path() / "photo.jpg";
  write_file(source, std::string(5000, 'p'));
  // The source is opened through the host's file system while it is being added, which the
  // recorded call below confirms.
  auto sent = call(30, {{1, Value::text(peer_id('a'))}, {2, Value::text(source.string())}});
  ASSERT_TRUE(sent && *sent) << (sent ? "" : sent.error().message.value_or(""));
  EXPECT_TRUE(host->files->saw("open_source " + source.string()));
  // The first entry of the answer is the transfer's id; it is passed on unchanged as a parameter
  // of the later calls.
  const auto id = (*sent)->as_map()->at(0).value;
  auto get = [&] {
    auto r = call(36, {{1, id}, {2, Value::text(peer_id('a'))}, {3, Value::uint(2)}});
    EXPECT_TRUE(r && *r);
    return pipc::TransferInfo::from_value(std::move(**r), 0).value();
  };
  // Asks the transfers directly and not through a session, so the reason has to appear in the list
  // as well as in the single answer.
  auto listed = [&] {
    auto all = block_on(e->inner()->transfers->active_transfers());
    EXPECT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
    return all->at(0);
  };
  // Checked before the source is lost, so the reason seen later can only come from the loss.
  EXPECT_FALSE(get().sender_pause_reason);
  EXPECT_FALSE(listed().sender_pause_reason);

  // Nothing tells the engine about the loss. Both views have to ask the host for the name again
  // when they are read.
  host->files->lose(source);
  for (const auto& info : {get(), listed()}) {
    EXPECT_TRUE(info.sender_paused);
    EXPECT_EQ(info.sender_pause_reason, pipc::SenderPauseReason::SourceUnavailable);
  }
  EXPECT_TRUE(host->files->saw("source_name " + source.string()));
}

TEST_F(BrowserEngine, CapabilitiesFileSystemAndLedgerOfTheHostAreTheEnginesOwn) {
  host->caps = {false, false};
  std::vector<std::int64_t> recorded;
  // The list is captured by reference, so it must outlive the engine's use of the ledger. Each
  // code is answered with true and only its second argument is kept.
  host->ledger = [&recorded](pairing::Key32, std::int64_t now, std::int64_t) -> asio::awaitable<db::StateResult<bool>> {
    recorded.push_back(now);
    co_return true;
  };
  // The fakes stay in place here, because they show what the engine gave to the hub and the
  // transfers at their start.
  auto e = start_browser(browser_options(false));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(fakes->hub_start->profile.transfers_supported);
  EXPECT_FALSE(fakes->hub_start->profile.resume_supported);
  const auto info = e->inner()->local_info();
  EXPECT_FALSE(info.transfers_supported);
  EXPECT_FALSE(info.resume_supported);
  // Compares the pointers: the transfers must get the host's own object and not another file
  // system that behaves alike.
  EXPECT_EQ(fakes->transfer_start->fs, host->files);
  // A used pairing code is recorded by the host, not in state.db.
  EXPECT_TRUE(block_on(e->inner()->pairing_store->record_used_code(pairing::Key32{}, 41, 99)).value());
  // Of the call's arguments only 41 is recorded, and exactly once; the ledger ignores the key and
  // the 99.
  EXPECT_EQ(recorded, std::vector<std::int64_t>{41});
}

// A second engine beside the fixture's, with its own state directory and run time.
struct PeerEngine : EngineFixture {
  // The test library leaves this method pure virtual, so the fixture needs a body for it before it
  // can be created as a plain object inside a test.
  void TestBody() override {}
  using EngineFixture::block_on;
  using EngineFixture::dir;
  using EngineFixture::engine;
  // A native engine over the real services.
  std::expected<engine::Engine, engine::EngineError> start_native() {
    auto o = options();
    o.services = nullptr;
    return start(std::move(o));
  }
};

// `from` trusts `to` and finds it at its QUIC port on 127.0.0.1; its dial task starts.
void trust(const engine::Engine& from, const engine::Engine& to) {
  const auto& key = to.inner()->identity->public_key();
  std::string hex;
  // An SQLite blob literal takes two hex digits for each byte, hence the padding: 7 must become
  // 07, or the digits after it would shift.
  for (auto b : key) hex += fmt::format("{:02x}", b);
  const auto peer = to.inner()->peer_id;
  const auto addr = db::dbq::SocketAddress::parse(fmt::format("127.0.0.1:{}", to.inner()->listen_addr.port()));
  // In a helper this leaves only the helper. The calling test goes on and fails later, where it
  // waits for the session.
  ASSERT_TRUE(addr);
  (void)from.inner()->db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
    exec(d.connection(), fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) "
                                     "VALUES ('{}', x'{}', 'Peer', 'trusted', 1)",
                                     peer, hex));
    EXPECT_TRUE(db::dbq::replace_mdns_addresses(d, peer, {*addr}));
    return {};
  });
  // Comes last, so the peer's row and address are in place when the dial task starts.
  from.inner()->services->ensure_dialer(from.inner(), peer);
}

// A browser whose host has no transfers is offered none: the native peer's file stays with it.
TEST_F(BrowserEngine, APeerOffersNoTransferToABrowserWithoutTransfers) {
  // The round with transfers shows that an offer does arrive along this path. Without it, the
  // empty list of the second round could just as well mean a broken connection.
  for (const bool transfers : {true, false}) {
    SCOPED_TRACE(transfers);
    host->caps = {transfers, transfers};
    auto browser = start_browser(browser_options());
    ASSERT_TRUE(browser) << browser.error().message();
    PeerEngine native;
    auto started = native.start_native();
    ASSERT_TRUE(started) << started.error().message();
    trust(*browser, *started);
    trust(*started, *browser);
    const auto browser_id = browser->inner()->peer_id;
    // Each engine keeps its own view of the session, so both must report it up before a file is
    // added.
    ASSERT_TRUE(eventually([&] {
      return browser->inner()->sessions.is_up(started->inner()->peer_id) &&
             started->inner()->sessions.is_up(browser_id);
    }));

    const auto source = native.dir.path() / "report.pdf";
    write_file(source, std::string(10000, 'r'));
    auto adding = started->inner()->transfers->add_file(browser_id, source);
    // The call belongs to the native engine, so it runs on that fixture's run time and not on the
    // browser's.
    ASSERT_TRUE(native.block_on(std::move(adding)));
    // This run's native peer is new each time: its transfers alone count.
    auto incoming = [&] {
      auto all = block_on(browser->inner()->transfers->all_transfers());
      // A failed query reads as no transfers, so the wait below simply asks again.
      if (!all) return std::size_t{0};
      return static_cast<std::size_t>(std::count_if(all->begin(), all->end(), [&](const pipc::TransferInfo& t) {
        return t.peer_id.text == started->inner()->peer_id;
      }));
    };
    if (transfers) {
      EXPECT_TRUE(eventually([&] { return incoming() == 1; }));
    } else {
      // That nothing arrives cannot be awaited as a condition, so an unwanted offer is given one
      // second to show itself.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_EQ(incoming(), 0u);
    }
    // The native engine is shut down on its own run time before its fixture goes out of scope at
    // the end of the round.
    native.block_on(started->shutdown());
    native.engine.reset();
    stop_engine();
  }
}

// `on` holds the relay rendezvous key it shares with `peer`, as pairing leaves it.
void share_rendezvous_key(const engine::Engine& on, const std::string& peer) {
  std::array<std::uint8_t, 32> key{};
  key.fill('k');
  (void)on.inner()->db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
    auto sealed = d.seal("peers", "relay_rendezvous_key_enc", peer, key);
    EXPECT_TRUE(sealed);
    auto st = d.connection().prepare("UPDATE peers SET relay_rendezvous_key_enc = ?1 WHERE peer_id = ?2");
    EXPECT_TRUE(st->bind(1, std::span<const std::uint8_t>(*sealed)));
    EXPECT_TRUE(st->bind(2, std::string_view(peer)));
    EXPECT_TRUE(st->execute());
    return {};
  });
}

// The native engine shares its relay with the browser over their session. The browser stores
// it either way; only with the relay's origin confirmed by the host does it go there. The
// native engine is not given the relay's CA: its own attempts end in the TLS handshake, before
// the relay reads a request, so every request the relay records is the browser engine's.
TEST_F(BrowserEngine, ARelayTheNativePeerSuppliesIsUsedOnlyOnceTheHostConfirmsIt) {
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed);
    // A new host starts with no questions, so those of the unconfirmed round cannot count in the
    // confirmed one.
    host = std::make_shared<HostSeams>();
    auto relay = weftline_relay_testing::TestRelay::start(rt.executor());
    const auto url = relay->url();
    const auto origin = *db::dbq::origin_of(url);
    // The fixture's database is used in both rounds, while the native peer and the relay are new
    // in each, so the old peer and confirmation have to go.
    sql("DELETE FROM peers; DELETE FROM meta WHERE key = 'confirmed_relays'");
    if (confirmed) confirm_origins({origin});
    auto o = browser_options();
    o.relay_roots = {relay->ca().der()};
    auto browser = start_browser(std::move(o));
    ASSERT_TRUE(browser) << browser.error().message();

    PeerEngine native;
    auto started = native.start_native();
    ASSERT_TRUE(started) << started.error().message();
    // Issued by this round's relay and stored with the native engine alone; the browser can learn
    // it only over their session.
    const auto token = relay->issue_token();
    (void)started->inner()->db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      EXPECT_TRUE(db::dbq::relay_add(d, url, token, true, 1));
      return {};
    });
    const auto native_id = started->inner()->peer_id;
    trust(*browser, *started);
    trust(*started, *browser);
    share_rendezvous_key(*browser, native_id);
    share_rendezvous_key(*started, browser->inner()->peer_id);

    // Reads the browser's database for a relay with this URL whose supplier is the native peer.
    // Both rounds wait for it, so the checks that follow are about using the relay and not about
    // whether it arrived.
    auto supplied = [&] {
      auto r = block_on(db::dbq::run_job(rt.blocking_executor(), browser->inner()->db,
                                             [&](db::StateDb& d) { return db::dbq::relays(d); }));
      return r && std::any_of(r->begin(), r->end(),
                              [&](const auto& row) { return row.second == native_id && row.first.url == url; });
    };
    ASSERT_TRUE(eventually(supplied)) << "the session carries the native engine's relay to the browser";
    // Keeps only requests for the relay's endpoint that named protocols, and returns the
    // authorization each one carried.
    auto upgrades = [&] {
      std::vector<std::optional<std::string>> out;
      for (const auto& s : relay->seen())
        if (s.target == "/relay/v1" && s.protocols) out.push_back(s.authorization);
      return out;
    };
    // Builds new dialer seams at each call and returns the URLs the dialer would use now. A failed
    // or missing plan gives an empty list, just like a plan without relays.
    auto plan = [&] {
      std::vector<std::string> dialled;
      auto p = block_on(engine::dialer::engine_seams(browser->inner(), {}, nullptr)->relay_plan(native_id));
      if (p && *p)
        for (const auto& r : (*p)->relays) dialled.push_back(r.url);
      return dialled;
    };
    if (confirmed) {
      // The token is carried as base64url after the word Bearer, so the expected header is put
      // together the same way from the token's bytes.
      std::string expected = "Bearer ";
      weftline_protocol::base64url::append(expected, token);
      EXPECT_TRUE(eventually([&] {
        return browser->inner()->relays->status(url, native_id) == pipc::RelayLinkStatus::Connected;
      })) << "registered at the supplied relay";
      const auto seen = upgrades();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), expected);
      EXPECT_EQ(plan(), std::vector<std::string>{url});
      EXPECT_TRUE(host->questions().empty());
    } else {
      // The host hears of the origin once the relay tick has looked at the supply.
      EXPECT_TRUE(eventually([&] { return !host->questions().empty(); }));
      // The relay has seen nothing at the beginning either, so a connection that should not happen
      // gets a second in which it could appear.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_TRUE(plan().empty());
      EXPECT_TRUE(relay->seen().empty()) << "neither a registration nor a dial";
      EXPECT_NE(browser->inner()->relays->status(url, native_id), pipc::RelayLinkStatus::Connected);
      // Exactly one question, although both the relay tick and the plan above came across the
      // unconfirmed origin.
      EXPECT_EQ(host->questions(), std::vector<std::string>{origin + " " + native_id});
    }
    native.block_on(started->shutdown());
    native.engine.reset();
    stop_engine();
  }
}

// Issues tokens whose first bytes run from 0 to 64 into a store that holds 64. Token 0 has to go,
// token 1 moves to the front and 64 stands last, so the order of issue is kept.
TEST(BrowserExports, TheSixtyFifthDropsTheOldest) {
  engine::browser::Exports exports;
  for (std::uint8_t i = 0; i < 65; ++i) {
    engine::browser::ExportToken token{};
    token[0] = i;
    exports.issue(token, engine::browser::ExportTarget{"p", {}, true, std::to_string(i)});
  }
  ASSERT_EQ(exports.entries().size(), 64u);
  EXPECT_EQ(exports.entries().front().first[0], 1);
  EXPECT_EQ(exports.entries().back().second.path, "64");
  engine::browser::ExportToken token{};
  token[0] = 0xab;
  token[15] = 0x01;
  // A reference is the prefix and two hex digits for each of the 16 bytes. The set bytes at both
  // ends show that the order is kept and that 01 does not lose its zero.
  EXPECT_EQ(engine::browser::reference_of(token), "web:ab000000000000000000000000000001");
}

TEST_F(BrowserEngine, TransferExportAnswersAWebReferenceOnlyInTheBrowserKind) {
  add_peer('a');
  const auto source = dir.path() / "notes.txt";
  write_file(source, "notes");
  // The browser round has to come first: the native one leaves through `continue` before
  // stop_engine, and a round after it would start beside a running engine.
  for (const auto kind : {EngineKind::Browser, EngineKind::Native}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto o = browser_options();
    o.kind = kind;
    auto e = start(std::move(o), kind == EngineKind::Browser ? host : nullptr);
    ASSERT_TRUE(e) << e.error().message();
    auto sent = call(30, {{1, Value::text(peer_id('a'))}, {2, Value::text(source.string())}});
    ASSERT_TRUE(sent && *sent);
    const auto id = (*sent)->as_map()->at(0).value;
    auto exported = call(37, {{1, id}, {2, Value::text(peer_id('a'))}, {3, Value::uint(2)}});
    if (kind == EngineKind::Native) {
      ASSERT_FALSE(exported);
      // In the native kind the method must look as if it did not exist, and not as if it had been
      // refused.
      EXPECT_EQ(exported.error(), weftline_core::ipc::ApiError::unknown_method());
      continue;
    }
    ASSERT_TRUE(exported && *exported) << (exported ? "" : exported.error().message.value_or(""));
    const auto reference = *(*exported)->as_map()->at(0).value.as_text();
    EXPECT_TRUE(reference.starts_with("web:")) << reference;
    EXPECT_EQ(reference.size(), 4u + 32u);
    // The export looks at the file through the host's file system, not around it.
    EXPECT_TRUE(host->files->saw("symlink_metadata " + source.string()));
    std::lock_guard lock(e->inner()->exports_mutex);
    ASSERT_EQ(e->inner()->exports.entries().size(), 1u);
    const auto& [token, target] = e->inner()->exports.entries().front();
    // The token kept in the engine has to give back the reference that the caller received, since
    // that is what links the two.
    EXPECT_EQ(engine::browser::reference_of(token), reference);
    EXPECT_EQ(target.path, source);
    // The file was added for sending here, so the target is the source path itself and not a
    // received file.
    EXPECT_FALSE(target.incoming);
    stop_engine();
  }
}

// An mDNS backend of the host's: what it browses is fed in by the test.
class HostMdns final : public weftline_discovery::backend::MdnsBackend {
 public:
  // The count is shared with the test, because the backend is moved into the engine's options and
  // cannot be reached from the test afterwards.
  explicit HostMdns(std::shared_ptr<std::atomic<int>> publishes) : publishes_(std::move(publishes)) {}
  std::expected<void, weftline_discovery::error::DiscoveryError> publish(
      const weftline_discovery::record::LocalRecord&) override {
    ++*publishes_;
    return {};
  }
  std::expected<void, weftline_discovery::error::DiscoveryError> withdraw() override { return {}; }

 private:
  std::shared_ptr<std::atomic<int>> publishes_;
};

TEST_F(BrowserEngine, TheHostsMdnsResultsReachTheDialersCandidates) {
  add_peer('a');
  set_secret('a');
  auto publishes = std::make_shared<std::atomic<int>>(0);
  // The engine gets the receiving end together with the backend; the test keeps the sending end
  // and plays the network's browse results through it.
  auto [browse_tx, browse_rx] = weftline_async::channel<weftline_discovery::record::BrowseEvent>(16);
  auto o = browser_options();
  o.discovery = engine::DiscoveryMode::Host;
  o.host_mdns = std::make_shared<engine::seams::HostMdns>(
      engine::seams::HostMdns{std::make_unique<HostMdns>(publishes), std::move(browse_rx)});
  auto e = start_browser(std::move(o));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->inner()->discovery_handle());
  EXPECT_EQ(publishes->load(), 1) << "the engine announces itself through the host's backend";

  std::array<std::uint8_t, 32> secret{};
  secret.fill('S');
  // Two whole divisions turn milliseconds into hours since the epoch, so 7,200,000 ms become 2.
  // The tag depends on this hour, so it is derived for the present one.
  const auto hour = static_cast<std::uint64_t>(engine::now_ms() / 1000 / 3600);
  weftline_discovery::record::Resolved seen{
      "peer-a",
      {{"v", "1"}, {"t", weftline_crypto::derive::discovery_tag(secret, hour).value()}},
      {asio::ip::make_address("192.0.2.7")},
      4433};
  ASSERT_TRUE(browse_tx.try_send(std::move(seen)));
  // The event passes from the channel to the stored candidates in the background, so the database
  // is asked until the address and port appear.
  EXPECT_TRUE(eventually([&] {
    auto found = block_on(db::dbq::run_job(rt.blocking_executor(), e->inner()->db, [](db::StateDb& d) {
      return db::dbq::candidates(d, peer_id('a'));
    }));
    if (!found) return false;
    const auto wanted = db::dbq::SocketAddress::parse("192.0.2.7:4433");
    return std::any_of(found->begin(), found->end(),
                       [&](const auto& c) { return c.address.ip == wanted->ip && c.address.port == wanted->port; });
  }));
}

TEST_F(BrowserEngine, TheDialerTakesASuppliedRelayOnlyWhenTheGateAdmitsIt) {
  // One row of the table: what the host confirmed and what is configured, then the relay URLs the
  // dialer should use and the questions the host should get.
  struct Case {
    const char* what;
    EngineKind kind;
    std::vector<std::string> confirmed;
    std::vector<std::string> configured;
    std::vector<std::string> dialled;
    std::vector<std::string> asked;
  };
  const std::string supplied = "wss://Peer.Example:443/r";
  const std::vector<Case> cases{
      {"browser, unconfirmed", EngineKind::Browser, {}, {}, {}, {"wss://peer.example " + peer_id('a')}},
      {"browser, confirmed", EngineKind::Browser, {"wss://peer.example"}, {}, {supplied}, {}},
      {"browser, configured", EngineKind::Browser, {}, {"wss://peer.example/"}, {supplied, "wss://peer.example/"}, {}},
      {"native", EngineKind::Native, {}, {}, {supplied}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host = std::make_shared<HostSeams>();
    // add_supplying_peer inserts the same peer in each case, so the row of the last case has to go
    // first.
    sql("DELETE FROM peers");
    add_supplying_peer('a', supplied);
    auto e = start_with_relays(c.kind, c.confirmed, c.configured);
    ASSERT_TRUE(e) << e.error().message();
    auto seams = engine::dialer::engine_seams(e->inner(), {}, nullptr);
    // Twice: the host is asked about an origin once per run.
    for (int pass = 0; pass < 2; ++pass) {
      auto plan = block_on(seams->relay_plan(peer_id('a')));
      std::vector<std::string> dialled;
      if (plan && *plan)
        for (const auto& r : (*plan)->relays) dialled.push_back(r.url);
      // The order counts too: in the configured case the supplied relay comes before the
      // configured one.
      EXPECT_EQ(dialled, c.dialled);
    }
    // Checked after both passes, so a question repeated by the second plan would show up as an
    // extra entry.
    EXPECT_EQ(host->questions(), c.asked);
    stop_engine();
  }
}

TEST_F(BrowserEngine, PairJoinRefusesALinkWhoseRelayIsNeitherConfirmedNorConfigured) {
  weftline_protocol::uri::PairingUri link;
  link.pk.fill(7);
  link.relay = "wss://invite.example/r";
  const auto text = std::string(link.to_uri().value().view());
  // The whole error is compared, code and message, so a failure for some other reason does not
  // pass as the refusal.
  const auto refusal = weftline_core::ipc::ApiError(weftline_protocol::error::ErrorCode::PolicyDenied,
                                             "the relay of this link is not confirmed");
  struct Case {
    const char* what;
    EngineKind kind;
    std::vector<std::string> confirmed;
    std::vector<std::string> configured;
    bool refused;
  };
  // The first case has a relay configured, but a different one: having any relay is not enough,
  // its origin must be that of the link. The third shows that capitals and the default port make
  // no difference.
  const std::vector<Case> cases{
      {"browser, unconfirmed", EngineKind::Browser, {}, {"wss://other.example"}, true},
      {"browser, confirmed", EngineKind::Browser, {"wss://invite.example"}, {}, false},
      {"browser, configured", EngineKind::Browser, {}, {"wss://INVITE.example:443"}, false},
      {"native", EngineKind::Native, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = start_with_relays(c.kind, c.confirmed, c.configured);
    ASSERT_TRUE(e) << e.error().message();
    auto joined = call(21, {{1, Value::text(text)}});
    if (c.refused) {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error(), refusal);
    } else {
      // The message is built only when the check fails, so joined.error() is not touched after a
      // success.
      EXPECT_TRUE(joined) << joined.error().message.value_or("");
    }
    stop_engine();
  }
}

TEST_F(BrowserEngine, ProvisioningIsRefusedWhenTheHostKeepsNoRelayToken) {
  for (const auto kind : {EngineKind::Browser, EngineKind::Native}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Set in both rounds, but the native engine is started without the host and so never asks for
    // it.
    host->no_relay_token = true;
    auto o = browser_options();
    o.kind = kind;
    auto e = start(std::move(o), kind == EngineKind::Browser ? host : nullptr);
    ASSERT_TRUE(e) << e.error().message();
    // The tick binds relay management to the engine; until then nothing is provisioned.
    ASSERT_TRUE(eventually([&] {
      // Sends the same call as the check below and waits until the answer is no longer an unknown
      // method, so the refusal tested is that of a method in place.
      auto r = call(73, {{1, Value::text("x")}});
      return r || r.error().wire_code() != kUnknownMethod;
    }));
    auto r = call(73, {{1, Value::text("x")}});
    ASSERT_FALSE(r);
    // Both kinds fail on "x", but at different points. The browser kind refuses before it looks at
    // the text; the native kind goes on and finds that the text is not valid.
    if (kind == EngineKind::Browser)
      EXPECT_EQ(r.error(), weftline_core::ipc::ApiError(weftline_protocol::error::ErrorCode::PolicyDenied,
                                                 "this mode keeps no token that a relay issued"));
    else
      EXPECT_EQ(r.error().wire_code(), kInvalidParams) << "the form check comes next";
    stop_engine();
  }
}

}  // namespace
}  // namespace weftline_core::test
