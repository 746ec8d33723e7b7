#include "app/daemon/install_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/text/utf8.hpp"
#include "core/control/text.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/random/random.hpp"

namespace zlv::app::daemon {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::uint64_t siphash(int c, int d, const std::array<std::uint8_t, 16>& key,
                      std::span<const std::uint8_t> bytes) {
    const std::uint64_t k0 = load_le(key.data(), 8);
    const std::uint64_t k1 = load_le(key.data() + 8, 8);
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    auto compress = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < c; ++i) s.round();
        s.v0 ^= m;
    };
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) compress(load_le(bytes.data() + i, 8));
    compress(load_le(bytes.data() + whole, bytes.size() - whole) |
             (std::uint64_t{bytes.size() & 0xff} << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string fix_installation_id(const std::filesystem::path& file, unsigned __int128 unix_ns) {
    if (auto text = platform::fs::read_file(file); text && is_valid_utf8(*text)) {
        std::string id(core::control::trim_white_space(*text));
        if (id.size() == 8 && std::ranges::all_of(id, is_hex_digit)) {
            std::ranges::transform(id, id.begin(), [](char ch) {
                return ch >= 'A' && ch <= 'F' ? static_cast<char>(ch - 'A' + 'a') : ch;
            });
            return id;
        }
    }
    std::array<std::uint8_t, 16> key{};
    // Without the random source the key stays zero: the id then depends on the time alone,
    // which still tells installations apart.
    (void)platform::random::fill(key);
    std::array<std::uint8_t, 16> time{};
    for (std::size_t i = 0; i < time.size(); ++i)
        time[i] = static_cast<std::uint8_t>(unix_ns >> (8 * i));
    const auto low = static_cast<std::uint32_t>(siphash(1, 3, key, time));
    std::string id = fmt::format("{:08x}", low);
    (void)platform::fs::write_file_atomic(file, id);  // the next start makes another one
    return id;
}

}  // namespace zlv::app::daemon
