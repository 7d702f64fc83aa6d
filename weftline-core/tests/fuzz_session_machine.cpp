// Any bytes from a peer, cut into frames, fed into a session machine of each mode (first byte:
// mode and side): no crash, and nothing is sent once the machine has closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "weftline_core/session/machine.hpp"

namespace {

using namespace weftline_core::session::machine;

void check_nothing_after_close(const Outputs& out, bool& closed) {
  for (const auto& o : out) {
    if (closed) std::abort();  // no output at all after Closed
    if (std::holds_alternative<Closed>(o)) closed = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MachineConfig cfg;
  cfg.name = "fuzz";
  cfg.descriptor = "fuzz";
  cfg.pairing = (data[0] & 1) != 0;
  cfg.responder = (data[0] & 2) != 0;
  Now now{1'700'000'000'000, Instant{} + std::chrono::seconds(10)};
  cfg.opened_at = now.mono;
  auto [m, opening] = Machine::create(cfg, now);
  weftline_protocol::frame::FrameDecoder decoder(m.frame_limit());
  decoder.push(std::span(data + 1, size - 1));
  bool closed = false;
  for (int step = 0; step < 4096; ++step) {
    decoder.set_max_payload(m.frame_limit());
    now.mono += std::chrono::milliseconds(data[step % size]);
    auto f = decoder.next_frame();
    if (!f) {
      check_nothing_after_close(m.on_frame_error(f.error()), closed);
      break;
    }
    if (!*f) break;
    check_nothing_after_close(m.on_frame(now, std::move(**f)), closed);
    check_nothing_after_close(m.poll(now), closed);
    if (closed && (m.state() != State::Closed || m.next_deadline())) std::abort();
  }
  (void)m.send(now, 0, 0, weftline_protocol::message::KeepAliveAnswer{1});
  return 0;
}
