// One invocation as its body sees it: the application handle, the name, the parsed argument
// object, and the readers that turn a missing or ill-typed argument into the machinery's text
// ("invalid args `key` for command `name`: why"). Bodies answer an `Answer`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillmar_desktop/app.hpp"
#include "quillmar_desktop/engine_bridge/model.hpp"
#include "weftline_protocol/secret.hpp"

namespace quillmar_desktop::commands {

using Json = engine_bridge::model::Json;

// A rejection: the command's own error object, or a text of the machinery.
struct Refusal {
  std::optional<Json> object;
  std::string text;
};
using Answer = std::expected<Json, Refusal>;

inline std::unexpected<Refusal> refuse(Json error_object) {
  return std::unexpected(Refusal{std::move(error_object), {}});
}

// The argument object as read from the invocation's JSON text.
struct ParsedArgs {
  nlohmann::json object = nlohmann::json::object();
  std::optional<std::string> unreadable;  // why the text is not a JSON object
  // Top-level keys under which (or as which) a key was given twice, with that key.
  std::map<std::string, std::string, std::less<>> repeated;
};

// Reads the argument text. With `secret`, every string the parser hands over is wiped once
// copied, and so is `text` itself, so the only copy left is the one in the object.
ParsedArgs parse_args(std::string& text, bool secret);

class Call {
 public:
  Call(App app, std::string_view name, ParsedArgs args) : app_(std::move(app)), name_(name), args_(std::move(args)) {}

  const App& app() const noexcept { return app_; }
  std::string_view name() const noexcept { return name_; }

  Refusal machinery(std::string_view key, std::string_view why) const;

  // A managed state, or the text naming it when it is not registered.
  template <class T>
  std::expected<std::shared_ptr<T>, Refusal> state(const std::shared_ptr<T>& s, std::string_view param) const {
    if (!s) return std::unexpected(missing_state(param));
    return s;
  }

  // A required argument read by `read` (JSON value → std::expected<T, text>).
  template <class Read>
  auto required(std::string_view key, Read read) const
      -> std::expected<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type, Refusal> {
    auto found = find(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(machinery(key, "missing required key"));
    auto value = read(**found);
    if (!value) return std::unexpected(machinery(key, value.error()));
    return std::move(*value);
  }

  // An argument that may be absent or null (none).
  template <class Read>
  auto optional(std::string_view key, Read read) const
      -> std::expected<std::optional<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type>, Refusal> {
    using T = typename std::invoke_result_t<Read, const nlohmann::json&>::value_type;
    auto found = find(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found || (*found)->is_null()) return std::optional<T>{};
    auto value = read(**found);
    if (!value) return std::unexpected(machinery(key, value.error()));
    return std::optional<T>(std::move(*value));
  }

  // A required text taken out of the argument object into a self-wiping holder; the copy in
  // the object is wiped.
  std::expected<weftline_protocol::secret::SecretString, Refusal> take_secret_text(std::string_view key);

 private:
  Refusal missing_state(std::string_view param) const;
  // The value under `key` (null pointer when absent), or the refusal of an unreadable object
  // or a repeated key.
  std::expected<const nlohmann::json*, Refusal> find(std::string_view key) const;

  App app_;
  std::string name_;
  ParsedArgs args_;
};

using SyncBody = Answer (*)(Call&);
using AsyncBody = boost::asio::awaitable<Answer> (*)(Call&);

// Hands the answer to the responder: the value or the error object as compact JSON (invalid
// UTF-8 replaced), or the text.
void deliver(Responder& responder, std::string_view command, Answer answer);

// Engine text goes to JSON as received; `dump` replaces invalid UTF-8 when it is written.
inline Json null_answer() { return Json(nullptr); }

}  // namespace quillmar_desktop::commands
