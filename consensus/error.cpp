#include "consensus/error.hpp"

#include "common/quote.hpp"

namespace zlv::consensus {

std::string_view consensus_error_name(ConsensusErrorKind kind) {
  switch (kind) {
    case ConsensusErrorKind::InvalidParam: return "InvalidParam";
    case ConsensusErrorKind::NonCanonical: return "NonCanonical";
    case ConsensusErrorKind::BadPattern: return "BadPattern";
    case ConsensusErrorKind::DimensionOverflow: return "DimensionOverflow";
    case ConsensusErrorKind::BadProof: return "BadProof";
    case ConsensusErrorKind::BadTarget: return "BadTarget";
    case ConsensusErrorKind::Unsupported: return "Unsupported";
    case ConsensusErrorKind::Io: return "Io";
    case ConsensusErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

namespace {

bool carries_text(ConsensusErrorKind kind) {
  return kind != ConsensusErrorKind::NonCanonical &&
         kind != ConsensusErrorKind::DimensionOverflow && kind != ConsensusErrorKind::Io;
}

std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string s(prefix);
  s += text;
  return s;
}

}  // namespace

std::string to_string(const ConsensusError& e) {
  switch (e.kind) {
    case ConsensusErrorKind::InvalidParam: return prefixed("invalid parameter: ", e.text);
    case ConsensusErrorKind::NonCanonical: return "non-canonical encoding";
    case ConsensusErrorKind::BadPattern: return prefixed("invalid pattern: ", e.text);
    case ConsensusErrorKind::DimensionOverflow: return "dimension overflow";
    case ConsensusErrorKind::BadProof: return prefixed("invalid proof: ", e.text);
    case ConsensusErrorKind::BadTarget: return prefixed("invalid target: ", e.text);
    case ConsensusErrorKind::Unsupported: return prefixed("unsupported: ", e.text);
    case ConsensusErrorKind::Io: return "I/O error";
    case ConsensusErrorKind::Internal: return prefixed("internal error: ", e.text);
  }
  return prefixed("internal error: ", e.text);
}

std::string consensus_error_debug(const ConsensusError& e) {
  std::string s(consensus_error_name(e.kind));
  if (carries_text(e.kind)) {
    s += '(';
    s += zlv::debug_quote(e.text);
    s += ')';
  }
  return s;
}

}  // namespace zlv::consensus
