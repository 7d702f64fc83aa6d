// Two test hosts for a benchmark, on loopback or on the addresses they are given: devices made on
// disk, trusting each other as pairing leaves them, started with a listening address, and driven
// over engine.sock.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "free_port.hpp"
#include "host_process.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_core/state/state.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace bench_pair {

using namespace weftline_core;
namespace pipc = weftline_protocol::ipc;
using bench_host::die;

inline weftline_async::Runtime& runtime() {
  static weftline_async::Runtime rt(weftline_async::Runtime::Options{.workers = 2});
  return rt;
}

struct Device {
  std::filesystem::path dir;
  std::string id;
  std::string key_hex;
  std::uint16_t port = 0;
  // The address it listens on and its peer stores for it.
  std::string host = "127.0.0.1";
};

inline Device make_device(const std::filesystem::path& dir) {
  keystore::FileKeyStore store(dir / "keys.cbor");
  auto opened = state::LocalState::open_stepped(dir, store);
  if (!opened) die(opened.error().error.message());
  Device d{dir, weftline_crypto::identity::peer_id(opened->identity.public_key()), {}, test_ports::free_udp_port()};
  if (d.port == 0) die("no free port");
  for (auto b : opened->identity.public_key()) d.key_hex += fmt::format("{:02x}", b);
  return d;
}

inline state::LocalState open_device(const std::filesystem::path& dir) {
  keystore::FileKeyStore store(dir / "keys.cbor");
  auto opened = state::LocalState::open_stepped(dir, store);
  if (!opened) die(opened.error().error.message());
  return std::move(*opened);
}

// `at` trusts `peer` as pairing leaves it: key, the peer's discovery secret, the pair's relay
// rendezvous key and, with `with_address`, its address.
inline void trust(const Device& at, const Device& peer, std::span<const std::uint8_t, 32> rendezvous,
                  bool with_address = true) {
  std::string secret_hex, rendezvous_hex;
  {
    auto theirs = open_device(peer.dir);
    auto own = db::dbq::own_discovery_secret(theirs.db);
    if (!own) die("discovery secret");
    auto mine = open_device(at.dir);
    auto sealed = mine.db.seal("peers", "discovery_secret_enc", peer.id, own->bytes());
    if (!sealed) die("seal");
    for (auto b : *sealed) secret_hex += fmt::format("{:02x}", b);
    auto sealed_key = mine.db.seal("peers", "relay_rendezvous_key_enc", peer.id, rendezvous);
    if (!sealed_key) die("seal");
    for (auto b : *sealed_key) rendezvous_hex += fmt::format("{:02x}", b);
  }
  auto opened = open_device(at.dir);
  auto sql = fmt::format(
      "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at, discovery_secret_enc, "
      "relay_rendezvous_key_enc) VALUES ('{0}', x'{1}', 'Peer', 'trusted', 1, x'{2}', x'{3}');",
      peer.id, peer.key_hex, secret_hex, rendezvous_hex);
  if (with_address)
    sql += fmt::format("INSERT INTO peer_addresses(peer_id, address, source) VALUES ('{}', '{}:{}', 'pairing');",
                       peer.id, peer.host, peer.port);
  auto r = opened.db.connection().execute_batch(sql);
  if (!r) die(r.error().text);
}

// Whether the host on `dir` shows `peer` linked `how`.
inline bool linked(ipc::client::Client& c, const std::string& peer, pipc::LinkState how = pipc::LinkState::Direct) {
  auto r = weftline_async::block_on(runtime().executor(), c.call(ipc::client::Method::PeerList, {}));
  if (!r || !*r || !(**r).as_map()) return false;
  for (const auto& e : *(**r).as_map()) {
    if (e.key != 1 || !e.value.as_array()) continue;
    for (const auto& v : *e.value.as_array()) {
      auto info = pipc::PeerInfo::from_value(v, 1);
      if (info && info->peer_id.text == peer) return info->link == how;
    }
  }
  return false;
}

inline ipc::client::Client::Attached attach(const std::filesystem::path& dir) {
  auto& rt = runtime();
  auto stream = ipc::endpoint::unix::connect((dir / "engine.sock").string(), rt.executor());
  if (!stream) die("connect to engine.sock");
  auto attached =
      ipc::client::Client::attach(std::move(*stream), std::make_shared<weftline_async::SystemClock>(rt.executor()));
  if (!attached) die("attach");
  if (!weftline_async::block_on(rt.executor(), attached->client.hello())) die("hello");
  return std::move(*attached);
}

// The pairings a host lists: handle bytes and state.
inline std::vector<pipc::PairingInfo> pairings(ipc::client::Client& c) {
  auto r = weftline_async::block_on(runtime().executor(), c.call_with_result(ipc::client::Method::PairList, {}));
  std::vector<pipc::PairingInfo> out;
  const auto* list = r ? r->as_array() : nullptr;
  if (!list) return out;
  for (const auto& v : *list)
    if (auto info = pipc::PairingInfo::from_value(v, 0)) out.push_back(*info);
  return out;
}

inline const weftline_protocol::cbor::Value* field(const weftline_protocol::cbor::Value& v, std::uint64_t key) {
  const auto* m = v.as_map();
  if (!m) return nullptr;
  for (const auto& e : *m)
    if (e.key == key) return &e.value;
  return nullptr;
}

