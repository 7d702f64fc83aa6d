// The byte buffers of a stream: received data waiting for the reader, and written data
// waiting to be acknowledged. Both keep their bytes in fixed blocks so that addresses stay put
// (the QUIC library keeps pointers into unacknowledged data for retransmission).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace weftline_transport::quic::detail {

inline constexpr std::size_t kBlockSize = 64 * 1024;

struct Block {
  std::uint8_t bytes[kBlockSize];
};

// Blocks released by a buffer, kept for reuse (allocating and zeroing 64 KiB per block cost
// more than the copies themselves).
class BlockCache {
 public:
  std::unique_ptr<Block> take() {
    if (spare_.empty()) return std::unique_ptr<Block>(new Block);  // no zeroing: always written first
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void give(std::unique_ptr<Block> b) {
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kMaxSpare = 8;
  std::vector<std::unique_ptr<Block>> spare_;
};

// Received, in-order stream data: one copy in from the packet, one copy out to the reader.
class ReceiveBuffer {
 public:
  std::size_t size() const { return size_; }

  void append(const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
      if (blocks_.empty() || tail_ == kBlockSize) {
        blocks_.push_back(cache_.take());
        tail_ = 0;
      }
      const std::size_t n = std::min(len, kBlockSize - tail_);
      std::memcpy(blocks_.back()->bytes + tail_, data, n);
      tail_ += n;
      data += n;
      len -= n;
      size_ += n;
    }
  }

  std::size_t read(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size() && size_ > 0) {
      const std::size_t end = blocks_.size() == 1 ? tail_ : kBlockSize;
      const std::size_t n = std::min(out.size() - done, end - head_);
      std::memcpy(out.data() + done, blocks_.front()->bytes + head_, n);
      head_ += n;
      done += n;
      size_ -= n;
      if (head_ == end) {
        cache_.give(std::move(blocks_.front()));
        blocks_.pop_front();
        head_ = 0;
        if (blocks_.empty()) tail_ = 0;
      }
    }
    return done;
  }

 private:
  std::deque<std::unique_ptr<Block>> blocks_;
  BlockCache cache_;
  std::size_t head_ = 0;  // read position in the first block
  std::size_t tail_ = 0;  // write position in the last block
  std::size_t size_ = 0;
};

// Written stream data from the first unacknowledged byte on. Offsets are stream offsets.
//
// Used from two threads: the connection's strand sends and releases, and the stream's writer
// adds bytes where it runs (see `Connection::write_direct`). Every member takes the lock for its
// bookkeeping only: a writer copies into room it reserved with the lock let go, and publishes
// the bytes (moves `end_`) only once they are there, so the strand never waits for a copy and
// never sees bytes half written. One writer at a time.
class SendBuffer {
 public:
  std::uint64_t end() const {
    std::lock_guard lock(mutex_);
    return end_;
  }
  std::uint64_t acked() const {
    std::lock_guard lock(mutex_);
    return acked_;
  }
  std::uint64_t unsent() const {
    std::lock_guard lock(mutex_);
    return end_ - sent_;
  }
  // Bytes taken from the writer and not yet acknowledged.
  std::uint64_t buffered() const {
    std::lock_guard lock(mutex_);
    return end_ - acked_;
  }

  // Takes as much of `data` as keeps at most `limit` bytes buffered; gives how much it took.
  std::size_t append_within(std::span<const std::byte> data, std::uint64_t limit) {
    constexpr std::size_t kMaxRuns = 8;  // blocks reserved at a time: 512 KiB
    std::array<std::pair<std::uint8_t*, std::size_t>, kMaxRuns> runs;
    std::size_t nruns = 0, total = 0;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t buffered = end_ - acked_;
      if (cleared_ || buffered >= limit) return 0;
      std::uint64_t at = end_;
      std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), limit - buffered));
      while (left > 0 && nruns < kMaxRuns) {
        const auto index = static_cast<std::size_t>((at - base_) / kBlockSize);
        const auto in_block = static_cast<std::size_t>((at - base_) % kBlockSize);
        if (index == blocks_.size()) blocks_.push_back(cache_.take());
        const std::size_t n = std::min(left, kBlockSize - in_block);
        runs[nruns++] = {blocks_[index]->bytes + in_block, n};
        at += n;
        left -= n;
        total += n;
      }
      writing_ = true;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t i = 0; i < nruns; ++i) {
      std::memcpy(runs[i].first, p, runs[i].second);
      p += runs[i].second;
    }
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (cleared_) {
      // The stream went while the bytes were copied: they are dropped with the rest.
      release_all();
      return total;
    }
    end_ += total;
    return total;
  }

  // Describes up to `max` runs of unsent bytes; gives the number of runs and their total.
  // (The bytes described stay put: the writer only adds after them, and only acknowledgement,
  // on the strand that asks here, releases blocks.)
  std::size_t unsent_vecs(ngtcp2_vec* vecs, std::size_t max, std::uint64_t& total) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    total = 0;
    std::uint64_t at = sent_;
    while (count < max && at < end_) {
      const auto index = static_cast<std::size_t>((at - base_) / kBlockSize);
      const auto in_block = static_cast<std::size_t>((at - base_) % kBlockSize);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize - in_block, end_ - at));
      vecs[count].base = blocks_[index]->bytes + in_block;
      vecs[count].len = n;
      ++count;
      total += n;
      at += n;
    }
    return count;
  }

  void mark_sent(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    sent_ = std::min(end_, sent_ + n);
  }

  // Everything below `offset` is acknowledged; blocks wholly below it are released.
  void ack_up_to(std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    acked_ = std::max(acked_, std::min(offset, end_));
    while (!blocks_.empty() && base_ + kBlockSize <= acked_) {
      cache_.give(std::move(blocks_.front()));
      blocks_.pop_front();
      base_ += kBlockSize;
    }
  }

  // Releases everything (the stream is gone; the library holds no more pointers). Bytes being
  // copied in meanwhile go when their copy ends, and nothing is taken after.
  void clear() {
    std::lock_guard lock(mutex_);
    cleared_ = true;
    if (!writing_) release_all();
  }

 private:
  void release_all() {
    blocks_.clear();
    acked_ = sent_ = end_;
    base_ = end_;
  }

  mutable std::mutex mutex_;
  bool writing_ = false;  // a writer copies into reserved room
  bool cleared_ = false;
  std::deque<std::unique_ptr<Block>> blocks_;
  BlockCache cache_;
  std::uint64_t base_ = 0;  // stream offset of blocks_.front()
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace weftline_transport::quic::detail
