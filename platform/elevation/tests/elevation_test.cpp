#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/elevation/elevation.hpp"

namespace zlv::platform::elevation {
namespace {

TEST(Elevation, InvokingUserFromPkexec) {
    const auto own = static_cast<std::uint32_t>(::getuid());
    ::unsetenv("PKEXEC_UID");
    EXPECT_EQ(invoking_uid(), own);
    for (auto [value, want] :
         std::initializer_list<std::pair<const char*, std::uint32_t>>{{"1000", 1000},
                                                                      {"0", 0},
                                                                      {"", own},
                                                                      {"12a", own},
                                                                      {"-1", own},
                                                                      {" 5", own},
                                                                      {"99999999999", own}}) {
        SCOPED_TRACE(value);
        ::setenv("PKEXEC_UID", value, 1);
        EXPECT_EQ(invoking_uid(), want);
    }
    ::unsetenv("PKEXEC_UID");
}

TEST(Elevation, TestsMayDenyIt) {
    EXPECT_EQ(is_elevated(), ::geteuid() == 0);
    deny_elevation_for_tests(true);
    EXPECT_FALSE(is_elevated());
    deny_elevation_for_tests(false);
    EXPECT_EQ(is_elevated(), ::geteuid() == 0);
}

TEST(Elevation, AMissingElevatorIsASpawnError) {
    const std::vector<std::string> args{"--apply-gpu-power", "00", "/tmp/x.json"};
    auto missing = run_elevated("/bin/true", args, "/nonexistent/pkexec");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

// A rewritten file in a result folder: a link planted under the temporary name is replaced, never
// followed, and the new file lands whole under its name.
TEST(ResultFolder, ReplaceNeverFollowsAPlantedLink) {
    char tmpl[] = "/tmp/zlv-elevation-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::filesystem::path victim = dir.string() + "-victim";
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, dir / "s.partial");
    auto folder = ResultFolder::open(dir, static_cast<std::uint32_t>(::getuid()));
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->replace_file("s.partial", "s.json", "one"));
    ASSERT_TRUE(folder->replace_file("s.partial", "s.json", "two"));
    std::stringstream got;
    got << std::ifstream(dir / "s.json").rdbuf();
    EXPECT_EQ(got.str(), "two");
    got.str("");
    got << std::ifstream(victim).rdbuf();
    EXPECT_EQ(got.str(), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "s.partial"));
    EXPECT_EQ(owner_of(dir / "s.json"), static_cast<std::uint32_t>(::getuid()));
    EXPECT_TRUE(folder->remove("s.json"));
    EXPECT_FALSE(folder->remove("s.json"));
    EXPECT_FALSE(folder->replace_file("../x", "s.json", "x"));
    EXPECT_EQ(home_of(0), std::filesystem::path("/root"));
    std::filesystem::remove_all(dir);
    std::filesystem::remove(victim);
}

}  // namespace
}  // namespace zlv::platform::elevation
