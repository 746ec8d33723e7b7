// The verifier's whole check of one decoded proof, stage by stage in a fixed order; the first
// failing stage's text is the answer.
#pragma once

#include <cstdint>

#include "zk-pow/api/proof.hpp"
#include "zk-pow/circuit/params.hpp"
#include "zk-pow/error.hpp"

namespace zlv::zkpow {

// `use_share_bits` selects `share_bits` over the header's bits as the difficulty base.
Result<void> verify_plain_proof(const IncompleteHeader& header, const PlainProof& proof,
                                bool use_share_bits, std::uint32_t share_bits, bool is_v3);

}  // namespace zlv::zkpow
