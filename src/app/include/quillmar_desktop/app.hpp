// What the application's commands, its set-up and its window events share: the shell as a
// port (so everything above it runs without GTK), one invocation of a page command, and the
// managed states that set-up registers before the page can invoke anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "weftline_async/clock.hpp"

namespace quillmar_desktop {

namespace engine_bridge {
class EngineBridge;
}
namespace transfer_ui {
class Staging;
}
class TrayState;
class SendFlow;
class UpdateNotice;
class Notifier;

// What the application needs of the desktop shell. The GTK shell implements it; tests use a
// recording fake. Every operation may be called from any thread: the shell carries out window
// and dialog work on its main thread, in the order the requests were made.
class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Hands one event with its JSON payload to the main window's page. False when the shell
  // refused it (no window, too many unanswered pushes of a droppable event).
  virtual bool emit(std::string_view event, std::string payload_json) = 0;

  // Un-minimise, show and focus the main window; each step's failure is ignored.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Whether the main window is shown and has the focus, as last reported on the main thread;
  // never waits for it.
  virtual bool main_window_focused() const = 0;

  // The application's ordinary exit request (the same path as closing the last window).
  virtual void request_exit() = 0;

  // The native open-file dialog (several files) and choose-folder dialog. `done` runs once,
  // on any thread: the chosen paths in the dialog's order (empty when cancelled), or the
  // folder (none when cancelled).
  virtual void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // The application's data directory: $XDG_DATA_HOME/<bundle id> when absolute, else
  // $HOME/.local/share/<bundle id>, else none.
  virtual std::optional<std::filesystem::path> data_dir() const = 0;
};

// The one answer of one invocation. The first answer counts; later ones are dropped.
class Responder {
 public:
  virtual ~Responder() = default;
  // A JSON value ("null" for commands that answer nothing).
  virtual void resolve(std::string json_value) = 0;
  // A command's own refusal: a JSON error object with the key "error".
  virtual void reject_object(std::string json_error_object) = 0;
  // A failure of the command machinery: a plain text naming the command (and the key).
  virtual void reject_text(std::string text) = 0;
};

// One page command as the shell hands it on, after its name passed the access list.
struct Invocation {
  std::string name;
  std::string args_json;  // the argument object, as JSON text
  std::shared_ptr<Responder> responder;
};

// The application handle commands reach everything through. A null managed state is one
// that is not registered; commands that take it reject with a text naming it.
struct App {
  std::shared_ptr<ShellPort> shell;
  boost::asio::any_io_executor executor;  // the asynchronous run time
  boost::asio::any_io_executor blocking;  // its blocking pool
  std::shared_ptr<weftline_async::Clock> clock;

  std::shared_ptr<engine_bridge::EngineBridge> bridge;
  std::shared_ptr<SendFlow> send;
  std::shared_ptr<TrayState> tray;
  std::shared_ptr<UpdateNotice> notice;
  std::shared_ptr<transfer_ui::Staging> staging;
  std::shared_ptr<Notifier> notifier;
};

}  // namespace quillmar_desktop
