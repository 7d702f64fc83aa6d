#include "weftline_core/transfer/error.hpp"

#include <fmt/format.h>

namespace weftline_core::transfer {

TransferError TransferError::state(StateError e) {
  // The database and I/O failures of the state layer keep their own kinds, so a client sees
  // the same code whichever layer met them.
  if (const auto* s = e.sqlite_error()) return database(*s);
  if (const auto* i = e.io_error()) return io(*i);
  return TransferError(Kind::State, std::move(e));
}

std::string TransferError::message() const {
  switch (kind_) {
    case Kind::State: return std::get<StateError>(detail_).message();
    case Kind::Io: return fmt::format("I/O error: {}", std::get<IoError>(detail_).message());
    case Kind::Database: return fmt::format("database error: {}", std::get<SqliteError>(detail_).text);
    case Kind::InjectedCrash: return fmt::format("injected crash at {}", model::text(std::get<model::CrashPoint>(detail_)));
    case Kind::NotFound: return "transfer not found";
    case Kind::PeerNotTrusted: return "peer not found or not trusted";
    case Kind::NotAllowed: return fmt::format("operation not allowed in state {}", fixed_text());
    case Kind::SourceUnusable: return fmt::format("source file is unusable: {}", fixed_text());
    case Kind::Rng: return "random number generator failure";
  }
  return {};
}

}  // namespace weftline_core::transfer
