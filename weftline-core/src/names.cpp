#include "weftline_core/names.hpp"

#include "db/try.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::names {

namespace {

// Length of the UTF-8 sequence that begins with `lead`; 1 for a byte that begins none, so
// that invalid input still advances (normalisation replaces it afterwards).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_control(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0 < 0x20 || b0 == 0x7f;
  // U+0080 to U+009F are C2 80 to C2 9F.
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

}  // namespace

Name Name::new_truncated(std::string_view text, std::size_t max_bytes) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const auto ch = text.substr(i, n);
    if (!is_control(ch)) kept.append(ch);
    i += n;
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

}  // namespace weftline_core::names
