#include "quillmar_desktop/transfer_ui/pickers.hpp"

#include <memory>

#include "weftline_async/oneshot.hpp"

namespace quillmar_desktop::transfer_ui {

namespace {

// Opens one dialog through `open`, which hands the shell a copyable callback, and awaits its
// one answer; a callback the shell drops unanswered reads as cancelled.
template <class T, class Open>
boost::asio::awaitable<T> ask_shell(Open open) {
  auto [tx, rx] = weftline_async::make_oneshot<T>();
  auto slot = std::make_shared<weftline_async::OneshotSender<T>>(std::move(tx));
  open([slot](T chosen) { (void)slot->send(std::move(chosen)); });
  slot.reset();
  auto waiting = rx.recv();
  auto got = co_await std::move(waiting);
  if (!got) co_return T{};
  co_return std::move(*got);
}

}  // namespace

boost::asio::awaitable<std::vector<std::filesystem::path>> pick_files(const App& app) {
  auto shell = app.shell;
  if (!shell) co_return std::vector<std::filesystem::path>{};
  auto ask = ask_shell<std::vector<std::filesystem::path>>([&](auto done) { shell->pick_files(std::move(done)); });
  co_return co_await std::move(ask);
}

boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder(const App& app) {
  auto shell = app.shell;
  if (!shell) co_return std::nullopt;
  auto ask = ask_shell<std::optional<std::filesystem::path>>([&](auto done) { shell->pick_folder(std::move(done)); });
  co_return co_await std::move(ask);
}

}  // namespace quillmar_desktop::transfer_ui
