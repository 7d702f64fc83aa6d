/*
 * Takes a command from its argument text to its reply. A SAX builder turns the text into a JSON
 * object and notes repeated keys, which an ordinary parse would silently merge. Problems found
 * while parsing are stored in ParsedArgs and become refusals when Call looks up a key, so the
 * message can name both key and command. For secret arguments the source text and the parser's
 * string buffer are wiped along the way. At the end, deliver passes the answer or refusal to the
 * responder.
 */
#include "commands/call.hpp"

#include <fmt/format.h>

#include <vector>

#include "quillmar_desktop/json_reading.hpp"

namespace quillmar_desktop::commands {

namespace {

using weftline_protocol::secret::wipe;

// Builds the argument object from the parser's events, noting every key given twice in the
// same object (the last value wins in the object, but the key is refused when read).
class ArgsBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ArgsBuilder(ParsedArgs& out, bool secret) : out_(out), secret_(secret) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override {
    const bool ok = put(v);
    // Must follow put, which copies v into the tree; wiping first would store the wiped text.
    if (secret_) wipe(v);  // the parser's own buffer
    return ok;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool key(string_t& k) override {
    nlohmann::json& object = *stack_.back();
    // With only the root open, this key is an argument name. Deeper duplicates are filed under it:
    // {"patch":{"a":1,"a":2}} records "a" under "patch".
    if (stack_.size() == 1) top_key_ = k;
    // Has to run before object[k] below, which creates the key. try_emplace keeps the first
    // duplicate found for each argument.
    if (object.contains(k)) out_.repeated.try_emplace(top_key_, k);
    slot_ = &object[k];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    out_.unreadable = e.what();
    return false;
  }

  nlohmann::json root;

 private:
  template <class V>
  bool put(V&& v) {
    place(nlohmann::json(std::forward<V>(v)));
    return true;
  }
  // Stores a value as the root, as an array's next item or in the slot of the last key, and
  // returns its final address, which open pushes so that later events fill the container in place.
  nlohmann::json* place(nlohmann::json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool open(nlohmann::json&& container) {
    // The stored pointers stay valid because only the innermost container grows; its parents do
    // not change until it is closed.
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  ParsedArgs& out_;
  bool secret_;
  std::vector<nlohmann::json*> stack_;
  nlohmann::json* slot_ = nullptr;
  std::string top_key_;
};

}  // namespace

ParsedArgs parse_args(std::string& text, bool secret) {
  ParsedArgs out;
  ArgsBuilder builder(out, secret);
  bool ok = false;
  // Catches everything so that the wipe below also runs when parsing throws.
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (secret) wipe(text);
  if (!ok || !builder.root.is_object()) {
    if (!out.unreadable) out.unreadable = "the arguments are not a JSON object";
    // Repeats noted before the failure are dropped, leaving unreadable as the one reason to
    // report.
    out.repeated.clear();
    return out;
  }
  out.object = std::move(builder.root);
  return out;
}

Refusal Call::machinery(std::string_view key, std::string_view why) const {
  return Refusal{std::nullopt, fmt::format("invalid args `{}` for command `{}`: {}", key, name_, why)};
}

Refusal Call::missing_state(std::string_view param) const {
  return Refusal{std::nullopt, fmt::format("state `{}` is not managed for command `{}`", param, name_)};
}

// Has three outcomes: a refusal, a null pointer for an absent key, or a pointer into args_. An
// explicit JSON null is present and gives a non-null pointer.
std::expected<const nlohmann::json*, Refusal> Call::find(std::string_view key) const {
  if (args_.unreadable) return std::unexpected(machinery(key, *args_.unreadable));
  if (const auto r = args_.repeated.find(key); r != args_.repeated.end())
    return std::unexpected(machinery(key, fmt::format("duplicate field `{}`", r->second)));
  const auto it = args_.object.find(key);
  if (it == args_.object.end()) return nullptr;
  return &*it;
}

std::expected<weftline_protocol::secret::SecretString, Refusal> Call::take_secret_text(std::string_view key) {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(machinery(key, "missing required key"));
  // Looked up again because find gives only const access and the text must be moved out. The key
  // is known to exist by now. Take each secret once, as its text is gone from the arguments
  // afterwards.
  auto& value = *args_.object.find(key);
  if (!value.is_string())
    return std::unexpected(
        machinery(key, fmt::format("invalid type: {}, expected a string", json_reading::describe(value))));
  auto& text = value.get_ref<std::string&>();
  weftline_protocol::secret::SecretString out(std::move(text));  // wipes what the move leaves
  wipe(text);
  return out;
}

// Calls the responder exactly once on each path. If dump yields nothing, for an answer or for an
// error object, control falls through to the last line, so the page still gets a rejection.
void deliver(Responder& responder, std::string_view command, Answer answer) {
  if (!answer) {
    if (!answer.error().object) {
      responder.reject_text(std::move(answer.error().text));
      return;
    }
    if (auto text = engine_bridge::model::dump(*answer.error().object)) {
      responder.reject_object(std::move(*text));
      return;
    }
  } else if (auto text = engine_bridge::model::dump(*answer)) {
    responder.resolve(std::move(*text));
    return;
  }
  responder.reject_text(fmt::format("the answer of command `{}` could not be serialized", command));
}

}  // namespace quillmar_desktop::commands
