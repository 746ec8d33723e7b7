#include "pool/endpoint.hpp"

#include <gtest/gtest.h>

#include "address_vectors.hpp"
#include "fixtures.hpp"
#include "pool/text.hpp"

namespace zlv::pool {
namespace {

using EK = EndpointError::Kind;

struct UrlCase {
    std::string address;
    std::optional<PoolEndpoint> ok;
    EK kind = EK::Empty;
    std::string text = {};
};

TEST(ParsePoolUrl, Table) {
    const std::string host253(253, 'a');
    const UrlCase cases[] = {
        {"pool.example.com:3333", PoolEndpoint{"pool.example.com", 3333, SchemeKind::Bare}},
        {"stratum+tcp://pool.example.com:3333",
         PoolEndpoint{"pool.example.com", 3333, SchemeKind::StratumTcp}},
        {"stratum://10.0.0.1:1", PoolEndpoint{"10.0.0.1", 1, SchemeKind::Stratum}},
        {"stratum+ssl://pool.example.com:443",
         PoolEndpoint{"pool.example.com", 443, SchemeKind::StratumSsl}},
        {"[::1]:3333", PoolEndpoint{"::1", 3333, SchemeKind::Bare}},
        {"[fe80::1%eth0]:3333", PoolEndpoint{"fe80::1%eth0", 3333, SchemeKind::Bare}},
        {"host:+3333", PoolEndpoint{"host", 3333, SchemeKind::Bare}},
        {"host:65535", PoolEndpoint{"host", 65535, SchemeKind::Bare}},
        {"my_host-1.lan:80", PoolEndpoint{"my_host-1.lan", 80, SchemeKind::Bare}},
        {host253 + ":1", PoolEndpoint{host253, 1, SchemeKind::Bare}},
        {"", std::nullopt, EK::Empty},
        {"STRATUM+TCP://host:1", std::nullopt, EK::Scheme, "STRATUM+TCP"},
        {"://host:1", std::nullopt, EK::Scheme, ""},
        {"http://host:1", std::nullopt, EK::Scheme, "http"},
        {"stratum+tcp://", std::nullopt, EK::NoHost},
        {"host:1/path", std::nullopt, EK::HasPath},
        {"user@host:1", std::nullopt, EK::HasPath},
        {"host:1?x=1", std::nullopt, EK::HasPath},
        {"host:1#frag", std::nullopt, EK::HasPath},
        {"::1:3333", std::nullopt, EK::UnbracketedIpv6},
        {"[::1]", std::nullopt, EK::NoPort},
        {"[::1]x3333", std::nullopt, EK::NoPort},
        {"[]:3333", std::nullopt, EK::NoHost},
        {"[::1:3333", std::nullopt, EK::NoHost},
        {"host", std::nullopt, EK::NoPort},
        {":3333", std::nullopt, EK::NoHost},
        {"host:0", std::nullopt, EK::InvalidPort, "0"},
        {"host:65536", std::nullopt, EK::InvalidPort, "65536"},
        {"host:", std::nullopt, EK::InvalidPort, ""},
        {"host:abc", std::nullopt, EK::InvalidPort, "abc"},
        {"host:+", std::nullopt, EK::InvalidPort, "+"},
        {"host:-1", std::nullopt, EK::InvalidPort, "-1"},
        {" host:1", std::nullopt, EK::InvalidHost, " host:1"},
        {"host:1 ", std::nullopt, EK::InvalidHost, "host:1 "},
        {"host\xc2\xa0:1", std::nullopt, EK::InvalidHost, "host\xc2\xa0:1"},
        {"host\xe3\x80\x80:1", std::nullopt, EK::InvalidHost, "host\xe3\x80\x80:1"},
        {std::string(254, 'a') + ":1", std::nullopt, EK::InvalidHost, std::string(254, 'a')},
        {"ho$t:1", std::nullopt, EK::InvalidHost, "ho$t"},
        {"[::1$]:1", std::nullopt, EK::InvalidHost, "::1$"},
    };
    for (const UrlCase& c : cases) {
        auto r = parse_pool_url(c.address);
        if (c.ok) {
            ASSERT_TRUE(r) << c.address << ": " << r.error().display();
            EXPECT_EQ(*r, *c.ok) << c.address;
        } else {
            ASSERT_FALSE(r) << c.address;
            EXPECT_EQ(r.error(), (EndpointError{c.kind, c.text}))
                << c.address << ": " << r.error().display();
        }
    }
}

std::string_view kind_name(EK kind) {
    switch (kind) {
        case EK::Empty: return "Empty";
        case EK::Scheme: return "Scheme";
        case EK::NoHost: return "NoHost";
        case EK::NoPort: return "NoPort";
        case EK::InvalidPort: return "InvalidPort";
        case EK::InvalidHost: return "InvalidHost";
        case EK::HasPath: return "HasPath";
        case EK::UnbracketedIpv6: return "UnbracketedIpv6";
    }
    return "?";
}

// The rows the page's check reads too. The two sides differ on a few rows, which the file says.
TEST(ParsePoolUrl, SharedVectors) {
    for (const auto& row : testing::address_vectors("pool", "parse")) {
        auto r = parse_pool_url(row.input);
        if (row.other.ok) {
            EXPECT_TRUE(r) << row.label << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r) << row.label;
            EXPECT_EQ(kind_name(r.error().kind), row.other.detail) << row.label;
        }
    }
}

TEST(ParsePoolUrl, DisplayTexts) {
    EXPECT_EQ(parse_pool_url("ftp://x:1").error().display(), "unsupported endpoint scheme: ftp");
    EXPECT_EQ(parse_pool_url("::1:1").error().display(),
              "IPv6 hosts must be bracketed, for example [::1]:3333");
    EXPECT_EQ(parse_pool_url("x:1/p").error().display(),
              "endpoint must not contain a path, query, fragment or userinfo");
    EXPECT_EQ(parse_pool_url("x:0").error().display(), "invalid port: 0");
}

// An address error is logged; what the user typed before an "@" may be a password.
TEST(ParsePoolUrl, ErrorsNeverShowCredentials) {
    for (std::string_view address :
         {"stratum+tcp://alice:s3cret@pool.example.com:3333 ",
          "alice:s3cret@pool.example.com://x:1", "\talice:s3cret@host:1", "a:s3cret@b@host:1 "}) {
        auto r = parse_pool_url(address);
        ASSERT_FALSE(r) << address;
        const std::string shown = r.error().display();
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("alice"), std::string::npos) << shown;
    }
    EXPECT_EQ(parse_pool_url("stratum+tcp://alice:s3cret@pool:1 ").error().display(),
              "invalid host: stratum+tcp://***@pool:1 ");
}

