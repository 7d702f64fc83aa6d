// A stand-in engine behind the control channel's session seam: a real event bus, hello and
// status as the engine answers them, 0x8003 for anything unknown, and test methods that
// wait on the clock, fail with a given text, answer a given size or nesting, or publish.
// Tests add or replace handlers per method code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "weftline_async/clock.hpp"
#include "weftline_core/engine/events.hpp"
#include "weftline_core/ipc/session.hpp"
#include "weftline_protocol/fields.hpp"
#include "weftline_protocol/ipc/event.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace weftline_core::test_support {

namespace ipc = weftline_core::ipc;
namespace pipc = weftline_protocol::ipc;
using weftline_core::ipc::ApiError;
using weftline_protocol::cbor::Value;
using weftline_protocol::error::ErrorCode;

// Test method codes (unassigned on the real engine).
inline constexpr std::uint16_t kWaitMethod = 900;     // {1: milliseconds on the clock} -> {1: the same}
inline constexpr std::uint16_t kFailMethod = 901;     // {1: code, 2: text} -> that error
inline constexpr std::uint16_t kSizedMethod = 902;    // {1: n} -> a byte string of n bytes
inline constexpr std::uint16_t kNestedMethod = 903;   // {1: depth} -> arrays nested that deep
inline constexpr std::uint16_t kPublishMethod = 904;  // {1: active} publishes a condition event -> nothing

// Hello and status both report this same peer id of 32 characters, so tests can compare either
// answer with it.
inline const std::string kEnginePeer = std::string(32, 'e');

// Must be owned by a shared_ptr, because open() and opener() call shared_from_this(). Sessions own
// the engine, while the engine holds them only weakly, so no ownership cycle forms.
class ScriptedEngine : public std::enable_shared_from_this<ScriptedEngine> {
 public:
  class Session;
  using Handler = std::function<boost::asio::awaitable<ipc::DispatchOutcome>(Session&, pipc::MapEntries)>;

  // One client's view of the engine: the bus client carries its outbox, agreed minor and
  // subscription, while handlers and the call log are shared through the engine.
  class Session final : public ipc::ClientSession {
   public:
    Session(std::shared_ptr<ScriptedEngine> engine, engine::events::Client client)
        : engine_(std::move(engine)), client_(std::move(client)) {}
    const std::shared_ptr<weftline_core::ipc::Outbox>& outbox() const override { return client_.outbox; }
    boost::asio::awaitable<ipc::DispatchOutcome> dispatch(std::uint16_t method, pipc::MapEntries params) override {
      // This local reference keeps the engine alive in the coroutine frame while a handler is
      // suspended.
      auto engine = engine_;
      // Recorded before the lookup, so calls() also lists unknown methods and calls that later
      // fail.
      engine->record(method);
      // A copy taken under the lock and run without it: a handler may call back into the engine,
      // and on() may replace it meanwhile. The copy also keeps a lambda's captures alive until its
      // coroutine ends.
      Handler h = engine->handler(method);
      if (!h) {
        // No handler will take these parameters, so their values are wiped here before the
        // refusal.
        for (auto& e : params) e.value.wipe();
        co_return std::unexpected(ApiError(ErrorCode::IpcUnknownMethod));
      }
      co_return co_await h(*this, std::move(params));
    }
    engine::events::Client& client() { return client_; }
    ScriptedEngine& engine() { return *engine_; }

   private:
    std::shared_ptr<ScriptedEngine> engine_;
    engine::events::Client client_;
  };

  static std::shared_ptr<ScriptedEngine> create(std::shared_ptr<weftline_async::Clock> clock,
                                                std::uint64_t budget = weftline_core::ipc::kDefaultOutboxBudget) {
    // The constructor is private, which rules out make_shared.
    auto e = std::shared_ptr<ScriptedEngine>(new ScriptedEngine(std::move(clock), budget));
    e->install_defaults();
    return e;
  }

  ipc::SessionOpener opener() {
    // The opener captures a strong reference, so the engine lives as long as any copy of it does.
    return [self = shared_from_this()]() -> std::shared_ptr<ipc::ClientSession> { return self->open(); };
  }
  std::shared_ptr<Session> open() {
    auto s = std::make_shared<Session>(shared_from_this(), bus.open_client(budget_));
    std::lock_guard lock(mutex_);
    sessions_.push_back(s);
    return s;
  }

