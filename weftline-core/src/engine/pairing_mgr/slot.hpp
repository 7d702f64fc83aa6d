// The relay pairing slot of one invitation: the task that keeps the slot registered at the
// relay and serves each joiner the relay connects to it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "weftline_async/oneshot.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_protocol/secret.hpp"
#include "weftline_relay_client/error.hpp"

namespace weftline_core::engine::pairing_mgr {

struct SlotInputs {
  std::string url;
  weftline_protocol::secret::SecretBytes token;
  Instant deadline{};
  std::shared_ptr<Inner> inner;
  std::shared_ptr<pairing::Inviter> inviter;
  HandleId handle{};
  std::array<std::uint8_t, 32> rendezvous{};
  weftline_async::OneshotSender<std::uint8_t> first_outcome;  // kNoClass for a registration
};

boost::asio::awaitable<void> relay_slot_loop(SlotInputs in);

// The pairing relay class of a relay client's failure.
std::uint8_t class_of(const weftline_relay_client::error::RelayClientError& error);

// The own machine information the pairing messages carry.
pairing::MachineConfig machine_config(const Inner& inner);

}  // namespace weftline_core::engine::pairing_mgr
