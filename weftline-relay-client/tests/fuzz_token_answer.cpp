// libFuzzer target: a whole token service answer, read in pieces of at most 512 bytes (the
// first input byte varies the piece size), then both classifications.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "token_answer.hpp"

using namespace weftline_relay_client::token_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % Limits::kReadPiece;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  detail::AnswerReader reader;
  auto step = detail::AnswerReader::Step::more;
  while (step == detail::AnswerReader::Step::more && !rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    step = reader.feed(rest.first(n));
    rest = rest.subspan(n);
  }
  if (step == detail::AnswerReader::Step::more) step = reader.end();
  if (step == detail::AnswerReader::Step::unreachable) {
    (void)classify_registration(std::unexpected(ExchangeError::Unreachable));
    return 0;
  }
  auto response = reader.take();
  weftline_protocol::secret::SecretBytes copy(response.body.bytes());
  TokenApiResponse again;
  again.status = response.status;
  again.cbor_body = response.cbor_body;
  again.complete = response.complete;
  again.body = std::move(copy);
  (void)classify_registration(std::move(response));
  (void)classify_check(std::move(again));
  return 0;
}
