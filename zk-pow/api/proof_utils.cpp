#include "zk-pow/api/proof_utils.hpp"

namespace zlv::zkpow {

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string ensure_eq_text(std::string_view what, std::string_view left, std::string_view right) {
  std::string out = "ensure_eq failed: ";
  out += what;
  out += " || left = ";
  out += left;
  out += ", right = ";
  out += right;
  return out;
}

std::string ensure_eq_text(std::string_view what, std::uint64_t left, std::uint64_t right) {
  return ensure_eq_text(what, std::to_string(left), std::to_string(right));
}

std::string condition_text(std::string_view condition, std::uint64_t left, std::uint64_t right) {
  std::string out = "Condition failed: `";
  out += condition;
  out += "` (" + std::to_string(left) + " vs " + std::to_string(right) + ")";
  return out;
}

Result<std::uint32_t> cert_version_from_ffi(std::uint32_t value) {
  if (value >= 1 && value <= 3) return value;
  return fail("unknown certificate version: " + std::to_string(value));
}

Result<void> check_cert_version_gate(std::uint32_t cert_version, const PlainProof& proof) {
  if (auto known = cert_version_from_ffi(cert_version); !known)
    return std::unexpected(known.error());
  const std::uint32_t required = proof.moe ? 2 : 1;
  if (cert_version < required)
    return fail("proof requires certificate version >= " + std::to_string(required) +
                ", but the block requires version " + std::to_string(cert_version) +
                " (MoE proofs are only valid at or after the V2 crossover)");
  return {};
}

}  // namespace zlv::zkpow
