/*
 * Tests how the four runtime files (pack, manifest, goldens, verifier) are put on disk and how the
 * verifier library is loaded from there. The fixture tests build an OwnedSet, hand it to
 * write_runtime_files with an environment snapshot, and then compare the bytes, the file stamps
 * and the control record's revision. That revision goes up by one with each successful call, even
 * when no file changed, and stays put on a failure. The last test calls load_official_verifier
 * directly, with a path and the digest expected of it.
 */
#include "app/daemon/runtime_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/client/client_testing.hpp"
#include "app/daemon/tests/service_rig.hpp"
#include "app/daemon/verifier.hpp"
#include "common/testing/b3sum.hpp"
#include "common/version.hpp"
#include "gpu/pack_manifest.hpp"

namespace {

namespace daemon = zlv::app::daemon;
namespace control = zlv::core::control;
using zlv::app::client::testing::ScopedEnv;
namespace fs = std::filesystem;

using zlv::app::daemon::testing::b3sum;
using zlv::app::daemon::testing::OwnedSet;
using zlv::app::daemon::testing::read_bytes;
using zlv::app::daemon::testing::read_text;

class RuntimeFilesTest : public ::testing::Test {
protected:
    RuntimeFilesTest()
        : root_(fs::temp_directory_path() /
                ("zlv-runtime-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The state directory goes into a snapshot that is passed to the call, so the process
        // environment stays as it was.
        env_["ZLV_STATE_DIR"] = (root_ / "state").string();
    }
    ~RuntimeFilesTest() override { fs::remove_all(root_); }

    // Spells out the expected path by hand, so the tests check the layout (state, runtime,
    // version) and not just what the call reports.
    fs::path folder() const {
        return root_ / "state" / "runtime" / std::string(zlv::common::VERSION);
    }

    fs::path root_;
    zlv::platform::env::Snapshot env_;
    control::ControlRecords records_ = control::new_control_state();
};

// Two marks of a rewrite: a file replaced by another gets a new inode, one written in place keeps
// its inode but gets a new modification time.
struct Stamp {
    ino_t inode;
    timespec mtime;
};
Stamp stamp(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_ino, st.st_mtim};
}
// The nanoseconds count too, because two writes in one test can fall within the same second.
bool same(const Stamp& a, const Stamp& b) {
    return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

TEST_F(RuntimeFilesTest, WritesOnceThenLeavesUnchangedFilesAlone) {
    OwnedSet files(ZLV_PACK_DOUBLE_SO, ZLV_PROOF_VERIFY_SO);
    const auto rev0 = records_.control->lock()->revision;
    auto first = daemon::write_runtime_files(*records_.control, files.set, env_);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->folder, folder());
    EXPECT_EQ(records_.control->lock()->revision, rev0 + 1);  // the catalog was published
    // Kept in the order of the file set, since the stamps are compared by index after the second
    // call.
    std::vector<Stamp> stamps;
    for (const auto& f : files.set.files) {
        const fs::path p = folder() / std::string(f.name);
        EXPECT_EQ(read_bytes(p), std::vector<std::uint8_t>(f.bytes.begin(), f.bytes.end())) << p;
        stamps.push_back(stamp(p));
    }
    // The mask drops the special bits such as setgid, so exactly mode 0700 is asked of the folder.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The manifest's digests are those of the written files.
    auto manifest = zlv::gpu::parse_manifest(read_text(folder() / "manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error().message();
    // Ties the manifest to the bytes on disk: the digest is computed again from the written file,
    // not taken from the set.
    EXPECT_EQ(manifest->sha256, b3sum(folder() / daemon::PACK_FILE_NAME));
    EXPECT_EQ(manifest->goldens_sha256, b3sum(folder() / "goldens.bin"));

    auto second = daemon::write_runtime_files(*records_.control, files.set, env_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(records_.control->lock()->revision, rev0 + 2);  // published again
    for (std::size_t i = 0; i < files.set.files.size(); ++i)
        EXPECT_TRUE(same(stamps[i], stamp(folder() / std::string(files.set.files[i].name))))
            << files.set.files[i].name;
    // After two calls no temporary file may be left beside the real ones.
    for (const auto& e : fs::directory_iterator(folder()))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
}

// A new pack must arrive as a new file under the old name. The child's mapping is shared, so
// writing into the old file would change or cut off the pages it still reads.
TEST_F(RuntimeFilesTest, RewriteLeavesAProcessThatMappedTheOldLibraryRunning) {
    OwnedSet old_files(ZLV_PACK_DOUBLE_SO, ZLV_PROOF_VERIFY_SO);
    ASSERT_TRUE(daemon::write_runtime_files(*records_.control, old_files.set, env_));
    const fs::path pack = folder() / daemon::PACK_FILE_NAME;
    // Another copy of the program: maps the library, and once told, reads every page of it.
    const std::string cmd =
        "/usr/bin/python3 -c \"import mmap,sys,hashlib\n"
        "f=open(sys.argv[1],'rb'); m=mmap.mmap(f.fileno(),0,prot=mmap.PROT_READ)\n"
        "print(hashlib.sha256(m).hexdigest(), flush=True); sys.stdin.readline()\n"
        "print(hashlib.sha256(m).hexdigest(), flush=True)\" " +
        pack.string();
    // Carries the go-ahead to the child: it reads from end 0, and this process writes to end 1.
    int to_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    FILE* child = nullptr;
    {
        // The child reads its stdin from our pipe: popen gives only one direction.
        const std::string full = cmd + " <&" + std::to_string(to_child[0]);
        // The shell makes the pipe its standard input: if the read end were descriptor 7, the
        // command would end in <&7.
        child = ::popen(full.c_str(), "r");
    }
    ASSERT_NE(child, nullptr);
    ::close(to_child[0]);
    // Each line is 64 hex digits and a line feed, 66 bytes with the closing null, so 128 is
    // enough.
    char before[128] = {}, after[128] = {};
    // Waits for the first digest, which proves that the mapping exists before the files are
    // rewritten. Without this wait the child might open the new pack and the test would prove
    // nothing.
    ASSERT_NE(std::fgets(before, sizeof before, child), nullptr);

    // A new pack build and a hand-edited manifest: both rewritten, the others left alone.
    OwnedSet new_files(ZLV_PACK_DOUBLE_NO_ROTATE_SO, ZLV_PROOF_VERIFY_SO);
    std::ofstream(folder() / "manifest.json", std::ios::trunc) << "{\"edited\": true}";
    // Taken just before the rewrite. The goldens and the verifier have the same bytes in both
    // sets, so these two files must come through untouched.
    const Stamp goldens = stamp(folder() / "goldens.bin");
    const Stamp verifier = stamp(folder() / daemon::VERIFIER_FILE_NAME);
    auto r = daemon::write_runtime_files(*records_.control, new_files.set, env_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(folder() / "manifest.json"),
              std::string(new_files.manifest.begin(), new_files.manifest.end()));
    EXPECT_EQ(read_bytes(pack), new_files.pack);
    EXPECT_TRUE(same(goldens, stamp(folder() / "goldens.bin")));
    EXPECT_TRUE(same(verifier, stamp(folder() / daemon::VERIFIER_FILE_NAME)));

    // The line feed wakes the child, not the close: the child inherited the write end as well, so
    // it would see no end of file.
    ASSERT_EQ(::write(to_child[1], "\n", 1), 1);
    ::close(to_child[1]);
    ASSERT_NE(std::fgets(after, sizeof after, child), nullptr);
    EXPECT_EQ(::pclose(child), 0);  // a truncated mapping would have ended it with SIGBUS
    // Equal digests mean that the child still sees the old pack, although the path already holds
    // the new one.
    EXPECT_STREQ(before, after);
}

// Fails once at the folder and once at a file. In both cases the revision must not move, even when
// part of the set was already written.
TEST_F(RuntimeFilesTest, FailuresPublishNothing) {
    OwnedSet files(ZLV_PACK_DOUBLE_SO, ZLV_PROOF_VERIFY_SO);
    // A plain file in the middle of the path makes the folder impossible to create, even for root,
    // whom permissions would not stop.
    std::ofstream(root_ / "file") << "x";
    env_["ZLV_STATE_DIR"] = (root_ / "file" / "state").string();
    const auto rev0 = records_.control->lock()->revision;
    auto r = daemon::write_runtime_files(*records_.control, files.set, env_);
    ASSERT_FALSE(r);
    const std::string want =
        "could not create " +
        (root_ / "file" / "state" / "runtime" / std::string(zlv::common::VERSION)).string() + ": ";
    // Only the beginning is compared, since the reason after the colon is left open here.
    EXPECT_TRUE(r.error().starts_with(want)) << r.error();
    EXPECT_EQ(records_.control->lock()->revision, rev0);

    // A file in the way of the second file's name.
    env_["ZLV_STATE_DIR"] = (root_ / "state").string();
    // A directory with the manifest's name cannot be replaced by a file, so the call fails at the
    // second entry.
    fs::create_directories(folder() / "manifest.json");
    r = daemon::write_runtime_files(*records_.control, files.set, env_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().starts_with("could not write " + (folder() / "manifest.json").string() + ": "))
        << r.error();
    // Files are written in the order of the set and nothing is rolled back: the pack, which comes
    // first, stays in place.
    EXPECT_TRUE(fs::exists(folder() / daemon::PACK_FILE_NAME));
    EXPECT_FALSE(fs::exists(folder() / "goldens.bin"));  // later files are not written
    EXPECT_EQ(records_.control->lock()->revision, rev0);
}

TEST_F(RuntimeFilesTest, WithoutStateDirectoryUsesThisUsersTemporaryFolder) {
    OwnedSet files(ZLV_PACK_DOUBLE_SO, ZLV_PROOF_VERIFY_SO);
    // Set in the process itself, while the snapshot handed to the call is empty. The fallback
    // folder is therefore found through the real TMPDIR.
    ScopedEnv tmp("TMPDIR", root_.string());
    // The user id keeps users who share a temporary folder apart: user 1000 gets zlvminer-1000.
    const fs::path own = root_ / ("zlvminer-" + std::to_string(::geteuid()));
    auto r = daemon::write_runtime_files(*records_.control, files.set, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->folder, own / "runtime" / std::string(zlv::common::VERSION));
    EXPECT_TRUE(fs::exists(r->folder / "goldens.bin"));
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);

    // Open to others: refused, nothing written or published.
    fs::remove_all(own);
    fs::create_directories(own);
    // Set explicitly, because the umask would normally take the write bits for others from a newly
    // created folder.
    fs::permissions(own, fs::perms::all);
    const auto rev = records_.control->lock()->revision;
    r = daemon::write_runtime_files(*records_.control, files.set, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not create " + own.string() + ": can be written by other users");
    EXPECT_TRUE(fs::is_empty(own));
    EXPECT_EQ(records_.control->lock()->revision, rev);
}

// Loading can fail in three ways here: a wrong digest, a missing file, and a library with the
// right digest but without the needed function.
TEST(OfficialVerifier, LoadsOnlyTheBuiltInBytes) {
    const std::string path = ZLV_PROOF_VERIFY_SO;
    auto ok = daemon::load_official_verifier(path, b3sum(path));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_NE(ok->native, nullptr);

    // Has the right form, 64 hex digits for 32 bytes, so it is refused for not matching and not
    // for its shape.
    const std::string other(64, '0');
    auto tampered = daemon::load_official_verifier(path, other);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "official verifier: failed to load native verifier " + path +
                                    ": its BLAKE3 digest " + b3sum(path) + " is not the built-in " +
                                    other);

    auto missing = daemon::load_official_verifier("/nonexistent/zlv_proof_verify.so", other);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(
        "official verifier: failed to load native verifier /nonexistent/zlv_proof_verify.so: "))
        << missing.error();

    const std::string pack = ZLV_PACK_DOUBLE_SO;
    // The pack is given its own true digest, so it passes that check and fails only at the symbol
    // lookup.
    auto no_export = daemon::load_official_verifier(pack, b3sum(pack));
    ASSERT_FALSE(no_export);
    EXPECT_EQ(no_export.error(), "official verifier: native verifier " + pack +
                                     " is missing symbol verify_plain_proof_ffi");
}

}  // namespace
