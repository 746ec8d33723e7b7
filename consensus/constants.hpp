// Sizes shared by the consensus rules.
#pragma once

#include <cstddef>

namespace zlv::consensus {

// Byte length of one Merkle leaf: the matrices are committed in BLAKE3-chunk-sized pieces, so a
// tree's root is the plain keyed BLAKE3 hash of the padded matrix bytes.
inline constexpr std::size_t CHUNK_LEN = 1024;

}  // namespace zlv::consensus
