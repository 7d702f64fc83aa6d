#include "weftline_core/db/names.hpp"

#include "db/try.hpp"
#include "detail/text_util.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::db::names {

namespace {

// A control character: below U+0020, U+007F, or U+0080 to U+009F (C2 80 to C2 9F). `ch` is one
// whole, valid UTF-8 sequence.
bool is_control(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0 < 0x20 || b0 == 0x7f;
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

}  // namespace

Name Name::new_truncated(std::string_view text, std::size_t max_bytes) {
  // A name is UTF-8 text: bytes that are not become U+FFFD first, so that nothing ill-formed is
  // ever stored (the stored name would otherwise fail to read back) and no valid character is
  // taken as part of a broken sequence.
  const std::string valid = detail::lossy_utf8(text);
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto ch = std::string_view(valid).substr(i, detail::utf8_sequence_length(valid, i));
    if (!is_control(ch)) kept.append(ch);
    i += ch.size();
  }
  std::string normal = weftline_protocol::text::nfc(kept);
  if (normal.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(normal[cut]) & 0xC0) == 0x80) --cut;
    normal.resize(cut);
  }
  return Name(std::move(normal));
}

db::StateResult<bool> set_alias(db::StateDb& db, std::string_view peer_id, const std::optional<std::string>& alias) {
  WL_SQL_LET(st, db.connection().prepare_cached("UPDATE peers SET alias = ?1 WHERE peer_id = ?2"));
  if (alias) {
    WL_SQL(st->bind(1, std::string_view(*alias)));
  } else {
    WL_SQL(st->bind_null(1));
  }
  WL_SQL(st->bind(2, peer_id));
  WL_SQL_LET(changed, st->execute());
  return changed > 0;
}

}  // namespace weftline_core::db::names