TEST(CharacterRules, ControlAndWhiteSpaceRanges) {
    for (char32_t c : {0x00, 0x1F, 0x7F, 0x85, 0x9F}) EXPECT_TRUE(is_control_char(c)) << int(c);
    for (char32_t c : {0x20, 0x7E, 0xA0, 0xFF}) EXPECT_FALSE(is_control_char(c)) << int(c);
    for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                       0x205F, 0x3000}) {
        EXPECT_TRUE(is_white_space(c)) << int(c);
    }
    for (char32_t c : {0x08, 0x0E, 0x21, 0x180E, 0x200B, 0x2060, 0xFEFF})
        EXPECT_FALSE(is_white_space(c)) << int(c);
    EXPECT_TRUE(contains_control_char("a\xc2\x85z"));
    EXPECT_FALSE(contains_control_char("a\xc2\xa0z"));
    EXPECT_EQ(ascii_lower("AbC-\xc3\x89-Z"), "abc-\xc3\x89-z");  // É stays as it is
}

TEST(LoginValues, CheckLoginValue) {
    EXPECT_TRUE(check_login_value(std::string(256, 'w')));
    EXPECT_EQ(check_login_value(std::string(257, 'w')).error(), "value exceeds 256 bytes");
    EXPECT_EQ(check_login_value("").error(), "value is empty");
    EXPECT_EQ(check_login_value("rig\x7f").error(), "value contains a control character");
    EXPECT_EQ(check_login_value("rig\xc2\x9f").error(), "value contains a control character");
    EXPECT_TRUE(check_login_value("rig \xe2\x80\x83 one"));
}

TEST(LoginValues, BuildPoolLogin) {
    using CK = CredentialError::Kind;
    std::string upper(testing::WALLET);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    auto login = build_pool_login(upper, "rig1", "", "zlvminer/0.1.7");
    ASSERT_TRUE(login) << login.error().display();
    EXPECT_EQ(*login, (PoolLogin{std::string(testing::WALLET), "rig1", "", "zlvminer/0.1.7"}));

    EXPECT_EQ(build_pool_login("zlv1", "rig", "x", "a").error(),
              (CredentialError{CK::Checksum, {}}));
    EXPECT_EQ(build_pool_login("zlv1", "rig", "x", "a").error().display(),
              "wallet address checksum is invalid");
    auto worker = build_pool_login(testing::WALLET, std::string(257, 'w'), "x", "a");
    EXPECT_EQ(worker.error().display(), "invalid worker name: value exceeds 256 bytes");
    EXPECT_EQ(build_pool_login(testing::WALLET, "", "x", "a").error().display(),
              "invalid worker name: value is empty");
    EXPECT_EQ(build_pool_login(testing::WALLET, "rig", "x", "").error().display(),
              "invalid agent string: value is empty");
    // The wallet is checked first, the worker before the agent.
    EXPECT_EQ(build_pool_login("", "", "x", "").error().kind, CK::Empty);
    EXPECT_EQ(build_pool_login(testing::WALLET, "", "x", "").error().kind, CK::InvalidWorker);
}

}  // namespace
}  // namespace zlv::pool
