#include "weftline_core/engine/relay_gate.hpp"

#include <gtest/gtest.h>

namespace weftline_core::engine::relay_gate {
namespace {

TEST(RelayGate, OriginOf) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"wss://Relay.Example.COM", "wss://relay.example.com"},
      {"wss://relay.example.com:443/path?q#f", "wss://relay.example.com"},
      {"wss://relay.example.com:0080", "wss://relay.example.com:80"},
      {"wss://relay.example.com:65535", "wss://relay.example.com:65535"},
      {"wss://[2001:DB8::1]:8443/x", "wss://[2001:db8::1]:8443"},
      {"wss://[::1]junk", "wss://[::1]"},
      {"wss://host?x", "wss://host"},
      // No origin.
      {"WSS://relay.example.com", std::nullopt},
      {"ws://relay.example.com", std::nullopt},
      {"wss://", std::nullopt},
      {"wss:///path", std::nullopt},
      {"wss://user@host", std::nullopt},
      {"wss://ho%41st", std::nullopt},
      {"wss://ho\\st", std::nullopt},
      {"wss://ho st", std::nullopt},
      {"wss://ho\tst", std::nullopt},
      {"wss://h\x7fst", std::nullopt},
      {"wss://hös", std::nullopt},
      {"wss://host:0", std::nullopt},
      {"wss://host:", std::nullopt},
      {"wss://host:65536", std::nullopt},
      {"wss://host:99999999999999999999", std::nullopt},
      {"wss://host:+80", std::nullopt},
      {"wss://[::1", std::nullopt},
      {"wss://[]:80", std::nullopt},
      {"wss://:80", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(RelayGate, RecordKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://Relay.Example.com", "wss://relay.example.com"},
      {"wss://relay.example.com/", "wss://relay.example.com"},
      {"wss://relay.example.com:443", "wss://relay.example.com"},
      {"wss://relay.example.com:8443/", "wss://relay.example.com:8443"},
      // Their own key.
      {"wss://relay.example.com//", "wss://relay.example.com//"},
      {"wss://relay.example.com/path", "wss://relay.example.com/path"},
      {"wss://relay.example.com?x=1", "wss://relay.example.com?x=1"},
      {"wss://relay.example.com#f", "wss://relay.example.com#f"},
      {"wss://user@relay.example.com", "wss://user@relay.example.com"},
      {"https://relay.example.com", "https://relay.example.com"},
      {"WSS://relay.example.com", "WSS://relay.example.com"},
      {"", ""},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(record_key(url), key) << url;
}

}  // namespace
}  // namespace weftline_core::engine::relay_gate
