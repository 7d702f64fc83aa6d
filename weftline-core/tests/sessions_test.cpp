/*
 * Drives the registry of peer links through dial marks and sessions going up and down, then reads
 * back the link state, the up flag, the connected count and the change signals. The first test
 * runs a table of steps on one shared registry, so each row starts from what the rows above left
 * and their order matters. The second test checks what the connected count includes.
 */
#include "weftline_core/engine/sessions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace weftline_core::engine::sessions {
namespace {

const std::string A(32, 'a');

// One registry walked through the transitions: after each step, the state of peer A, whether
// it is up, the connected count and how many change signals the step raised.
TEST(Sessions, Transitions) {
  Sessions s;
  struct Step {
    const char* what;
    std::function<void()> act;
    LinkState state;
    bool up;
    std::uint64_t connected;
    std::uint64_t signals;
  };
  // Emptied before each step, so rows that do not call set_connecting skip the check on its
  // answer.
  std::optional<bool> ret;  // what set_connecting answered
  // A direct session outranks a relayed one: with 7 and 8 up the state is Direct, and it turns to
  // Relay once 7 is down. The dial mark outlasts sessions, so losing 9 while dialing returns to
  // Connecting, not Offline.
  const Step steps[] = {
      {"never seen", [] {}, LinkState::Offline, false, 0, 0},
      {"stop dialing an unknown peer", [&] { ret = s.set_connecting(A, false); }, LinkState::Offline, false, 0, 0},
      {"dial", [&] { ret = s.set_connecting(A, true); }, LinkState::Connecting, false, 0, 1},
      {"dial again", [&] { ret = s.set_connecting(A, true); }, LinkState::Connecting, false, 0, 0},
      {"direct up while dialing", [&] { s.up(A, 7, false); }, LinkState::Direct, true, 1, 1},
      {"relayed up", [&] { s.up(A, 8, true); }, LinkState::Direct, true, 1, 1},
      {"relayed up again", [&] { s.up(A, 8, true); }, LinkState::Direct, true, 1, 1},
      {"direct down", [&] { s.down(A, 7); }, LinkState::Relay, true, 1, 1},
      {"stop dialing while up", [&] { ret = s.set_connecting(A, false); }, LinkState::Relay, true, 1, 1},
      {"unknown session down", [&] { s.down(A, 99); }, LinkState::Relay, true, 1, 1},
      {"relayed down", [&] { s.down(A, 8); }, LinkState::Offline, false, 0, 1},
      {"unknown peer down", [&] { s.down(std::string(32, 'z'), 1); }, LinkState::Offline, false, 0, 1},
      {"dial", [&] { ret = s.set_connecting(A, true); }, LinkState::Connecting, false, 0, 1},
      {"relayed up", [&] { s.up(A, 9, true); }, LinkState::Relay, true, 1, 1},
      {"relayed down while dialing", [&] { s.down(A, 9); }, LinkState::Connecting, false, 0, 1},
      {"stop dialing", [&] { ret = s.set_connecting(A, false); }, LinkState::Offline, false, 0, 1},
  };
  for (const auto& step : steps) {
    // The counter is cumulative, so a step is judged by the difference.
    const auto before = s.change_count();
    ret.reset();
    step.act();
    EXPECT_EQ(s.state(A), step.state) << step.what;
    EXPECT_EQ(s.is_up(A), step.up) << step.what;
    EXPECT_EQ(s.connected_count(), step.connected) << step.what;
    EXPECT_EQ(s.change_count() - before, step.signals) << step.what;
    // set_connecting answers exactly whether it signalled.
    if (ret) {
      EXPECT_EQ(*ret, step.signals == 1) << step.what;
    }
  }
}

TEST(Sessions, ConnectedCountsPeersNotSessionsOrDialing) {
  Sessions s;
  s.up(A, 1, false);
  s.up(A, 2, true);
  s.set_connecting(std::string(32, 'b'), true);
  s.up(std::string(32, 'c'), 3, true);
  // A counts once for its two sessions, the dialed peer not at all and the third peer once.
  EXPECT_EQ(s.connected_count(), 2u);
}

}  // namespace
}  // namespace weftline_core::engine::sessions
