/*
 * Maps a command name from an invocation to its body, runs that body and sees that its answer
 * reaches the responder. `invoke_handler` looks the name up in a table built at compile time,
 * parses the arguments into a `Call`, then either runs a sync body before returning or spawns
 * `run_task` on the application's executor. Both paths turn a `std::exception` from the body into
 * a refusal text and end in `deliver`. On the task path the responder travels inside an
 * `AnswerOnce`, which must be moved into the task before it starts.
 */
#include "quillmar_desktop/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

#include "commands/bodies.hpp"
#include "weftline_async/task.hpp"

namespace quillmar_desktop::commands {

namespace {

struct Command {
  std::string_view name;
  SyncBody sync = nullptr;  // exactly one of the two
  AsyncBody async = nullptr;
  bool secret_args = false;  // the arguments carry a secret: wipe every copy the parser makes
};

constexpr Command sync(std::string_view name, SyncBody body) { return {name, body, nullptr, false}; }
constexpr Command task(std::string_view name, AsyncBody body, bool secret_args = false) {
  return {name, nullptr, body, secret_args};
}

namespace b = bodies;

// Sorted by name length, so a name's candidates are one run of the table.
constexpr auto kCommands = [] {
  // The count has to match the rows: too many do not compile, and too few leave empty names that
  // sort to the front and break the `static_assert` on the shortest length.
  std::array<Command, 52> table{
      sync("app_version", b::app_version),
      sync("engine_snapshot", b::engine_snapshot),
      sync("engine_retry", b::engine_retry),
      sync("app_quit", b::app_quit),
      sync("clipboard_activity", b::clipboard_activity),
      sync("tray_status", b::tray_status),
      sync("default_target_get", b::default_target_get),
      sync("send_choose_discard", b::send_choose_discard),
      sync("update_install_get", b::update_install_get),
      task("engine_start_here", b::engine_start_here),
      task("device_reset_preview", b::device_reset_preview),
      task("device_reset", b::device_reset),
      task("pair_invite", b::pair_invite),
      task("pair_join", b::pair_join, true),
      task("pair_confirm", b::pair_confirm),
      task("pair_cancel", b::pair_cancel),
      task("pair_copy_link", b::pair_copy_link),
      task("peer_set_policy", b::peer_set_policy),
      task("peer_rename", b::peer_rename),
      task("peer_revoke", b::peer_revoke),
      task("set_display_name", b::set_display_name),
      task("relay_add", b::relay_add, true),
      task("relay_remove", b::relay_remove),
      task("relay_provision", b::relay_provision),
      task("settings_choose_incoming_dir", b::settings_choose_incoming_dir),
      task("clipboard_get", b::clipboard_get),
      task("settings_set", b::settings_set),
      task("transfer_list", b::transfer_list),
      task("transfer_accept", b::transfer_accept),
      task("transfer_cancel", b::transfer_cancel),
      task("transfer_pause", b::transfer_pause),
      task("transfer_resume", b::transfer_resume),
      task("transfer_choose_files", b::transfer_choose_files),
      task("transfer_choose_folder", b::transfer_choose_folder),
      task("transfer_default_destination", b::transfer_default_destination),
      task("transfer_reveal", b::transfer_reveal),
      task("default_target_set", b::default_target_set),
      task("send_cancel", b::send_cancel),
      task("send_choose_pick", b::send_choose_pick),
      task("send_dropped_start", b::send_dropped_start),
      task("autostart_get", b::autostart_get),
      task("autostart_set", b::autostart_set),
      task("update_notice_get", b::update_notice_get),
      task("update_notice_set_enabled", b::update_notice_set_enabled),
      task("update_notice_check_now", b::update_notice_check_now),
      task("update_notice_open_help_page", b::update_notice_open_help_page),
      task("update_notice_open_terms_page", b::update_notice_open_terms_page),
      task("update_notice_open_privacy_page", b::update_notice_open_privacy_page),
      task("update_notice_open_download_page", b::update_notice_open_download_page),
      task("update_notice_dismiss", b::update_notice_dismiss),
      task("update_notice_offer_shown", b::update_notice_offer_shown),
      task("update_install_apply", b::update_install_apply),
  };
  // The order among names of equal length is not fixed, so the lookup compares every name in a run
  // instead of searching by text.
  std::ranges::sort(table, {}, [](const Command& c) { return c.name.size(); });
  return table;
}();

// Both bounds are checked against the sorted table below, so adding a shorter or longer name stops
// the build until they are adjusted: `app_quit` gives 8, `update_notice_open_download_page` gives
// 32.
constexpr std::size_t kShortest = 8;
constexpr std::size_t kLongest = 32;
static_assert(kCommands.front().name.size() == kShortest && kCommands.back().name.size() == kLongest);

// The result points into the static table, so it stays valid for the whole run and a task may keep
// a reference to it. Null means no such command.
const Command* find_command(std::string_view name) noexcept {
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  // A name of 9 characters, for instance, narrows the 52 rows to `pair_join` and `relay_add`,
  // leaving two comparisons at most.
  const auto by_length =
      std::ranges::equal_range(kCommands, name.size(), {}, [](const Command& c) { return c.name.size(); });
  for (const auto& c : by_length) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Answers once: the task's answer, or (if the task ends without one, say because the run
// time stopped under it or never started it) a text saying the command did not finish. It is
// a parameter of the task, so even a task destroyed before its first step answers.
class AnswerOnce {
 public:
  AnswerOnce(std::shared_ptr<Responder> responder, std::string_view command)
      : responder_(std::move(responder)), command_(command) {}
  // Moving empties the source's `responder_`, so its destructor stays silent and only the last
  // holder can answer.
  AnswerOnce(AnswerOnce&& other) noexcept = default;
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() {
    if (responder_) responder_->reject_text(fmt::format("command `{}` did not finish", command_));
  }
  void give(Answer answer) {
    // The responder is moved out before delivering, so the destructor finds it empty and does not
    // answer a second time.
    if (auto r = std::move(responder_)) deliver(*r, command_, std::move(answer));
  }

 private:
  std::shared_ptr<Responder> responder_;
  // A view, not a copy: it must refer to text that outlives the task, as the names in the command
  // table do.
  std::string_view command_;
};

Answer run_guarded(const Command& command, Call& call) {
  try {
    return command.sync(call);
  } catch (const std::exception& e) {
    return std::unexpected(Refusal{std::nullopt, fmt::format("command `{}` failed: {}", command.name, e.what())});
  }
}

// App, invocation and answer are taken by value so that they live in the coroutine's own frame
// after `invoke_handler` has returned. An exception that escapes, say from parsing, ends the task,
// and the destructor of `answer` then sends the refusal.
boost::asio::awaitable<void> run_task(const Command& command, App app, Invocation invocation, AnswerOnce answer) {
  auto args = parse_args(invocation.args_json, command.secret_args);
  Call call(std::move(app), command.name, std::move(args));
  Answer result = std::unexpected(Refusal{});
  try {
    // The body holds `call` by reference; awaiting it here keeps `call` alive until the body has
    // ended.
    auto body = command.async(call);
    result = co_await std::move(body);
  } catch (const std::exception& e) {
    result = std::unexpected(Refusal{std::nullopt, fmt::format("command `{}` failed: {}", command.name, e.what())});
  }
  answer.give(std::move(result));
}

}  // namespace

bool known_command(std::string_view name) noexcept { return find_command(name) != nullptr; }

// Names come in table order, by length, and the views stay valid because they refer to the static
// table.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

// False means only that the name is unknown, and then the responder is left untouched. True says
// nothing of success: a failure of the body goes through the responder.
bool invoke_handler(const App& app, Invocation invocation) {
  const Command* command = find_command(invocation.name);
  if (!command) return false;
  if (command->sync) {
    auto args = parse_args(invocation.args_json, command->secret_args);
    Call call(app, command->name, std::move(args));
    deliver(*invocation.responder, command->name, run_guarded(*command, call));
    return true;
  }
  // The handle is dropped: the task runs on by itself and answers when it is done.
  AnswerOnce answer(std::move(invocation.responder), command->name);
  (void)weftline_async::spawn(app.executor, run_task(*command, app, std::move(invocation), std::move(answer)));
  return true;
}

}  // namespace quillmar_desktop::commands
