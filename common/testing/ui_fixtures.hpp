// The browser tests' fixtures (ui/tests/fixtures) are rendered by the C++ tests of the code that
// makes each reply: a rendering that differs from the checked-in file fails, and
// ZLV_UPDATE_UI_FIXTURES=1 rewrites the file instead.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zlv::test {

inline void check_or_write_ui_fixture(const std::string& name, const std::string& text) {
    const std::filesystem::path path =
        std::filesystem::path(ZLV_SOURCE_DIR) / "ui" / "tests" / "fixtures" / name;
    const char* update = std::getenv("ZLV_UPDATE_UI_FIXTURES");
    if (update != nullptr && std::string(update) == "1") {
        const std::filesystem::path part = path.string() + ".part";
        std::ofstream(part, std::ios::binary | std::ios::trunc) << text;
        std::error_code ec;
        std::filesystem::rename(part, path, ec);
        ASSERT_FALSE(ec) << path << ": " << ec.message();
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path << " is missing; ZLV_UPDATE_UI_FIXTURES=1 writes it";
    std::ostringstream read;
    read << in.rdbuf();
    EXPECT_EQ(read.str(), text)
        << path << " differs from the renderers; ZLV_UPDATE_UI_FIXTURES=1 rewrites it";
}

}  // namespace zlv::test
