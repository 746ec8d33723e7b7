#include "app/shell/app_record.hpp"

#include "app/shell/tests/shell_testing.hpp"
#include "app/shell/tests/test_page_files.hpp"
#include "app/shell/tests/test_page_files_meta.hpp"

namespace zlv::app::shell {
namespace {

using namespace testing;

std::string_view text_of(const common::EmbeddedFile& f) {
    return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

AppContext test_page_context() {
    auto context = generate_app_context(
        embedded_assets(test_page::all_files(), text_of(test_page::meta::script_hashes_txt)),
        test_page::meta::icon_png.bytes);
    EXPECT_TRUE(context) << (context ? "" : context.error());
    return context ? *context : AppContext{};
}

const std::filesystem::path page_dir =
    std::filesystem::path(ZLV_SOURCE_DIR) / "app/shell/tests/page";

TEST(AppRecord, PolicyIsThe159CharacterText) {
    EXPECT_EQ(SECURITY_POLICY.size(), 159u);
    EXPECT_TRUE(SECURITY_POLICY.starts_with(
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self';"));
    EXPECT_TRUE(SECURITY_POLICY.ends_with("ws://localhost:1420 http://localhost:1420"));
}

TEST(AppRecord, IdentityAndMainWindow) {
    AppContext context = test_page_context();
    EXPECT_EQ(context.config.product_name, "Zolva Miner");
    EXPECT_EQ(context.config.version, "0.1.7");
    EXPECT_EQ(context.config.identifier, "org.zlvminer.gui");
    const auto& w = context.config.main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Zolva Miner");
    EXPECT_EQ(w.path, "index.html");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1080u, 720u));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(860u, 560u));
    EXPECT_FALSE(w.decorated);
    EXPECT_TRUE(w.dark);
    ASSERT_TRUE(context.icon_png);
    EXPECT_EQ(context.icon_png->size(), test_page::meta::icon_png.bytes.size());
}

TEST(AppRecord, IconThatIsNoPngMeansNoIcon) {
    const std::uint8_t not_png[] = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
    auto context = generate_app_context(embedded_assets(test_page::all_files(), ""), not_png);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->icon_png);
    EXPECT_FALSE(generate_app_context(EmbeddedAssets{}, not_png));  // no index.html: no record
}

TEST(AppRecord, CapabilityCoversMainAndPanels) {
    GuiCapability capability;
    for (const char* label : {"main", "panel-logs", "panel-", "panel-mining"})
        EXPECT_TRUE(capability.allows_window(label)) << label;
    for (const char* label : {"other", "Main", "panel", "main2", "xpanel-logs", ""})
        EXPECT_FALSE(capability.allows_window(label)) << label;
}

TEST(Assets, FilesComeBackAsWritten) {
    AppContext context = test_page_context();
    for (const char* path : {"/assets/test.js", "/assets/test.css"}) {
        SCOPED_TRACE(path);
        auto served = serve_asset(context, path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->bytes, slurp(page_dir / std::string(path).substr(1)));
        EXPECT_FALSE(served->policy);
        // Stored compressed.
        EXPECT_LT(context.assets.files.at(path).size(), served->bytes.size());
    }
    EXPECT_EQ(serve_asset(context, "/assets/test.js")->mime, "text/javascript; charset=utf-8");
    EXPECT_EQ(serve_asset(context, "/assets/test.css")->mime, "text/css; charset=utf-8");
    EXPECT_FALSE(serve_asset(context, "/assets/missing.js"));
    EXPECT_FALSE(serve_asset(context, "/../CMakeLists.txt"));
}

TEST(Assets, PageCarriesThePolicyWithItsInlineScriptHash) {
    AppContext context = test_page_context();
    // The oracle: python's SHA-256 of the inline script's text, as a CSP source expression.
    const std::string expected_hash = python(
        "import base64, hashlib, re, sys\n"
        "html = open(sys.argv[1], encoding='utf-8').read()\n"
        "body = re.search(r'<script>(.*?)</script>', html, re.S).group(1)\n"
        "sys.stdout.write(\"'sha256-\" + "
        "base64.b64encode(hashlib.sha256(body.encode()).digest()).decode() + \"'\")\n",
        slurp(page_dir / "index.html"));
    ASSERT_EQ(expected_hash.size(), 53u);
    const std::string policy =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " + expected_hash +
        "; connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420";
    for (const char* path : {"/index.html", "/"}) {
        auto served = serve_asset(context, path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->policy, policy);
        EXPECT_EQ(served->mime, "text/html; charset=utf-8");
        std::string html = slurp(page_dir / "index.html");
        html.insert(html.find("<head>") + 6,
                    "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">");
        EXPECT_EQ(served->bytes, html);
    }
    EXPECT_EQ(page_url("index.html"), "zlv://localhost/index.html");
}

}  // namespace
}  // namespace zlv::app::shell
