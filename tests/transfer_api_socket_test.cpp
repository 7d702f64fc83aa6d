// The transfer methods over engine.sock: the real client against the test host, whose real
// transfer engine serves them, with one trusted peer written into its state before it starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine_codes.hpp"
#include "host_support.hpp"
#include "temp_dir.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_core/state/state.hpp"

namespace {

namespace client = weftline_core::ipc::client;
using client::Method;
using client::RpcError;
using weftline_protocol::cbor::Value;
namespace pipc = weftline_protocol::ipc;

using engine_codes::kInvalidParams;
using engine_codes::kNotFound;
// Thirty-two plain letters, so the id can be pasted into the SQL of SetUp without quoting and sent
// as text in the calls.
const std::string kPeer(32, 'p');

// SetUp leaves the host stopped with the peer in its database, so each test calls start_host
// itself, after preparing its files, and then connect.
class TransfersOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // A first run makes the state; the peer is written while no host runs.
    start_host();
    stop_host();
    weftline_core::keystore::FileKeyStore store(state / "keys.cbor");
    // `opened` is local to SetUp, so the database is closed again before a test body starts the
    // host on the same folder.
    auto opened = weftline_core::state::LocalState::open_stepped(state, store);
    ASSERT_TRUE(opened) << opened.error().error.message();
    ASSERT_TRUE(opened->db.connection().execute_batch(
        "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('" + kPeer +
        "', randomblob(32), 'p', 'trusted', 1)"));
  }
  // gtest runs this even when an assertion in SetUp failed, so a host left by a half-done start is
  // ended too.
  void TearDown() override { stop_host(); }

  void start_host() {
    host = host_support::spawn_host({"--no-daemon", state.string(), "--no-discovery"});
    // Waiting for the ready line is what lets connect follow at once. A failed assertion here
    // leaves only start_host, not the test that called it.
    ASSERT_TRUE(host_support::ready_line(host).starts_with("ready "));
  }
  void stop_host() {
    host_support::stop_if_running(host);
  }
  client::Client::Attached connect() {
    auto stream = weftline_core::ipc::endpoint::unix::connect((state / "engine.sock").string(), rt.executor());
    EXPECT_TRUE(stream);
    auto attached = client::Client::attach(std::move(*stream), clock);
    EXPECT_TRUE(attached);
    return std::move(*attached);
  }
  template <class T>
  T block_on(boost::asio::awaitable<T> a) {
    return weftline_async::block_on(rt.executor(), std::move(a));
  }
  // The result has two layers: the call may fail with an RpcError, and a successful reply may
  // still carry no value. Hence the `sent && *sent` checks before a reply is read.
  client::CallResult call(client::Client& c, Method m, pipc::MapEntries params = {}) {
    return block_on(c.call(m, std::move(params)));
  }
  // The parameters that name one existing transfer: its id, the peer and the direction, where 1 is
  // incoming and 2 outgoing.
  static pipc::MapEntries named(const Value& id, std::uint64_t direction) {
    return {{1, id}, {2, Value::text(kPeer)}, {3, Value::uint(direction)}};
  }

  // The order of these members matters: `state` is built from `tmp` and `clock` from `rt`.
  // Destruction runs backwards, so the temporary folder goes last.
  weftline_core::test_support::TempDir tmp;
  std::filesystem::path state = tmp.path() / "state";
  host_support::Child host;
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
};

