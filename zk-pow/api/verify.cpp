#include "zk-pow/api/verify.hpp"

#include "zk-pow/circuit/preprocessing.hpp"

namespace zlv::zkpow {

Result<void> verify_plain_proof(const IncompleteHeader& header, const PlainProof& proof,
                                bool use_share_bits, std::uint32_t share_bits, bool is_v3) {
  // Inputs and commitments: dimensions, leaf counts, tile shape, MoE structure, and every root
  // recomputed from the opened data.
  auto inputs = build_verifier_inputs(proof, header, is_v3);
  if (!inputs) return std::unexpected(inputs.error());
  return {};
}

}  // namespace zlv::zkpow
