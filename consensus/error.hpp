// The one error type of the consensus rules. Every text is a constant chosen at the failure
// site, so an error is two words and comparing or copying it never allocates.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "consensus/constants.hpp"

namespace zlv::consensus {

// Discriminants are fixed: other components store and compare them.
enum class ConsensusErrorKind : std::uint8_t {
  InvalidParam = 0,       // text
  NonCanonical = 1,       // no text
  BadPattern = 2,         // text
  DimensionOverflow = 3,  // no text; also a buffer sized from the dimensions that cannot be had
  BadProof = 4,           // text
  BadTarget = 5,          // text
  Unsupported = 6,        // text
  Io = 7,                 // no text
  Internal = 8,           // text
};

struct ConsensusError {
  ConsensusErrorKind kind = ConsensusErrorKind::Internal;
  // Points at a string literal; empty for the kinds that carry no text.
  std::string_view text;

  static constexpr ConsensusError invalid_param(std::string_view t) {
    return {ConsensusErrorKind::InvalidParam, t};
  }
  static constexpr ConsensusError non_canonical() { return {ConsensusErrorKind::NonCanonical, {}}; }
  static constexpr ConsensusError bad_pattern(std::string_view t) {
    return {ConsensusErrorKind::BadPattern, t};
  }
  static constexpr ConsensusError dimension_overflow() {
    return {ConsensusErrorKind::DimensionOverflow, {}};
  }
  static constexpr ConsensusError bad_proof(std::string_view t) {
    return {ConsensusErrorKind::BadProof, t};
  }
  static constexpr ConsensusError bad_target(std::string_view t) {
    return {ConsensusErrorKind::BadTarget, t};
  }
  static constexpr ConsensusError unsupported(std::string_view t) {
    return {ConsensusErrorKind::Unsupported, t};
  }
  static constexpr ConsensusError io() { return {ConsensusErrorKind::Io, {}}; }
  static constexpr ConsensusError internal(std::string_view t) {
    return {ConsensusErrorKind::Internal, t};
  }

  friend constexpr bool operator==(const ConsensusError&, const ConsensusError&) = default;
};

template <class T>
using ConsensusResult = std::expected<T, ConsensusError>;

// The variant name: "InvalidParam", "DimensionOverflow", ...
std::string_view consensus_error_name(ConsensusErrorKind kind);
// Display form, the user's message: "invalid parameter: k", "dimension overflow", ...
std::string to_string(const ConsensusError& e);
// Debug form: InvalidParam("k"), DimensionOverflow.
std::string consensus_error_debug(const ConsensusError& e);

}  // namespace zlv::consensus