// A pairing under way between the hosts of `a` and `b` (one joined the other's invitation):
// each confirms its code once it shows one, as the user would; returns once neither lists the
// pairing any more.
inline void confirm_pairing(ipc::client::Client& a, ipc::client::Client& b) {
  using weftline_protocol::cbor::Value;
  const auto t0 = std::chrono::steady_clock::now();
  bool confirmed_a = false, confirmed_b = false, ended_a = false, ended_b = false;
  while (!(ended_a && ended_b)) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(30)) die("pairing did not end");
    for (auto [client, confirmed, ended] :
         {std::tuple{&a, &confirmed_a, &ended_a}, std::tuple{&b, &confirmed_b, &ended_b}}) {
      if (*ended) continue;
      const auto list = pairings(*client);
      if (*confirmed && list.empty()) *ended = true;
      for (const auto& p : list) {
        if (*confirmed || p.state != pipc::PairingState::Sas) continue;
        auto r = weftline_async::block_on(
            runtime().executor(), client->call(ipc::client::Method::PairConfirm,
                                               {{1, Value::bytes(std::span<const std::uint8_t>(p.handle.bytes))},
                                                {2, Value::boolean(true)}}));
        if (!r) die("pair.confirm");
        *confirmed = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The host of `joiner` joins an invitation the host of `inviter` makes.
inline void join_invitation(ipc::client::Client& inviter, ipc::client::Client& joiner) {
  using weftline_protocol::cbor::Value;
  auto invited = weftline_async::block_on(
      runtime().executor(), inviter.call_with_result(ipc::client::Method::PairInvite, {{1, Value::uint(60)}}));
  if (!invited || !field(*invited, 2) || !field(*invited, 2)->as_text()) die("pair.invite");
  auto joined = weftline_async::block_on(
      runtime().executor(),
      joiner.call_with_result(ipc::client::Method::PairJoin, {{1, Value::text(*field(*invited, 2)->as_text())}}));
  if (!joined) die("pair.join");
}

// Which device of a trusting pair stores no address of the other: the one that invited, when
// they paired (pairing gives the joiner the inviter's addresses from the link and the inviter
// none of the joiner's; only mDNS would tell it one).
enum class NoAddressAt : std::uint8_t { Neither, A, B };

// Devices A and B under `root` (its folders a and b) on the given addresses, trusting each
// other, B accepting from A by itself.
inline std::pair<Device, Device> trusting_pair(const std::filesystem::path& root,
                                               NoAddressAt no_address = NoAddressAt::Neither,
                                               std::string a_host = "127.0.0.1", std::string b_host = "127.0.0.1") {
  for (const char* d : {"a", "b"}) std::filesystem::create_directories(root / d);
  auto a = make_device(root / "a");
  auto b = make_device(root / "b");
  a.host = std::move(a_host);
  b.host = std::move(b_host);
  std::array<std::uint8_t, 32> rendezvous{};
  if (::getentropy(rendezvous.data(), rendezvous.size()) != 0) die("entropy");
  trust(a, b, rendezvous, no_address != NoAddressAt::A);
  trust(b, a, rendezvous, no_address != NoAddressAt::B);
  auto opened = open_device(b.dir);
  if (!opened.db.connection().execute_batch("UPDATE peers SET accept_mode = 'auto'")) die("accept mode");
  return {std::move(a), std::move(b)};
}

// The host on `d`, listening on its address; under `prefix` and as `program` when given (see
// spawn_host).
inline bench_host::Process start(const Device& d, std::vector<std::string> more = {},
                                 std::vector<std::string> prefix = {}, std::string program = {}) {
  std::vector<std::string> args{d.dir.string(), "--no-discovery", "--listen", d.host + ":" + std::to_string(d.port)};
  args.insert(args.end(), more.begin(), more.end());
  return bench_host::spawn_host(std::move(args), std::move(prefix), std::move(program));
}

// Waits until each host lists the other linked directly.
inline void wait_linked(ipc::client::Client& a, const Device& da, ipc::client::Client& b, const Device& db) {
  for (const auto t = std::chrono::steady_clock::now(); !(linked(a, db.id) && linked(b, da.id));) {
    if (std::chrono::steady_clock::now() - t > std::chrono::seconds(60)) die("no session");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One transfer's row as a host lists it; none when it has none.
inline std::optional<pipc::TransferInfo> transfer_row(ipc::client::Client& c, const weftline_protocol::cbor::Value& id,
                                                      const std::string& peer, pipc::Direction direction) {
  using weftline_protocol::cbor::Value;
  const auto code = static_cast<std::uint64_t>(direction) + 1;
  auto got = weftline_async::block_on(
      runtime().executor(),
      c.call(ipc::client::Method::TransferGet, {{1, id}, {2, Value::text(peer)}, {3, Value::uint(code)}}));
  if (!got || !*got) return std::nullopt;
  auto info = pipc::TransferInfo::from_value(**got, 0);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// `a` sends `path` to the peer `to`; the transfer's id.
inline weftline_protocol::cbor::Value send_file(ipc::client::Client& a, const std::string& to,
                                                const std::filesystem::path& path) {
  using weftline_protocol::cbor::Value;
  auto sent = weftline_async::block_on(
      runtime().executor(),
      a.call(ipc::client::Method::TransferSend, {{1, Value::text(to)}, {2, Value::text(path.string())}}));
  if (!sent || !*sent) die("transfer.send");
  return (*(*sent)->as_map())[0].value;
}

// A size field of /proc/<pid>/status in kB ("VmRSS", or "VmHWM" for the peak).
inline long status_kb(pid_t pid, std::string_view name = "VmRSS") {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stol(line.substr(name.size() + 1));
  return -1;
}

// User plus system CPU time of a process so far, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench_pair
