#include "weftline_log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

namespace weftline_log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::ranges::all_of(t, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// Upper-case level name, padded to five columns, as the `%*` flag of the pattern.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto n = names[std::min<std::size_t>(static_cast<std::size_t>(msg.level), 6)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

using ConsoleSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;

// One stream's sink and logger; both are made once and live as long as the process.
struct Stream {
  std::shared_ptr<ConsoleSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

Stream make_stream(std::shared_ptr<ConsoleSink> sink) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("quillmar", sink);
  logger->set_level(spdlog::level::trace);
  return Stream{std::move(sink), std::move(logger)};
}

struct Global {
  std::shared_mutex mutex;
  Filter filter = Filter::info();
  Stream out;
  Stream err;
  std::atomic<Stream*> current{nullptr};  // the stream records go to
  std::vector<CaptureSink*> captures;
  std::atomic<bool> any_capture{false};
};

Global& global() {
  static Global* g = [] {
    auto* p = new Global;  // never destroyed: logging may happen during static destruction
    p->out = make_stream(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic));
    p->err = make_stream(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never));
    p->current.store(&p->out);
    return p;
  }();
  return *g;
}

Stream& current() { return *global().current.load(std::memory_order_acquire); }

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::ranges::any_of(v, [](unsigned char c) { return c <= ' ' || c == '"' || c == '=' || c == 0x7f; });
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c < 0x20 || c == 0x7f) {
      out.append(fmt::format("\\x{:02x}", c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "OFF";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(part);
        if (!lvl) return std::nullopt;
        f.default_level_ = *lvl;
      } else {
        auto target = trim(part.substr(0, eq));
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        std::erase_if(f.targets_, [&](const auto& t) { return t.first == target; });
        f.targets_.emplace_back(std::string(target), *lvl);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  std::ranges::stable_sort(f.targets_, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

Filter Filter::info() {
  Filter f;
  f.default_level_ = Level::info;
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return info();
  auto parsed = parse(value);
  return parsed ? *parsed : info();
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : targets_) {
    if (target.starts_with(prefix)) return level;
  }
  return default_level_;
}

void init_from_env(Output output) {
  set_filter(Filter::from_env_value(std::getenv("QUILLMAR_LOG")));
  auto& g = global();
  g.current.store(output == Output::Stderr ? &g.err : &g.out, std::memory_order_release);
  const char* no_colour = std::getenv("NO_COLOR");
  const bool colour = no_colour == nullptr || *no_colour == '\0';
  set_colour(output == Output::Stderr ? colour && ::isatty(STDERR_FILENO) == 1 : colour);
}

void set_filter(Filter filter) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  g.filter = std::move(filter);
}

void set_colour(bool on) {
  current().sink->set_color_mode(on ? spdlog::color_mode::always : spdlog::color_mode::never);
}

bool enabled(Level level, std::string_view target) {
  auto& g = global();
  std::shared_lock lock(g.mutex);
  return g.filter.enabled(level, target);
}

std::string render(Level level, std::string_view target, std::string_view message, Fields fields) {
  std::string line;
  line.reserve(target.size() + message.size() + 16 + fields.size() * 24);
  line.append(level_name(level));
  line.push_back(' ');
  line.append(target);
  line.append(": ");
  line.append(message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    append_value(line, f.value);
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& g = global();
  // The body after the level: "target: message key=value ..."
  std::string body = render(level, target, message, fields);
  std::string_view without_level = std::string_view(body).substr(level_name(level).size() + 1);
  current().logger->log(to_spd(level), "{}", without_level);
  if (g.any_capture.load(std::memory_order_acquire)) {
    Record r{level, std::string(target), std::string(message), {}, body};
    for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
    std::shared_lock lock(g.mutex);
    for (auto* c : g.captures) c->push(r);
  }
}

std::optional<std::string> Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

struct CaptureSink::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

CaptureSink::CaptureSink() : state_(new State) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  g.captures.push_back(this);
  g.any_capture.store(true, std::memory_order_release);
}

CaptureSink::~CaptureSink() {
  {
    auto& g = global();
    std::unique_lock lock(g.mutex);
    std::erase(g.captures, this);
    g.any_capture.store(!g.captures.empty(), std::memory_order_release);
  }
  delete state_;
}

void CaptureSink::push(const Record& r) {
  std::lock_guard lock(state_->mutex);
  state_->records.push_back(r);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<Record> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Record> out;
  for (const auto& r : state_->records) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace weftline_log
