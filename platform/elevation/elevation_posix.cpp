#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/elevation/elevation.hpp"
#include "platform/env/env.hpp"

namespace zlv::platform::elevation {

namespace {
std::atomic<bool> denied{false};

// A name inside the result folder itself: no path, no "." or "..".
bool plain_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}
}  // namespace

bool is_elevated() noexcept { return !denied.load() && ::geteuid() == 0; }

void deny_elevation_for_tests(bool deny) noexcept { denied.store(deny); }

std::uint32_t invoking_uid() {
    if (auto v = env::get("PKEXEC_UID")) {
        std::uint32_t uid = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), uid);
        if (ec == std::errc{} && end == v->data() + v->size() && !v->empty()) return uid;
    }
    return static_cast<std::uint32_t>(::getuid());
}

std::optional<std::filesystem::path> home_of(std::uint32_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0')
        return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

std::optional<std::uint32_t> owner_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

std::expected<Started, Error> run_elevated(const std::filesystem::path& program,
                                           std::span<const std::string> args,
                                           const std::filesystem::path& elevator) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = process::spawn(elevator, argv);
    if (!pid) return std::unexpected(pid.error());
    // Our own unreaped child: its id cannot have been reused yet.
    auto handle = process::open(*pid);
    if (!handle) return std::unexpected(handle.error());
    return Started{*pid, std::move(*handle)};
}

std::expected<ResultFolder, Error> ResultFolder::open(const std::filesystem::path& folder,
                                                      std::uint32_t owner) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(process::system_error(errno));
    ResultFolder f(fd, owner);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(process::system_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0)
        return std::unexpected(process::system_error(EPERM));
    return f;
}

ResultFolder::~ResultFolder() {
    if (fd_ >= 0) ::close(fd_);
}

bool ResultFolder::has(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<void, Error> ResultFolder::create_file(const std::string& name,
                                                     std::string_view bytes) const {
    if (!plain_name(name)) return std::unexpected(process::system_error(EINVAL));
    const int fd =
        ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(process::system_error(errno));
    auto fail = [&](int e) {
        ::close(fd);
        ::unlinkat(fd_, name.c_str(), 0);
        return std::unexpected(process::system_error(e));
    };
    // An elevated helper must leave the file to the user it works for.
    if (::fchown(fd, static_cast<uid_t>(owner_), static_cast<gid_t>(-1)) != 0 && ::geteuid() == 0)
        return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(process::system_error(errno));
    return {};
}

std::expected<void, Error> ResultFolder::replace_file(const std::string& temp,
                                                      const std::string& name,
                                                      std::string_view bytes) const {
    if (!plain_name(temp) || !plain_name(name)) return std::unexpected(process::system_error(EINVAL));
    if (::unlinkat(fd_, temp.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(process::system_error(errno));
    if (auto made = create_file(temp, bytes); !made) return made;
    if (::renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0)
        return std::unexpected(process::system_error(errno));
    return {};
}

std::expected<void, Error> ResultFolder::remove(const std::string& name) const {
    if (!plain_name(name)) return std::unexpected(process::system_error(EINVAL));
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return std::unexpected(process::system_error(errno));
    return {};
}

}  // namespace zlv::platform::elevation
