/*
 * Orders outgoing frames, seals them into one output buffer and limits how much data is in flight.
 * Data waits in `pending_` until the budget lets `admit` move it to `ready_`; `next_to_seal` hands
 * frames out, `seal` appends them to `out_`, and `on_written` gives their budget back once their
 * last sealed byte is written, which admits more. Frames must be sealed in the order
 * `next_to_seal` gave them, as nothing sorts them later.
 */
#include "weftline_core/session/sendq.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "weftline_crypto/noise.hpp"
#include "weftline_protocol/chunk_pool.hpp"
#include "weftline_protocol/frame.hpp"

namespace weftline_core::session::sendq {

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void answer(std::optional<Reply>& reply, std::uint8_t code) {
  // Emptying the optional makes a reply go out once: an item answered on admission is passed over
  // when the destructor answers again.
  if (reply) {
    (void)reply->send(code);
    reply.reset();
  }
}

// Frames of the types that carry secrets (clipboard texts, pairing proof and secrets, secrets
// update) are wiped before they go; the frame type is the header's first byte.
void wipe(std::vector<std::uint8_t>& v) {
  if (v.empty() || !weftline_protocol::frame::carries_secrets(v[0])) return;
  sodium_memzero(v.data(), v.size());
}

}  // namespace

SendQueue::~SendQueue() {
  for (auto* q : {&control_, &pending_, &ready_}) {
    for (auto& item : *q) {
      answer(item.reply, kDropped);
      wipe(item.bytes);
    }
  }
}

void SendQueue::admit() {
  while (!pending_.empty()) {
    Queued& front = pending_.front();
    // A frame larger than the whole budget still goes when nothing is in flight, or it would block
    // the queue for good. With a budget of 100 and 60 in flight, a frame of 50 waits (110 > 100);
    // a frame counted as 0 passes.
    if (front.counted != 0 && in_flight_ != 0 && sat_add(in_flight_, front.counted) > limits_.budget) return;
    in_flight_ = sat_add(in_flight_, front.counted);
    answer(front.reply, kAdmitted);
    ready_.push_back(std::move(front));
    pending_.pop_front();
  }
}

void SendQueue::push_data(std::optional<Reply> reply, std::vector<std::uint8_t> frame, std::uint32_t stream,
                          std::vector<std::uint8_t> body) {
  const auto counted = static_cast<std::uint64_t>(frame.size() + body.size());
  pending_.push_back(Queued{std::move(reply), std::move(frame), counted, stream, std::move(body)});
  admit();
}

void SendQueue::push_control(std::vector<std::uint8_t> frame, std::uint32_t stream, bool ends_stream) {
  if (stream != 0 && ends_stream) {
    std::deque<Queued> keep;
    for (auto& item : pending_) {
      if (item.stream == stream && item.counted != 0) {
        answer(item.reply, kAdmitted);
        wipe(item.bytes);
      } else {
        keep.push_back(std::move(item));
      }
    }
    pending_.swap(keep);
    keep.clear();
    std::uint64_t removed = 0;
    for (auto& item : ready_) {
      if (item.stream == stream && item.counted != 0) {
        // Senders of ready items were answered on admission, so only the budget share is left to
        // give back.
        removed = sat_add(removed, item.counted);
        wipe(item.bytes);
      } else {
        keep.push_back(std::move(item));
      }
    }
    ready_.swap(keep);
    in_flight_ = sat_sub(in_flight_, removed);
    admit();
  }
  Queued item{std::nullopt, std::move(frame), 0, stream, {}};
  auto holds = [stream](const std::deque<Queued>& q) {
    return std::any_of(q.begin(), q.end(), [stream](const Queued& i) { return i.stream == stream; });
  };
  // A stream's control frame goes behind that stream's queued frames, so it can't overtake them.
  // `pending_` is asked first because its items leave after those in `ready_`.
  if (stream == 0) {
    control_.push_back(std::move(item));
  } else if (holds(pending_)) {
    pending_.push_back(std::move(item));
  } else if (holds(ready_)) {
    ready_.push_back(std::move(item));
  } else {
    control_.push_back(std::move(item));
  }
}

std::optional<Queued> SendQueue::next_to_seal() {
  std::deque<Queued>* from = nullptr;
  if (!control_.empty()) {
    from = &control_;
  } else if (unwritten().size() < limits_.high_water && !ready_.empty()) {
    from = &ready_;
  }
  std::optional<Queued> out;
  if (from != nullptr) {
    out.emplace(std::move(from->front()));
    from->pop_front();
  }
  return out;
}

std::expected<void, weftline_crypto::CryptoError> SendQueue::seal(weftline_crypto::noise::Transport& transport,
                                                                  Queued item) {
  if (write_pos_ == out_.size()) {
    out_.clear();
    write_pos_ = 0;
  } else if (write_pos_ > 65'535 && write_pos_ * 2 >= out_.size()) {
    // The tail moves only when the written part is at least half the buffer: with 200,000 bytes
    // and 120,000 written, 80,000 are moved. This keeps copying below the bytes already sent.
    const std::size_t tail = out_.size() - write_pos_;
    std::memmove(out_.data(), out_.data() + write_pos_, tail);
    out_.resize(tail);
    write_pos_ = 0;
  }
  const std::size_t before = out_.size();
  const std::span<const std::uint8_t> pieces[] = {item.bytes, item.body};
  out_.resize(before + weftline_crypto::noise::Transport::enveloped_size(item.bytes.size() + item.body.size()));
  auto r = transport.seal_stream_enveloped_to(pieces, std::span(out_).subspan(before));
  // Wiping has to wait until here, as `pieces` points into these bytes during the seal.
  wipe(item.bytes);
  weftline_protocol::chunk_pool::give(std::move(item.body));
  if (!r) {
    out_.resize(before);
    answer(item.reply, kDropped);
    return std::unexpected(r.error());
  }
  sealed_total_ += out_.size() - before;
  flush_needed_ = true;
  // The mark pairs the frame's end in the sealed byte count with its plaintext size. With marks at
  // 1,000 and 2,500, a written total of 1,800 releases only the first.
  if (item.counted != 0) marks_.emplace_back(sealed_total_, item.counted);
  return {};
}

void SendQueue::on_written(std::size_t n) {
  write_pos_ = std::min(out_.size(), write_pos_ + n);
  written_total_ = sat_add(written_total_, n);
  while (!marks_.empty() && marks_.front().first <= written_total_) {
    in_flight_ = sat_sub(in_flight_, marks_.front().second);
    marks_.pop_front();
  }
  admit();
}

}  // namespace weftline_core::session::sendq
