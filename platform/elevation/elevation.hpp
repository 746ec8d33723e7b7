// Administrator rights. The window's process normally runs without them; power changes are then
// made by a second copy of the program started through the system's elevation prompt (pkexec
// here), which writes its result into a file for the user who started it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/process/process.hpp"

namespace zlv::platform::elevation {

using Error = process::Error;

// The program that asks for the administrator's approval and then runs the given command.
inline constexpr const char* PKEXEC = "/usr/bin/pkexec";
// pkexec's own exit statuses: the user declined, or no authorisation could be obtained.
inline constexpr int PKEXEC_DECLINED = 126;
inline constexpr int PKEXEC_NOT_AUTHORISED = 127;

// Whether this process runs with administrator rights (effective uid 0).
bool is_elevated() noexcept;
// For tests that run as root: answer false from now on (true restores the real test).
void deny_elevation_for_tests(bool deny) noexcept;

// The user on whose behalf this process runs: the one who ran pkexec when it started us, else
// our own real user.
std::uint32_t invoking_uid();

struct Started {
    std::uint32_t pid = 0;
    process::Handle handle;  // a child of this process: wait for it and collect its status
};

// The home folder the system's user database gives `uid`; none when it has no entry.
std::optional<std::filesystem::path> home_of(std::uint32_t uid);
// The owner of the entry at `path` itself (a link is not followed); none when it cannot be read.
std::optional<std::uint32_t> owner_of(const std::filesystem::path& path);

// Starts `elevator program args...` (each its own argument, no shell). The elevator's exit status
// later tells a declined prompt (126) from a failed authorisation (127).
std::expected<Started, Error> run_elevated(const std::filesystem::path& program,
                                           std::span<const std::string> args,
                                           const std::filesystem::path& elevator = PKEXEC);

// A folder that an elevated helper may write a result into: a real folder (not a link), owned
// by `owner`, that neither group nor others may enter or write. Held open from the check to the
// write, so a folder swapped in between is never the one written to.
class ResultFolder {
public:
    // Error code EPERM for a folder that breaks the rules.
    static std::expected<ResultFolder, Error> open(const std::filesystem::path& folder,
                                                   std::uint32_t owner);

    ResultFolder(ResultFolder&& o) noexcept : fd_(o.fd_), owner_(o.owner_) { o.fd_ = -1; }
    ResultFolder& operator=(ResultFolder&&) = delete;
    ~ResultFolder();

    // Whether the folder holds an entry of that name (a link counts, wherever it points).
    bool has(const std::string& name) const;

    // Creates `name` (never following a link, never replacing a file), 0600, owned by the folder's
    // owner, and writes `bytes` into it.
    std::expected<void, Error> create_file(const std::string& name, std::string_view bytes) const;
    // Writes `bytes` to a fresh `temp` (whatever stood under that name is unlinked first, never
    // followed) as create_file does, then renames it over `name`: readers see the old file or
    // the new one, whole.
    std::expected<void, Error> replace_file(const std::string& temp, const std::string& name,
                                            std::string_view bytes) const;
    // Unlinks `name` (a link itself, never its target).
    std::expected<void, Error> remove(const std::string& name) const;

private:
    ResultFolder(int fd, std::uint32_t owner) noexcept : fd_(fd), owner_(owner) {}
    int fd_ = -1;
    std::uint32_t owner_ = 0;
};

}  // namespace zlv::platform::elevation
