// Two test hosts on loopback for a benchmark: devices made on disk, trusting each other as
// pairing leaves them, started with a listening address, and driven over engine.sock.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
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
// rendezvous key and, with `with_address`, its loopback address.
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
    sql += fmt::format("INSERT INTO peer_addresses(peer_id, address, source) VALUES ('{}', '127.0.0.1:{}', 'pairing');",
                       peer.id, peer.port);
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

inline bench_host::Process start(const Device& d, std::vector<std::string> more = {}) {
  std::vector<std::string> args{d.dir.string(), "--no-discovery", "--listen", "127.0.0.1:" + std::to_string(d.port)};
  args.insert(args.end(), more.begin(), more.end());
  return bench_host::spawn_host(std::move(args));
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
