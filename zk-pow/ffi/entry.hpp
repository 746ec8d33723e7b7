// The export's answer before it is written out, and the message writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zlv::zkpow {

struct Answer {
  std::uint32_t status = 0;
  std::string message;
};

// The whole call: argument checks, decoding, certificate version, the pipeline, and the fault
// guard that turns an internal fault into status 2 "panic: ...". Never throws.
Answer verify_plain_proof_answer(const std::uint8_t* header, const std::uint8_t* proof,
                                 std::size_t proof_len, std::uint32_t cert_version,
                                 std::uint32_t share_bits) noexcept;

// At most 127 bytes of `text`, cut back to a UTF-8 character boundary, then a NUL; nothing for
// a null buffer.
void write_message(char* buffer, std::string_view text) noexcept;

}  // namespace zlv::zkpow
