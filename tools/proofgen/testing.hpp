// Mined fixtures for tests, each shape and cert version mined once per process: mining is the
// slow part of most proof tests.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tools/proofgen/proofgen.hpp"

namespace zlv::proofgen::testing {

// A shape that cannot be mined throws, so the test that asked fails with the message.
inline const ProofFixture& fixture(std::string_view shape, std::uint32_t cert_version = 1) {
  static std::map<std::pair<std::string, std::uint32_t>, ProofFixture> cache;
  auto key = std::make_pair(std::string(shape), cert_version);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto fx = mine_fixture(shape, cert_version);
    if (!fx) throw std::runtime_error(fx.error());
    it = cache.emplace(std::move(key), std::move(*fx)).first;
  }
  return it->second;
}

}  // namespace zlv::proofgen::testing
