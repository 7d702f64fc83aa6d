// The one error of every transfer operation: local failures (the database, the file system,
// the random source) and refusals of local requests. A peer's refusals are answers, not errors.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "weftline_core/error/state_error.hpp"
#include "weftline_core/transfer/model.hpp"

namespace weftline_core::transfer {

using error::IoError;
using error::SqliteError;
using error::StateError;

// Pairs a kind with at most one detail, held in a variant. The constructor is private, so errors
// are made through the static factories, which choose the matching pair. Callers branch on the
// kind or probe an accessor, which gives null, or an empty text, when the detail is of another
// type.
class TransferError {
 public:
  // The detail alone cannot tell all kinds apart: NotFound, PeerNotTrusted and Rng carry none,
  // while NotAllowed and SourceUnusable both carry a text.
  enum class Kind : std::uint8_t {
    State = 0,
    Io = 1,
    Database = 2,
    InjectedCrash = 3,
    NotFound = 4,
    PeerNotTrusted = 5,
    NotAllowed = 6,
    SourceUnusable = 7,
    Rng = 8,
  };

  static TransferError state(StateError e);
  static TransferError io(IoError e) { return TransferError(Kind::Io, std::move(e)); }
  static TransferError io_other(std::string text) { return io(IoError::other(std::move(text))); }
  static TransferError database(SqliteError e) { return TransferError(Kind::Database, std::move(e)); }
  static TransferError injected_crash(model::CrashPoint p) { return TransferError(Kind::InjectedCrash, p); }
  static TransferError not_found() { return TransferError(Kind::NotFound); }
  static TransferError peer_not_trusted() { return TransferError(Kind::PeerNotTrusted); }
  // The fixed texts are constants of the raising code.
  static TransferError not_allowed(std::string_view fixed) { return TransferError(Kind::NotAllowed, fixed); }
  // Only the view is stored, so the text must outlive the error and its copies; a string literal
  // does.
  static TransferError source_unusable(std::string_view fixed) { return TransferError(Kind::SourceUnusable, fixed); }
  static TransferError rng() { return TransferError(Kind::Rng); }

  Kind kind() const noexcept { return kind_; }
  // Points into this error, so it must not be used after the error is destroyed or assigned to.
  const IoError* io_error() const noexcept { return std::get_if<IoError>(&detail_); }
  const SqliteError* sqlite_error() const noexcept { return std::get_if<SqliteError>(&detail_); }
  const StateError* state_error() const noexcept { return std::get_if<StateError>(&detail_); }
  const model::CrashPoint* crash_point() const noexcept { return std::get_if<model::CrashPoint>(&detail_); }
  std::string_view fixed_text() const noexcept {
    const auto* t = std::get_if<std::string_view>(&detail_);
    return t ? *t : std::string_view{};
  }

  std::string message() const;

 private:
  using Detail = std::variant<std::monostate, StateError, IoError, SqliteError, model::CrashPoint, std::string_view>;
  // The default detail is the monostate. Nothing here checks that kind and detail match.
  explicit TransferError(Kind k, Detail d = {}) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  // Lookups go by type, so each alternative must stay a distinct type.
  Detail detail_;
};

template <typename T>
using TResult = std::expected<T, TransferError>;

// SQLite integers are signed 64-bit, so an unsigned value of 2^63 or more has no place in a
// column.
inline constexpr std::string_view kValueTooLarge = "value does not fit SQLite INTEGER";

}  // namespace weftline_core::transfer
