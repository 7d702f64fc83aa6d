// Hashing a file to be sent: whole, or in slices with a budget, its whole parts hashed side by
// side; the verdict compares the file's length and modification time before and after.
#include "weftline_core/transfer/sender.hpp"

#include <algorithm>
#include <atomic>

#include "transfer/sender_private.hpp"
#include "weftline_crypto/hash.hpp"

namespace weftline_core::transfer::sender {

HashJob::Slices::Slices(const HashJob& job, std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), buf_(fs::kIoBuffer) {
  auto opened = job.fs->open_source(job.root, job.source);
  if (!opened) {
    failed_ = opened.error().message();
    return;
  }
  file_ = std::move(opened->file);
  auto len = file_->len();
  if (!len) {
    failed_ = len.error().message();
    return;
  }
  len_ = *len;
  mtime_ = fs::mtime_ns(file_->modified());
}

HashJob::Slices::~Slices() = default;

bool HashJob::Slices::step(std::uint64_t budget) {
  std::uint64_t left = budget;
  while (!failed_ && !eof_ && done_ < len_ && left > 0) {
    // Whole parts that more bytes follow go to the threads; the last part and the rest are
    // hashed here in order, so no part's value is ever taken for the root of the tree.
    if (threads_ > 1 && !fed_in_line_ && len_ - done_ > kPart && done_ % kPart == 0) {
      const std::uint64_t before = done_;
      if (!parallel_step()) break;
      left -= std::min<std::uint64_t>(left, done_ - before);
      continue;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({buf_.size(), len_ - done_, left}));
    auto n = file_->read_at(done_, std::span(buf_.data(), want));
    if (!n) {
      failed_ = n.error().message();
      break;
    }
    if (*n == 0) {
      eof_ = true;
      break;
    }
    hasher_.update(std::span<const std::uint8_t>(buf_.data(), *n));
    fed_in_line_ = true;  // from here on parts can no longer be pushed
    done_ += *n;
    left -= std::min<std::uint64_t>(left, *n);
  }
  return failed_ || eof_ || done_ >= len_;
}

// Reads and hashes up to kRun parts per thread side by side, then pushes their values in order;
// false when it stopped the job. The threads take the parts one by one as they come free, so a
// thread the system holds up delays the others by one part at most, not by a share of the run.
bool HashJob::Slices::parallel_step() {
  const std::uint64_t whole = (len_ - done_ - 1) / kPart;  // parts that more bytes follow
  const std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(whole, threads_ * kRun));
  const std::size_t count = std::min(threads_, total);
  if (parts_.size() < count) {
    parts_.resize(count);
    while (workers_.size() + 1 < count) workers_.push_back(std::make_unique<BesideWorker>());
  }
  struct Part {
    weftline_crypto::hash::Digest cv{};
    std::optional<std::string> failed;
    bool short_read = false;
  };
  std::vector<Part> results(total);
  std::atomic<std::size_t> next{0};
  // Each thread reads one part at a time into a buffer of one part, which stays in its core's
  // cache from the read's copy to the hash.
  auto run = [this, &results, &next, total](std::size_t t) {
    auto& buf = parts_[t];
    buf.resize(kPart);
    for (std::size_t i = next++; i < total; i = next++) {
      const std::uint64_t at = done_ + i * kPart;
      std::size_t got = 0;
      while (got < kPart) {
        auto n = file_->read_at(at + got, std::span(buf.data() + got, kPart - got));
        if (!n) {
          results[i].failed = n.error().message();
          break;
        }
        if (*n == 0) {
          results[i].short_read = true;
          break;
        }
        got += *n;
      }
      if (got == kPart) {
        results[i].cv =
            weftline_crypto::hash::Blake3Hasher::subtree_cv(buf, at / weftline_crypto::hash::Blake3Hasher::kChunkLen);
      }
    }
  };
  for (std::size_t t = 1; t < count; ++t) workers_[t - 1]->start([&run, t] { run(t); });
  run(0);
  for (std::size_t t = 1; t < count; ++t) workers_[t - 1]->wait();
  constexpr std::uint64_t chunks = kPart / weftline_crypto::hash::Blake3Hasher::kChunkLen;
  for (auto& r : results) {
    if (r.failed) {
      failed_ = std::move(r.failed);
      return false;
    }
    if (r.short_read) {  // the file shrank: the verdict reports the change
      eof_ = true;
      return false;
    }
    if (!hasher_.push_subtree(r.cv, chunks)) {
      failed_ = "hash state lost";
      return false;
    }
    done_ += kPart;
  }
  return true;
}

HashOutcome HashJob::Slices::finish() {
  if (failed_) return HashOutcome{HashOutcome::Failed{*failed_}};
  // A file that ended early is judged changed whatever the digest; a hasher holding only
  // pushed parts has no root to finalize.
  const model::Digest digest = done_ == len_ ? hasher_.finalize() : model::Digest{};
  return verdict(*file_, len_, mtime_, digest, done_);
}

HashOutcome HashJob::run() const {
  Slices s(*this);
  while (!s.step(UINT64_MAX)) {
  }
  return s.finish();
}

HashOutcome HashJob::verdict(fs::FsFile& file, std::uint64_t len_before, std::int64_t mtime_before,
                             const model::Digest& digest, std::uint64_t hashed) {
  auto len = file.len();
  if (!len) return HashOutcome{HashOutcome::Failed{len.error().message()}};
  const std::int64_t mtime = fs::mtime_ns(file.modified());
  if (hashed != len_before || len_before != *len || mtime != mtime_before) {
    return HashOutcome{HashOutcome::Failed{"source changed while hashing"}};
  }
  return HashOutcome{HashOutcome::Hashed{*len, mtime, digest}};
}

}  // namespace weftline_core::transfer::sender
