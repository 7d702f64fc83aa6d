// One transfer engine in a process of its own, for the tests that kill it: its state directory,
// session hub and transfer engine over QUIC on 127.0.0.1, trusting one peer, dialing it while
// no session is up (the dialing side only), and optionally sending it one file. Every change of
// its transfer rows is printed on a line of its own:
//   ready peer=<id> port=<port> pid=<pid>
//   in <state> <offset> | out <state> <offset>
//
// usage: quillmar-transfer-node <root> <key fill> <port> <peer key fill> <peer port> [dial] [send <file>]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine_pair.hpp"

namespace {

using namespace weftline_test::pair;
using namespace std::chrono_literals;
namespace model = weftline_core::transfer::model;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "transfer-node: %s\n", what.c_str());
  std::_Exit(2);
}

std::string in_name(model::InState s) {
  static constexpr const char* kNames[] = {"pending_accept", "receiving", "paused",   "verifying",
                                           "completed",      "cancelled", "failed"};
  return kNames[static_cast<int>(s)];
}
std::string out_name(model::OutState s) {
  static constexpr const char* kNames[] = {"hashing", "queued",          "offered",   "pending_accept",
                                           "sending", "paused",          "awaiting_verify", "completed",
                                           "cancelled", "failed"};
  return kNames[static_cast<int>(s)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) die("usage: <root> <key fill> <port> <peer key fill> <peer port> [dial] [send <file>]");
  const std::filesystem::path root = argv[1];
  const auto fill = static_cast<std::uint8_t>(std::atoi(argv[2]));
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const auto peer_fill = static_cast<std::uint8_t>(std::atoi(argv[4]));
  const auto peer_port = static_cast<std::uint16_t>(std::atoi(argv[5]));
  bool dials = false;
  std::optional<std::filesystem::path> to_send;
  for (int i = 6; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "dial") dials = true;
    if (a == "send" && i + 1 < argc) to_send = argv[++i];
  }

  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2}};
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  const auto loopback = asio::ip::make_address("127.0.0.1");
  Engine n;
  try {
    open_engine(n, rt, clock, "node" + std::to_string(fill), fill, root, quic::SocketAddr(loopback, port));
  } catch (const std::exception& e) {
    die(e.what());
  }
  auto run = [&](auto aw) { return weftline_async::block_on(rt.executor(), std::move(aw)); };
  const auto peer_key = identity_of(peer_fill);
  const auto peer_id = weftline_crypto::identity::peer_id(peer_key->public_key());
  auto trusted = run(dbq::run_job(rt.blocking_executor(), n.db, [&](weftline_core::db::StateDb& d) {
    auto x = d.connection().execute_batch(trust_sql(peer_id, *peer_key, "peer", "auto"));
    return x ? weftline_core::db::StateResult<void>{}
             : weftline_core::db::StateResult<void>(std::unexpected(weftline_core::db::db_error(x.error())));
  }));
  if (!trusted) die(trusted.error().message());
  if (auto r = run(n.transfers->recover()); !r) die(r.error().message());
  if (to_send) {
    auto existing = run(n.transfers->all_outgoing());
    if (!existing) die(existing.error().message());
    if (existing->empty()) {
      auto id = run(n.transfers->add_file(peer_id, *to_send));
      if (!id) die(id.error().message());
    }
  }
  std::printf("ready peer=%s port=%u pid=%d\n", n.id.c_str(), static_cast<unsigned>(n.addr.port()),
              static_cast<int>(::getpid()));
  std::fflush(stdout);

  std::string last;
  for (;;) {
    if (dials && n.sessions->load() == 0)
      (void)run(dial(n, peer_id, quic::SocketAddr(loopback, peer_port), clock));
    std::string now;
    if (auto in = run(n.transfers->all_incoming()))
      for (const auto& r : *in) now += "in " + in_name(r.state) + " " + std::to_string(r.received_offset) + "\n";
    if (auto out = run(n.transfers->all_outgoing()))
      for (const auto& r : *out) now += "out " + out_name(r.state) + " " + std::to_string(r.acked_offset) + "\n";
    if (now != last) {
      std::fputs(now.c_str(), stdout);
      std::fflush(stdout);
      last = std::move(now);
    }
    std::this_thread::sleep_for(20ms);
  }
}