TEST_F(TransfersOverSocket, ASentFileIsListedAndCancelledOnlyInItsOwnDirection) {
  start_host();
  auto c = connect();
  ASSERT_TRUE(block_on(c.client.hello()));
  const auto src = tmp.path() / "notes.txt";
  // The unnamed stream is destroyed at the end of this statement, so the text is on file before
  // the host is asked to send it.
  std::ofstream(src) << "some notes";

  auto sent = call(c.client, Method::TransferSend, {{1, Value::text(kPeer)}, {2, Value::text(src.string())}});
  ASSERT_TRUE(sent && *sent);
  const Value id = (*(*sent)->as_map())[0].value;
  ASSERT_EQ(id.as_bytes()->size(), 16u);

  auto page = call(c.client, Method::TransferList);
  ASSERT_TRUE(page && *page);
  const auto& items = *(*(*page)->as_map())[0].value.as_array();
  ASSERT_EQ(items.size(), 1u);
  auto listed = pipc::TransferInfo::from_value(items[0], 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->direction, pipc::Direction::Outgoing);
  EXPECT_EQ(listed->path, src.string());
  auto status = block_on(c.client.status());
  ASSERT_TRUE(status);
  // The peer exists only as a database row, so nothing can be delivered; the waiting transfer
  // counts as active all the same.
  EXPECT_EQ(status->active_transfers, 1u);

  // Our outgoing id named as an incoming one is not found: the peer could have picked it.
  EXPECT_EQ(call(c.client, Method::TransferCancel, named(id, 1)).error(), RpcError::engine(kNotFound));
  ASSERT_TRUE(call(c.client, Method::TransferCancel, named(id, 2)));
  auto got = call(c.client, Method::TransferGet, named(id, 2));
  ASSERT_TRUE(got && *got);
  // Cancelling keeps the row: it can still be fetched, now as Cancelled, while the active count
  // falls from 1 to 0.
  EXPECT_EQ(pipc::TransferInfo::from_value(**got, 0)->state, pipc::TransferState::Cancelled);
  EXPECT_EQ(block_on(c.client.status())->active_transfers, 0u);
  // Because the row remains, a second cancel is refused for the transfer's state and not as an
  // unknown id.
  EXPECT_EQ(call(c.client, Method::TransferCancel, named(id, 2)).error(),
            RpcError::engine(kInvalidParams, "not allowed in state already finished"));
  block_on(c.client.close());
}

TEST_F(TransfersOverSocket, UnusableSourcesAndUnknownTransfersAreRefused) {
  const auto fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  start_host();
  auto c = connect();
  ASSERT_TRUE(block_on(c.client.hello()));
  const auto send = [&](std::string path) {
    return call(c.client, Method::TransferSend, {{1, Value::text(kPeer)}, {2, Value::text(std::move(path))}});
  };
  // A FIFO is refused at once: nothing opens it for reading.
  for (const auto& p : {fifo.string(), tmp.path().string(), std::string("/dev/null")})
    EXPECT_EQ(send(p).error(), RpcError::engine(kInvalidParams, "not a readable regular file")) << p;
  EXPECT_EQ(send("notes.txt").error(), RpcError::engine(kInvalidParams, "path must be an absolute path"));
  // This peer id has the same length as kPeer but no row, so the refusal concerns the peer and not
  // the form of its id.
  EXPECT_EQ(call(c.client, Method::TransferSend, {{1, Value::text(std::string(32, 'q'))}, {2, Value::text("/x")}}).error(),
            RpcError::engine(kNotFound));

  // Sixteen bytes, the length of a real id, so these calls fail on the lookup and not on a
  // malformed id.
  const Value unknown = Value::bytes(std::vector<std::uint8_t>(16, 7));
  for (auto m : {Method::TransferGet, Method::TransferCancel, Method::TransferPause, Method::TransferResume})
    for (std::uint64_t d : {1, 2}) EXPECT_EQ(call(c.client, m, named(unknown, d)).error(), RpcError::engine(kNotFound));
  EXPECT_EQ(call(c.client, Method::TransferAccept, {{1, unknown}, {2, Value::text(kPeer)}}).error(),
            RpcError::engine(kNotFound));
  auto page = call(c.client, Method::TransferList, {{3, Value::boolean(true)}});
  ASSERT_TRUE(page && *page);
  // The whole reply is compared: an empty list under key 1 and no other entry, so none of the
  // refused sends left a transfer behind.
  EXPECT_EQ(**page, Value::map({{1, Value::array({})}}));
  block_on(c.client.close());
}

}  // namespace
