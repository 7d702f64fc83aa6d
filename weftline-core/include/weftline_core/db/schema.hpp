// The file format of state.db: schema version 3 and the migrations that bring versions 1
// and 2 to it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace weftline_core::db::schema {

inline constexpr std::int64_t current_version = 3;

// The whole schema of a new database, run as one batch inside one transaction.
extern const std::string_view schema_v3;

struct Migration {
  std::int64_t target;
  std::string_view statements;  // one batch
};

// Applied in this order to databases whose user_version is below the target.
extern const std::array<Migration, 2> migrations;

// The settings batch run on every read-write connection.
extern const std::string_view connection_pragmas;

}  // namespace weftline_core::db::schema
