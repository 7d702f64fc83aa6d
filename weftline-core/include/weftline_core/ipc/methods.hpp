// The methods of the local control channel: wire code, name and the lowest IPC minor at
// which the engine accepts each. One table, shared by the client and the engine API.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace weftline_core::ipc::methods {

struct MethodInfo {
  std::uint16_t code;
  std::string_view name;
  std::uint16_t min_minor;  // the engine answers 0x8003 below it
};

inline constexpr std::array<MethodInfo, 33> kMethods = {{
    {0, "hello", 0},
    {1, "status", 0},
    {2, "display_name.set", 0},
    {3, "settings.get", 1},
    {4, "settings.set", 1},
    {10, "peer.list", 0},
    {11, "peer.get", 0},
    {12, "peer.revoke", 0},
    {13, "peer.set_policy", 0},
    {14, "peer.rename", 0},
    {20, "pair.invite", 0},
    {21, "pair.join", 0},
    {22, "pair.confirm", 0},
    {23, "pair.cancel", 0},
    {24, "pair.list", 1},
    {30, "transfer.send", 0},
    {31, "transfer.list", 0},
    {32, "transfer.accept", 0},
    {33, "transfer.cancel", 0},
    {34, "transfer.pause", 0},
    {35, "transfer.resume", 0},
    {36, "transfer.get", 0},
    {37, "transfer.export", 1},
    {40, "clip.send", 0},
    {41, "clip.get", 0},
    {42, "clip.send_current", 5},
    {50, "events.subscribe", 0},
    {51, "events.unsubscribe", 0},
    {60, "engine.stop", 0},
    {70, "relay.list", 0},
    {71, "relay.add", 0},
    {72, "relay.remove", 0},
    {73, "relay.provision", 2},
}};

// The method with this wire code; none for an unassigned code.
constexpr std::optional<MethodInfo> by_code(std::uint16_t code) noexcept {
  for (const auto& m : kMethods)
    if (m.code == code) return m;
  return std::nullopt;
}

}  // namespace weftline_core::ipc::methods
