// The installation id: eight hexadecimal digits kept in the state directory's "install-id". It
// names the worker of the developer-fee session ("fee-{id}"), so the fee work of one installation
// can be told apart at the pool without naming the user.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace zlv::app::daemon {

inline constexpr std::string_view INSTALL_ID_FILE_NAME = "install-id";

// SipHash with `c` compression and `d` finalisation rounds over `bytes`, under a 128-bit key
// (two little-endian 64-bit halves, k0 first).
std::uint64_t siphash(int c, int d, const std::array<std::uint8_t, 16>& key,
                      std::span<const std::uint8_t> bytes);

// The id the file holds: its text with white space trimmed at both ends, when that is exactly
// eight hexadecimal digits (made lower case); the file is then left alone. Otherwise a new id,
// the low 32 bits of SipHash-1-3 of `unix_ns` (16 bytes, little-endian) under a fresh random key,
// is written to the file in place of what it held; a failed write is ignored.
std::string fix_installation_id(const std::filesystem::path& file, unsigned __int128 unix_ns);

}  // namespace zlv::app::daemon
