// Two transfer engines over their session hubs and QUIC on 127.0.0.1: files travel whole, in
// auto and ask mode, across a dropped session, and a cancel made while the peer was away is
// announced when it returns.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine_pair.hpp"
#include "weftline_crypto/hash.hpp"

namespace {

using namespace weftline_test::pair;
using namespace std::chrono_literals;
namespace model = weftline_core::transfer::model;
using Dir_ = weftline_core::transfer::engine::Direction;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937_64 g(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const auto x = g();
    std::memcpy(v.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return v;
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

model::Digest digest_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return weftline_crypto::hash::blake3_256(b);
}

bool no_staging(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".quillmar-")) return false;
  }
  return true;
}

class TwoEngines : public ::testing::Test {
 protected:
  void TearDown() override {
    pair.stop([this] {
      for (int i = 0; i < 20; ++i) {
        clock->advance(3s);
        std::this_thread::sleep_for(10ms);
      }
    });
    rt.stop();
  }

  // Sends a file from a to b and waits until both rows are completed.
  void expect_delivered(const model::TransferIdBytes& tid, const std::filesystem::path& src,
                        const std::filesystem::path& dst) {
    ASSERT_TRUE(EnginePair::eventually([&] {
      return pair.out_state(pair.a, tid) == model::OutState::Completed &&
             pair.in_state(pair.b, pair.a.id, tid) == model::InState::Completed;
    }));
    EXPECT_EQ(digest_of(dst), digest_of(src));
    EXPECT_TRUE(no_staging(dst.parent_path()));
  }

  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 4}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  EnginePair pair{rt, clock};
};

TEST_F(TwoEngines, AFileCrossesInAutoMode) {
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "auto");
  ASSERT_TRUE(pair.connect(pair.a, pair.b));
  const auto src = pair.a.dir->path() / "movie.bin";
  write_file(src, random_bytes(12 * 1024 * 1024 + 77, 1));
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  ASSERT_TRUE(tid) << tid.error().message();
  expect_delivered(*tid, src, pair.b.incoming() / "movie.bin");
}

TEST_F(TwoEngines, AskModeCrossesAfterAcceptance) {
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "ask");
  ASSERT_TRUE(pair.connect(pair.a, pair.b));
  const auto src = pair.a.dir->path() / "report.pdf";
  write_file(src, random_bytes(3 * 1024 * 1024, 2));
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(
      EnginePair::eventually([&] { return pair.in_state(pair.b, pair.a.id, *tid) == model::InState::PendingAccept; }));
  auto accepted = pair.run(pair.b.transfers->accept(pair.a.id, *tid, std::nullopt));
  ASSERT_TRUE(accepted) << accepted.error().message();
  expect_delivered(*tid, src, pair.b.incoming() / "report.pdf");
}

TEST_F(TwoEngines, ACancelMadeWhileThePeerWasAwayIsAnnouncedOnReturn) {
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "ask");
  ASSERT_TRUE(pair.connect(pair.a, pair.b));
  const auto src = pair.a.dir->path() / "draft.txt";
  write_file(src, random_bytes(100'000, 3));
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(
      EnginePair::eventually([&] { return pair.in_state(pair.b, pair.a.id, *tid) == model::InState::PendingAccept; }));

  // The hub carries out commands in order: the session is gone before the cancel is sent.
  pair.a.handle().close_peer(pair.b.id, 0);
  auto cancelled = pair.run(pair.a.transfers->cancel(Dir_::Outgoing, pair.b.id, *tid));
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(pair.out_state(pair.a, *tid), model::OutState::Cancelled);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    clock->advance(1s);
  }
  EXPECT_EQ(pair.in_state(pair.b, pair.a.id, *tid), model::InState::PendingAccept);
  ASSERT_TRUE(EnginePair::eventually(
      [&] {
        clock->advance(1s);
        return pair.connect(pair.a, pair.b);
      },
      20s));
  EXPECT_TRUE(
      EnginePair::eventually([&] { return pair.in_state(pair.b, pair.a.id, *tid) == model::InState::Cancelled; }));
}

TEST_F(TwoEngines, APausedTransferSurvivesADroppedSessionAndResumes) {
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "auto");
  ASSERT_TRUE(pair.connect(pair.a, pair.b));
  const auto src = pair.a.dir->path() / "archive.tar";
  write_file(src, random_bytes(24 * 1024 * 1024, 4));
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(
      EnginePair::eventually([&] { return pair.in_state(pair.b, pair.a.id, *tid) == model::InState::Receiving; }));
  auto paused = pair.run(pair.b.transfers->pause(Dir_::Incoming, pair.a.id, *tid));
  ASSERT_TRUE(paused) << paused.error().message();

  pair.a.handle().close_peer(pair.b.id, 0);
  ASSERT_TRUE(EnginePair::eventually(
      [&] {
        clock->advance(1s);
        return pair.connect(pair.a, pair.b);
      },
      20s));
  EXPECT_EQ(pair.in_state(pair.b, pair.a.id, *tid), model::InState::Paused);
  auto resumed = pair.run(pair.b.transfers->resume(Dir_::Incoming, pair.a.id, *tid));
  ASSERT_TRUE(resumed) << resumed.error().message();
  expect_delivered(*tid, src, pair.b.incoming() / "archive.tar");
}

}  // namespace
