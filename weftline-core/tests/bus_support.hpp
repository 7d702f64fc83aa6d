// Reading what the event bus queued for one client, as real frames decoded back into events.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "weftline_core/engine/events.hpp"

namespace weftline_core::test {

// Every frame queued in the outbox, decoded back into events.
inline std::vector<weftline_protocol::ipc::IpcEvent> drain(weftline_core::ipc::Outbox& outbox) {
  namespace ipc = weftline_protocol::ipc;
  std::vector<ipc::IpcEvent> out;
  while (auto frame = outbox.try_pop()) {
    auto bytes = frame->bytes();
    EXPECT_GE(bytes.size(), ipc::kFramePrefix);
    auto message = ipc::IpcMessage::decode(bytes.subspan(ipc::kFramePrefix));
    EXPECT_TRUE(message.has_value());
    auto* ev = std::get_if<ipc::IpcMessage::Event>(&message->body);
    EXPECT_NE(ev, nullptr);
    auto decoded = ipc::IpcEvent::from_event(ev->kind, std::move(ev->payload));
    EXPECT_TRUE(decoded.has_value() && decoded->has_value());
    out.push_back(std::move(**decoded));
  }
  return out;
}

}  // namespace weftline_core::test
