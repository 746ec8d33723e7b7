#include "pool/wallet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "address_vectors.hpp"
#include "fixtures.hpp"

namespace zlv::pool {
namespace {

using namespace testing;

// Splits at the last "1" and runs the checksum core over the lower-cased text.
std::optional<std::uint32_t> residue(std::string_view text) {
    std::string s;
    for (char c : text) s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto sep = s.rfind('1');
    if (sep == std::string::npos) return std::nullopt;
    std::vector<std::uint8_t> values = bech32_hrp_expand(std::string_view(s).substr(0, sep));
    for (char c : std::string_view(s).substr(sep + 1)) {
        int v = bech32_char_value(c);
        if (v < 0) return std::nullopt;
        values.push_back(static_cast<std::uint8_t>(v));
    }
    return bech32_polymod(values);
}

TEST(Bech32Core, PublishedBech32mVectorsVerify) {
    // The valid bech32m strings of BIP-350.
    for (std::string_view v : {
             "A1LQFN3A",
             "a1lqfn3a",
             "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11s"
             "g7hg6",
             "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
             "11lllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllll"
             "udsr8",
             "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
             "?1v759aa",
         }) {
        EXPECT_EQ(residue(v), BECH32M_CONST) << v;
    }
}

TEST(Bech32Core, SegwitVectorsSeparateTheTwoConstants) {
    struct Case {
        std::string_view address;
        std::uint32_t constant;
    };
    for (const Case& c : {
             Case{"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", 1},
             Case{"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7", 1},
             Case{"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y",
                  BECH32M_CONST},
             Case{"BC1SW50QGDZ25J", BECH32M_CONST},
             Case{"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", BECH32M_CONST},
             Case{"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c", BECH32M_CONST},
             Case{"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0", BECH32M_CONST},
         }) {
        EXPECT_EQ(residue(c.address), c.constant) << c.address;
    }
    // A checksum computed over the upper-case form of the prefix does not verify.
    EXPECT_NE(residue("M1VUXWEZ"), BECH32M_CONST);
}

TEST(Bech32Core, RegroupsTheTaprootExampleProgram) {
    std::string_view data =
        "p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0";  // version p = 1
    std::vector<std::uint8_t> groups;
    for (char c : data.substr(1, data.size() - 7))
        groups.push_back(static_cast<std::uint8_t>(bech32_char_value(c)));
    auto program = bech32_regroup_to_bytes(groups);
    ASSERT_TRUE(program);
    const std::uint8_t want[32] = {0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62,
                                   0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce,
                                   0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
    EXPECT_EQ(*program, std::vector<std::uint8_t>(std::begin(want), std::end(want)));
}

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return u;
}

TEST(WalletAddress, Table) {
    std::string one_upper(WALLET);
    one_upper[10] = static_cast<char>(one_upper[10] - 'a' + 'A');
    ASSERT_TRUE(one_upper[10] >= 'A' && one_upper[10] <= 'Z');
    std::string with_o(WALLET_CHECKSUM_ONLY);
    with_o[5] = 'o';  // also too short for anything but a checksum
    std::string wrong_char(WALLET);
    wrong_char[20] = wrong_char[20] == 'q' ? 'p' : 'q';
    std::string multibyte =
        std::string(WALLET.substr(0, 30)) + "\xc3\xa9" + std::string(WALLET.substr(32));
    std::string mixed_91 = "Z" + std::string(90, 'q');

    struct Case {
        std::string text;
        std::optional<WalletError> error;
    };
    const Case cases[] = {
        {std::string(WALLET), std::nullopt},
        {std::string(WALLET_ZERO), std::nullopt},
        {upper(WALLET), std::nullopt},
        {"", WalletError::Empty},
        {mixed_91, WalletError::TooLong},
        {std::string(90, 'q'), WalletError::Hrp},
        {one_upper, WalletError::MixedCase},
        {"zlv1", WalletError::Checksum},
        {"zlvqqqq", WalletError::Hrp},
        {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0", WalletError::Hrp},
        {"zl1qqqqqq", WalletError::Hrp},
        {std::string(WALLET_BECH32), WalletError::Checksum},
        {wrong_char, WalletError::Checksum},
        {with_o, WalletError::InvalidCharacter},
        {"zlv1b", WalletError::InvalidCharacter},
        {multibyte, WalletError::InvalidCharacter},
        {"zlv1qqq", WalletError::Checksum},
        {std::string(WALLET_CHECKSUM_ONLY), WalletError::Checksum},
        {std::string(WALLET_V0), WalletError::WitnessVersion},
        {std::string(WALLET_20_BYTES), WalletError::ProgramLength},
        {std::string(WALLET_33_BYTES), WalletError::ProgramLength},
        {std::string(WALLET_PAD_BITS), WalletError::InvalidCharacter},
    };
    for (const Case& c : cases) {
        auto r = decode_wallet_address(c.text);
        if (!c.error) {
            ASSERT_TRUE(r) << c.text << ": " << wallet_error_text(r.error());
            std::string lower = c.text;
            for (char& ch : lower)
                ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
            EXPECT_EQ(*r, lower);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), *c.error) << c.text << " gave " << wallet_error_name(r.error());
        }
    }
    EXPECT_EQ(WALLET.size(), 63u);
}

// The rows the page's check reads too: the codec's answer for each, and the page's verdict must
// agree with it (the page accepts exactly what the codec accepts, with the same value).
TEST(WalletAddress, SharedVectors) {
    for (const auto& row : address_vectors("wallet", "codec")) {
        auto r = decode_wallet_address(row.input);
        EXPECT_EQ(row.page.ok, row.other.ok) << row.label;
        if (row.other.ok) {
            ASSERT_TRUE(r) << row.label << ": " << wallet_error_name(r.error());
            EXPECT_EQ(*r, row.other.detail) << row.label;
            EXPECT_EQ(row.page.detail, row.other.detail) << row.label;
        } else {
            ASSERT_FALSE(r) << row.label;
            EXPECT_EQ(wallet_error_name(r.error()), row.other.detail) << row.label;
        }
    }
}

TEST(WalletAddress, DisplayTexts) {
    EXPECT_EQ(wallet_error_text(WalletError::Hrp), "wallet address must use the zlv HRP");
    EXPECT_EQ(wallet_error_text(WalletError::TooLong),
              "wallet address exceeds the bech32 length limit");
}

}  // namespace
}  // namespace zlv::pool
