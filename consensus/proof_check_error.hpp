// The one-byte reason of a failed CPU proof check. It lives apart from the check itself because
// the row reader of the seed expansion reports two of its kinds.
#pragma once

#include <cstdint>
#include <string_view>

namespace zlv::consensus {

enum class ProofCheckError : std::uint8_t {
  UnsupportedCertVersion = 0,
  Dimension = 1,
  Rank = 2,
  ConfigMismatch = 3,
  LeafCount = 4,
  MerkleProof = 5,
  IndexOutOfRange = 6,
  PatternMismatch = 7,
  LeafCoverage = 8,
  StripRange = 9,
  Noise = 10,
  InvalidTarget = 11,
  TargetNotMet = 12,
};

// The variant name, which is also its debug form: "LeafCoverage".
constexpr std::string_view proof_check_error_name(ProofCheckError e) {
  switch (e) {
    case ProofCheckError::UnsupportedCertVersion: return "UnsupportedCertVersion";
    case ProofCheckError::Dimension: return "Dimension";
    case ProofCheckError::Rank: return "Rank";
    case ProofCheckError::ConfigMismatch: return "ConfigMismatch";
    case ProofCheckError::LeafCount: return "LeafCount";
    case ProofCheckError::MerkleProof: return "MerkleProof";
    case ProofCheckError::IndexOutOfRange: return "IndexOutOfRange";
    case ProofCheckError::PatternMismatch: return "PatternMismatch";
    case ProofCheckError::LeafCoverage: return "LeafCoverage";
    case ProofCheckError::StripRange: return "StripRange";
    case ProofCheckError::Noise: return "Noise";
    case ProofCheckError::InvalidTarget: return "InvalidTarget";
    case ProofCheckError::TargetNotMet: return "TargetNotMet";
  }
  return "Unknown";
}

}  // namespace zlv::consensus
