/*
 * Hashes the first bytes of a file with BLAKE3 on a detached thread while later bytes may still be
 * arriving. The thread reads through its own cloned handle, up to a watermark that start sets and
 * advance raises. wait blocks until something is published, so the watermark must reach the total
 * unless a failed read, the file's end or cancellation stops the thread early. Thread and owner
 * share one State under its mutex, and the destructor cancels and then waits for the thread to
 * publish.
 */
#include "weftline_core/transfer/rehash.hpp"

#include <pthread.h>

#include <thread>
#include <variant>
#include <vector>

#include "weftline_crypto/hash.hpp"

namespace weftline_core::transfer::rehash {

struct ResumeHash::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool published = false;
  std::optional<Result> result;  // none when failed
  std::uint64_t watermark = 0;
  bool cancelled = false;

  void publish(std::optional<Result> r) {
    {
      std::lock_guard lock(mutex);
      // The first result stands, so the empty one from run's guard is dropped after a success.
      if (published) return;
      published = true;
      result = r;
    }
    cv.notify_all();
  }
};

namespace {

void run(std::shared_ptr<ResumeHash::State> st, std::unique_ptr<fs::FsFile> owned, std::uint64_t total) {
  struct Guard {  // a waiter never waits forever, however the thread leaves
    ResumeHash::State& s;
    ~Guard() { s.publish(std::nullopt); }
  } guard{*st};
  auto file = std::move(owned);  // closed before the guard publishes
  weftline_crypto::hash::Blake3Hasher hasher;
  std::vector<std::uint8_t> buf(fs::kIoBuffer);
  std::uint64_t pos = 0;
  std::uint64_t hashed = 0;
  bool eof = false;
  while (pos < total && !eof) {
    std::uint64_t limit = 0;
    {
      std::unique_lock lock(st->mutex);
      st->cv.wait(lock, [&] { return st->cancelled || st->watermark > pos; });
      if (st->cancelled) return;
      limit = std::min(total, st->watermark);
    }
    // At most one buffer is hashed per round, so cancellation is noticed between buffers; a sum
    // that wraps is taken as UINT64_MAX before the limit applies.
    pos = std::min(pos + fs::kIoBuffer < pos ? UINT64_MAX : pos + fs::kIoBuffer, limit);
    while (hashed < pos) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), pos - hashed));
      auto n = file->read_at(hashed, std::span(buf.data(), want));
      if (!n) return;
      // The file ended early: the hash is still published, and its byte count, below total, tells
      // how much it covers.
      if (*n == 0) {
        eof = true;
        break;
      }
      hasher.update(std::span<const std::uint8_t>(buf.data(), *n));
      hashed += *n;
    }
    if (hashed >= total) break;
  }
  const ResumeHash::Result r{hasher.finalize(), hashed};
  // Closed first, so a woken waiter finds the handle already released.
  file.reset();
  st->publish(r);
}

}  // namespace

std::shared_ptr<ResumeHash> ResumeHash::start(fs::FsFile& file, std::uint64_t total, std::uint64_t available) {
  if (total == 0) return nullptr;
  auto clone = file.try_clone();
  if (!clone) return nullptr;
  auto st = std::make_shared<State>();
  st->watermark = std::min(total, available);
  try {
    std::thread t([st, f = std::move(*clone), total]() mutable {
      ::pthread_setname_np(::pthread_self(), "quillmar-rehash");
      run(std::move(st), std::move(f), total);
    });
    t.detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::make_shared<ResumeHash>(std::move(st));
}

void ResumeHash::advance(std::uint64_t n) {
  {
    std::lock_guard lock(state_->mutex);
    if (n <= state_->watermark) return;
    state_->watermark = n;
  }
  state_->cv.notify_all();
}

std::optional<ResumeHash::Result> ResumeHash::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->published; });
  return state_->result;
}

ResumeHash::~ResumeHash() {
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
  }
  state_->cv.notify_all();
  // Waiting here means the thread's file handle is closed by the time the destructor returns.
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->published; });
}

}  // namespace weftline_core::transfer::rehash
