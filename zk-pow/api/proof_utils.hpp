// Small helpers shared by the checks: the wording of comparison failures, decimal byte lists,
// and the certificate-version rules of the export.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zk-pow/api/proof.hpp"
#include "zk-pow/error.hpp"

namespace zlv::zkpow {

// "[1, 2, 3]": each byte in decimal.
std::string byte_list(std::span<const std::uint8_t> bytes);

// "ensure_eq failed: {what} || left = {left}, right = {right}"
std::string ensure_eq_text(std::string_view what, std::string_view left, std::string_view right);
std::string ensure_eq_text(std::string_view what, std::uint64_t left, std::uint64_t right);

// "Condition failed: `{condition}` ({left} vs {right})"
std::string condition_text(std::string_view condition, std::uint64_t left, std::uint64_t right);

// 1, 2 and 3 are the known versions; anything else: "unknown certificate version: {}".
Result<std::uint32_t> cert_version_from_ffi(std::uint32_t value);

// A proof with a mixture-of-experts part needs version 2 or later.
Result<void> check_cert_version_gate(std::uint32_t cert_version, const PlainProof& proof);

}  // namespace zlv::zkpow
