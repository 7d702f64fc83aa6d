// The digest of a resumed partial file, computed on a thread of its own ("quillmar-rehash")
// while the rest of the file still arrives; it never reads past what the receiver wrote.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "weftline_core/transfer/fs.hpp"
#include "weftline_core/transfer/model.hpp"

namespace weftline_core::transfer::rehash {

class ResumeHash {
 public:
  struct Result {
    model::Digest digest{};
    std::uint64_t count = 0;
  };
  struct State;

  // Starts hashing a clone of the file from offset 0; none when total is 0 or the file cannot be
  // cloned or the thread not started. The first `available` bytes may be read at once.
  static std::shared_ptr<ResumeHash> start(fs::FsFile& file, std::uint64_t total, std::uint64_t available);

  // Lets the thread read up to n bytes; nothing changes and nobody wakes for n at or below the mark.
  void advance(std::uint64_t n);
  // Blocks until the thread published; none for a failed re-hash.
  std::optional<Result> wait();

  // Cancels and blocks until the thread has published (within one 1 MiB read).
  ~ResumeHash();
  ResumeHash(const ResumeHash&) = delete;
  ResumeHash& operator=(const ResumeHash&) = delete;

  explicit ResumeHash(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace weftline_core::transfer::rehash
