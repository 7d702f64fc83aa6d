// Unicode NFC of a UTF-8 text (invalid sequences become U+FFFD).
// INTERIM until weftline_protocol::text::nfc exists; then callers switch to it and this goes.
#pragma once

#include <string>
#include <string_view>

namespace weftline_core::text_interim {
std::string nfc(std::string_view text);
}
