#include "weftline_core/pairing/exchange.hpp"

#include <boost/asio/this_coro.hpp>

#include "weftline_async/task.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::pairing::exchange {

namespace asio = boost::asio;
namespace msg = weftline_protocol::message;
using Cause = EndCause::Kind;

namespace {

constexpr std::uint32_t kViolation = static_cast<std::uint32_t>(ErrorCode::ProtocolViolation);

// The user's decision, awaited on a task of its own beside the course; aborted with it.
struct Decision {
  weftline_async::Notify ready;
  std::optional<bool> value;
};

asio::awaitable<void> ask(SasHook hook, SasDetails details, std::shared_ptr<Decision> out) {
  auto answer = hook(std::move(details));
  out->value = co_await std::move(answer);
  out->ready.notify_one();
}

struct AbortOnExit {
  weftline_async::TaskHandle<void> task;
  ~AbortOnExit() {
    if (task.valid()) task.abort();
  }
};

Instant add(Instant t, std::chrono::milliseconds d) {
  if (t > Instant::max() - d) return t;
  return t + d;
}

}  // namespace

asio::awaitable<PairingError> fail(Link& link, Step step) {
  switch (step.kind) {
    case Step::Kind::TimedOut:
      co_await link.abort(static_cast<std::uint32_t>(ErrorCode::Timeout));
      co_return PairingError::timed_out();
    case Step::Kind::Ended: {
      co_await link.close();
      const auto c = step.cause;
      if (c.kind == Cause::PeerFatal || c.kind == Cause::Refused) co_return PairingError::peer_ended(c.code);
      if (c.kind == Cause::Local) {
        if (c.code == static_cast<std::uint32_t>(ErrorCode::Timeout)) co_return PairingError::timed_out();
        co_return PairingError::aborted(
            weftline_protocol::error::from_code(c.code).value_or(ErrorCode::ProtocolViolation));
      }
      co_return PairingError::timed_out();
    }
    case Step::Kind::Eof:
    case Step::Kind::Broken: co_await link.close(); co_return PairingError::interrupted();
    case Step::Kind::Established:
    case Step::Kind::Message: break;
  }
  co_await link.close();
  co_return PairingError::aborted(ErrorCode::ProtocolViolation);
}

asio::awaitable<std::expected<OwnSecrets, db::StateError>> own_secrets(const SqlitePairingStore& store,
                                                                       std::optional<std::string> own_name,
                                                                       bool joining) {
  auto mine = co_await store.secrets_to_share();
  if (!mine) co_return std::unexpected(std::move(mine.error()));
  msg::PairingSecrets secrets;
  secrets.discovery_secret = std::move(mine->discovery_secret);
  if (joining) co_return OwnSecrets{Message(std::move(secrets)), std::nullopt};
  auto key = Secret<32>::random();
  if (!key) co_return std::unexpected(db::StateError::random_failure());
  secrets.second_secret = key->clone();
  if (mine->shared_relay) {
    secrets.relay.emplace(SuppliedRelay{std::move(mine->shared_relay->url), std::move(mine->shared_relay->token)});
  }
  secrets.text = std::move(own_name);
  co_return OwnSecrets{Message(std::move(secrets)), std::move(*key)};
}

asio::awaitable<std::expected<PeerSecrets, PairingError>> run(Link& link, Course course, const SasHook& hook,
                                                              const SqlitePairingStore& store,
                                                              const ExchangeLimits& limits) {
  using R = std::expected<PeerSecrets, PairingError>;
  const Instant deadline = add(course.t, limits.decision);
  SasDetails details{std::move(course.sas), std::nullopt, course.peer_key};
  if (course.peer_name) details.remote_name = weftline_protocol::text::nfc(*course.peer_name);
  auto decision = std::make_shared<Decision>();
  auto ex = co_await asio::this_coro::executor;
  AbortOnExit asking{weftline_async::spawn(ex, ask(hook, std::move(details), decision))};

  enum class D : std::uint8_t { Pending, Accepted, Rejected };
  D local = D::Pending;
  D peer = D::Pending;
  bool own_sent = false;
  std::optional<Secret<32>> kept;

  for (;;) {
    // After a decision: once both accepted, this side's secrets go out at once.
    if (local == D::Accepted && peer == D::Accepted && !own_sent) {
      auto mine = co_await own_secrets(store, course.own_name, course.joining);
      if (!mine) {
        co_await link.abort(static_cast<std::uint32_t>(ErrorCode::StorageFailure));
        co_return R(std::unexpected(PairingError(std::move(mine.error()))));
      }
      kept = std::move(mine->rendezvous_key);
      const auto sent = co_await link.send(std::move(mine->message));
      if (sent != session::machine::kSent) {
        co_await link.close();
        co_return R(std::unexpected(PairingError::interrupted()));
      }
      own_sent = true;
    }

    std::optional<Step> step;
    if (local == D::Pending) {
      step = co_await link.next_event(deadline, &decision->ready);
      if (!step) {
        const bool accept = decision->value.value_or(false);
        local = accept ? D::Accepted : D::Rejected;
        const auto sent = co_await link.send(Message(msg::SasDecision{accept}));
        if (sent != session::machine::kSent) {
          co_await link.close();
          co_return R(std::unexpected(PairingError::interrupted()));
        }
        if (!accept) {
          co_await link.close();
          co_return R(std::unexpected(PairingError::sas_rejected_locally()));
        }
        continue;
      }
    } else if (peer != D::Accepted) {
      step = co_await link.next_event(deadline);
    } else {
      step = co_await link.next_event(std::nullopt);
    }

    if (step->kind != Step::Kind::Message) {
      auto error = co_await fail(link, std::move(*step));
      co_return R(std::unexpected(std::move(error)));
    }
    auto& m = *step->message;
    if (const auto* d = m.get<msg::SasDecision>()) {
      if (peer != D::Pending) {
        co_await link.abort(kViolation);
        co_return R(std::unexpected(PairingError::aborted(ErrorCode::ProtocolViolation)));
      }
      peer = d->confirmed ? D::Accepted : D::Rejected;
      if (peer == D::Rejected) {
        co_await link.abort(static_cast<std::uint32_t>(ErrorCode::SasRejected));
        co_return R(std::unexpected(PairingError::sas_rejected_by_peer()));
      }
      continue;
    }
    auto* secrets = m.get<msg::PairingSecrets>();
    const bool fits = secrets && own_sent &&
                      (course.joining ? secrets->second_secret.has_value()
                                      : (!secrets->second_secret && !secrets->relay && !secrets->text && kept));
    if (!fits) {
      co_await link.abort(kViolation);
      co_return R(std::unexpected(PairingError::aborted(ErrorCode::ProtocolViolation)));
    }
    if (course.joining) {
      co_return R(PeerSecrets{std::move(secrets->discovery_secret), std::move(*secrets->second_secret),
                              std::move(secrets->relay), std::move(secrets->text)});
    }
    co_return R(PeerSecrets{std::move(secrets->discovery_secret), std::move(*kept), std::nullopt, std::nullopt});
  }
}

}  // namespace weftline_core::pairing::exchange