  // Replaces the handler for later dispatches only; a call already running keeps its own copy.
  void on(std::uint16_t method, Handler h) {
    std::lock_guard lock(mutex_);
    handlers_[method] = std::move(h);
  }
  Handler handler(std::uint16_t method) {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(method);
    // An empty Handler means unknown, which dispatch() tests for.
    return it == handlers_.end() ? Handler{} : it->second;
  }
  // Method codes in the order they were dispatched.
  std::vector<std::uint16_t> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Counts every session ever opened, including those already gone, since entries are never
  // removed.
  std::size_t sessions_opened() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }
  // Sessions are indexed from 0 in the order they were added. The result is null once the session
  // has been released, and an index past the end throws std::out_of_range.
  std::shared_ptr<Session> session(std::size_t i) {
    std::lock_guard lock(mutex_);
    return sessions_.at(i).lock();
  }

  static pipc::StatusResult status_at(pipc::IpcMinor minor) {
    pipc::StatusResult s;
    s.peer_id.text = kEnginePeer;
    s.display_name = "scripted";
    s.connected_peers = 2;
    s.active_transfers = 1;
    // At minor 0 both fields keep their defaults; from minor 1 the condition list is set
    // explicitly, though empty.
    if (minor >= 1) {
      s.fingerprint = "fp";
      s.conditions = std::vector<pipc::Condition>{};
    }
    return s;
  }

  engine::events::EventBus bus;
  std::shared_ptr<weftline_async::Clock> clock;

 private:
  ScriptedEngine(std::shared_ptr<weftline_async::Clock> c, std::uint64_t budget)
      : clock(std::move(c)), budget_(budget) {}

  void record(std::uint16_t method) {
    std::lock_guard lock(mutex_);
    calls_.push_back(method);
  }

  // Returns the first unsigned value under the key. A missing key or another type gives 0, so a
  // sized call without parameters answers an empty byte string and a wait lasts 0 ms.
  static std::uint64_t u64_of(pipc::MapEntries& params, std::uint64_t key) {
    for (auto& e : params)
      if (e.key == key && e.value.as_unsigned()) return *e.value.as_unsigned();
    return 0;
  }

  void install_defaults() {
    on(0, [](Session& s, pipc::MapEntries params) -> boost::asio::awaitable<ipc::DispatchOutcome> {
      weftline_protocol::fields::MapReader r(std::move(params));
      auto major = weftline_protocol::fields::take_u16(r, 1);
      auto minor = weftline_protocol::fields::take_u16(r, 2);
      // Missing or unusable numbers are refused before the version check, so a malformed hello
      // gets IpcInvalidParams rather than IpcVersion.
      if (!major || !minor) co_return std::unexpected(ApiError(ErrorCode::IpcInvalidParams, "parameters do not match the schema"));
      if (*major != 1) co_return std::unexpected(ApiError(ErrorCode::IpcVersion));
      // Must come before effective() is read below, so that the answer reports the minor just
      // agreed; later status calls read the same object.
      s.client().minor->agree(*minor);
      pipc::HelloResult h{1, s.client().minor->effective(), "0.8.6", pipc::PeerId{kEnginePeer}, "scripted", true};
      co_return std::optional<Value>(h.to_value());
    });
    on(1, [](Session& s, pipc::MapEntries) -> boost::asio::awaitable<ipc::DispatchOutcome> {
      // The same effective minor chooses which fields are filled and how they are encoded.
      co_return std::optional<Value>(status_at(s.client().minor->effective()).to_value_at(s.client().minor->effective()));
    });
    on(50, [](Session& s, pipc::MapEntries params) -> boost::asio::awaitable<ipc::DispatchOutcome> {
      std::uint32_t mask = 0;
      for (auto& e : params)
        if (e.key == 1 && e.value.as_array())
          for (auto& k : *e.value.as_array())
            if (k.as_unsigned() && *k.as_unsigned() < 32) mask |= 1u << *k.as_unsigned();
      // Replaces the whole mask, so an empty or missing list sets 0.
      s.client().subscription->set(mask);
      co_return std::optional<Value>{};
    });
    on(kWaitMethod, [](Session& s, pipc::MapEntries params) -> boost::asio::awaitable<ipc::DispatchOutcome> {
      const auto ms = u64_of(params, 1);
      auto c = s.engine().clock;
      // Under a virtual clock this stays suspended until the test advances the time.
      co_await c->sleep_for(std::chrono::milliseconds(ms));
      co_return std::optional<Value>(Value::map({{1, Value::uint(ms)}}));
    });
    on(kFailMethod, [](Session&, pipc::MapEntries params) -> boost::asio::awaitable<ipc::DispatchOutcome> {
      std::optional<std::string> text;
      for (auto& e : params)
        if (e.key == 2 && e.value.as_text()) text = *e.value.as_text();
      // The number is cast to a code unchecked. Without a text under key 2, the error is built
      // with none.
      co_return std::unexpected(ApiError(static_cast<ErrorCode>(u64_of(params, 1)), std::move(text)));
    });
    on(kSizedMethod, [](Session&, pipc::MapEntries params) -> boost::asio::awaitable<ipc::DispatchOutcome> {
      co_return std::optional<Value>(Value::bytes(std::vector<std::uint8_t>(u64_of(params, 1), 0x5a)));
    });
    on(kNestedMethod, [](Session&, pipc::MapEntries params) -> boost::asio::awaitable<ipc::DispatchOutcome> {
      Value v = Value::uint(7);
      // Each pass wraps the previous value once: depth 2 gives [[7]], and depth 0 the bare 7.
      for (std::uint64_t i = 0; i < u64_of(params, 1); ++i) v = Value::array({std::move(v)});
      co_return std::optional<Value>(std::move(v));
    });
    on(kPublishMethod, [](Session& s, pipc::MapEntries params) -> boost::asio::awaitable<ipc::DispatchOutcome> {
      const auto n = u64_of(params, 1);
      // Goes through the shared bus rather than to the calling session alone; any nonzero number
      // means active.
      s.engine().bus.publish(pipc::IpcEvent{pipc::events::ConditionChanged{pipc::Condition::StorageFailure, n != 0}});
      co_return std::optional<Value>{};
    });
  }

  // Guards the handlers, the call log and the session list. It is not recursive, so no method may
  // call another locking one while holding it.
  std::mutex mutex_;
  std::map<std::uint16_t, Handler> handlers_;
  std::vector<std::uint16_t> calls_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::uint64_t budget_;
};

}  // namespace weftline_core::test_support
