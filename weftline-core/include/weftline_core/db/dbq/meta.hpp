// The engine's single values in `meta`: its display name and its own discovery secret.
#pragma once

#include <optional>
#include <string>

#include "weftline_core/db/state_db.hpp"
#include "weftline_core/db/names.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::db::dbq {

using DiscoverySecret = weftline_protocol::secret::Secret<32>;

// The stored display name, or none.
db::StateResult<std::optional<std::string>> display_name(db::StateDb& db);
db::StateResult<void> store_display_name(db::StateDb& db, const db::names::Name& name);
// The stored name, or the default after storing it. A stored name is returned unchanged.
db::StateResult<std::string> load_or_store_display_name(db::StateDb& db, const db::names::Name& default_name);
// The device's discovery secret, made and stored the first time.
db::StateResult<DiscoverySecret> own_discovery_secret(db::StateDb& db);

}  // namespace weftline_core::db::dbq
