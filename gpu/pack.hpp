// GPU packs on the host side: the manifest that travels with every pack, the searches that find
// packs on disk, and the loading of a pack library with its function table and one pack session
// per GPU.
//
// A pack library is never trusted before its manifest has been read and checked; the library
// file is then found by its BLAKE3 digest, which must also be the digest this program was built
// with, and the bytes that are loaded are the bytes that were hashed.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/backend.hpp"
#include "pack/zlv_pack_abi.h"
#include "platform/dl/dl.hpp"

namespace zlv::gpu {

namespace fs = std::filesystem;

// ---- manifest ----------------------------------------------------------------------------

// The pack ABI this host speaks: the manifest's "abi" and the function table's version.
inline constexpr std::uint32_t HOST_PACK_ABI = 1;

// The NVIDIA driver version, compared as (major, minor, patch).
struct DriverVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    friend constexpr auto operator<=>(const DriverVersion&, const DriverVersion&) = default;
};

// "452.39" -> (452, 39, 0), "581.57.1" -> (581, 57, 1), "+7.1" -> (7, 1, 0); two or three
// parts, each an optional "+" and digits fitting u32. None otherwise.
std::optional<DriverVersion> parse_driver_version(std::string_view text);

// One entry of "arch": a CUDA compute capability, or an AMD gfx name (validated, never matched).
struct ArchCc {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    friend bool operator==(const ArchCc&, const ArchCc&) = default;
};
struct ArchGfx {
    std::string name;
    friend bool operator==(const ArchGfx&, const ArchGfx&) = default;
};
using ArchSpec = std::variant<ArchCc, ArchGfx>;

// "manifest.json": exactly these 13 keys, in this order in messages and in the shipped file.
struct Manifest {
    std::uint32_t abi = 0;
    std::string pack_id;
    std::string vendor;
    std::vector<ArchSpec> arch;
    std::string variant;
    std::string min_driver;
    std::uint64_t min_vram_bytes = 0;
    std::string rows_pattern;
    std::string cols_pattern;
    std::uint32_t hash_tile = 0;
    std::uint32_t numerics_revision = 0;
    std::string goldens_sha256;  // unkeyed BLAKE3 of the goldens corpus, despite the name
    std::string sha256;          // unkeyed BLAKE3 of the pack library file

    // "arch" holds a Cc entry equal to (major, minor).
    bool has_cc(std::uint32_t major, std::uint32_t minor) const;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct ManifestError {
    enum class Kind : std::uint8_t {
        Io,              // path, text: the system's error
        Json,            // text: the reader's message
        AbiMismatch,     // manifest_abi, host_abi
        InvalidField,    // field
        UnknownPattern,  // field, value
        NoGoldens,
        DigestMismatch,  // what, manifest_digest, computed_digest
    };
    Kind kind = Kind::Json;
    std::string path;
    std::string text;
    std::uint32_t manifest_abi = 0;
    std::uint32_t host_abi = HOST_PACK_ABI;
    std::string field;
    std::string value;
    std::string what;
    std::string manifest_digest;
    std::string computed_digest;

    static ManifestError io(std::string path, std::string error);
    static ManifestError json(std::string message);
    static ManifestError abi_mismatch(std::uint32_t manifest_abi);
    static ManifestError invalid_field(std::string field);
    static ManifestError unknown_pattern(std::string field, std::string value);
    static ManifestError no_goldens();
    static ManifestError digest_mismatch(std::string what, std::string manifest, std::string computed);

    std::string message() const;
    friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// Reads, parses and validates one manifest file.
std::expected<Manifest, ManifestError> load_manifest(const fs::path& path);
// The reading step alone: one JSON object with the 13 keys each exactly once, values of their
// types and ranges. Failures are Json with a message that names the key and ends with
// " at line L column C".
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);
// The field rules, stopping at the first failure in key order.
std::expected<void, ManifestError> validate_manifest(const Manifest& manifest);
// "dense" or "periodic3", else UnknownPattern {field, value}.
std::expected<void, ManifestError> check_pattern_name(std::string_view field, std::string_view value);
// Exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_digest(std::string_view text);

// The manifest the program ships for its own pack, byte for byte (497 bytes, CR LF lines),
// with the digests of its goldens corpus and of its library filled in.
std::string shipped_manifest_text(std::string_view goldens_sha256, std::string_view sha256);

// ---- discovery ---------------------------------------------------------------------------

// "manifest.json", or a name of at least 14 bytes ending in ".manifest.json" (case-sensitive).
bool is_manifest_file_name(std::string_view name);
// Extension after the last "." is dll, so or dylib in any letter case; a name whose only "." is
// its first character, and "..", have none.
bool is_library_candidate_name(std::string_view name);

// Valid manifests by pack id; the first one met in the walk keeps its id.
using PackMap = std::map<std::string, Manifest>;

// Every valid manifest under a folder (or the one a manifest path names), one per pack id, in
// ascending byte order of pack id. Unreadable folders and invalid manifests are passed over.
std::vector<Manifest> discover_packs(const fs::path& path);
// One directory level of the walk: entries in byte order of their names, depth first; links are
// never followed; ".git", "target", "CMakeFiles" and "node_modules" are skipped; depth 7 and
// below is not listed.
void scan_pack_tree(const fs::path& dir, unsigned depth, PackMap& packs);
void add_discovered_manifest(const fs::path& manifest_path, PackMap& packs);

// The manifest of one pack folder: "manifest.json" when it is a file, else the first "*.manifest.json"
// entry in path order (names that are not valid UTF-8 are passed over).
std::optional<fs::path> scan_pack_dir(const fs::path& dir);

// A folder listing that hands out its library candidates one by one.
class DirListing {
public:
    // Empty when the folder cannot be listed.
    static std::optional<DirListing> open(const fs::path& dir);
    friend std::optional<fs::path> dir_entry_next(DirListing& listing);

private:
    explicit DirListing(fs::directory_iterator it) : it_(std::move(it)) {}
    fs::directory_iterator it_;
};
// The full path of the next entry whose name is a library candidate; entries that cannot be
// read are skipped; the entry's kind is not examined.
std::optional<fs::path> dir_entry_next(DirListing& listing);
// Ascending path order, component by component, bytes within a component.
void sort_pack_entries(std::vector<fs::path>& paths);

// ---- loading -----------------------------------------------------------------------------

// A failed table or export call: the entry's name and the status it returned.
struct PackCallError {
    std::string entry;
    std::int32_t status = 0;
    friend bool operator==(const PackCallError&, const PackCallError&) = default;
};

struct PackError {
    enum class Kind : std::uint8_t {
        Manifest,        // manifest
        Open,            // path, text: the system's error
        MissingSymbol,   // symbol
        InvalidVtable,   // text: the reason
        AbiMismatch,     // pack_abi, host_abi
        IdMismatch,      // library_id, manifest_id
        Call,            // call
        BufferTooSmall,  // need, have
        NotBuiltIn,      // library_id: the manifest's digest; manifest_id: the built-in digest
    };
    Kind kind = Kind::Open;
    ManifestError manifest;
    std::string path;
    std::string text;
    std::string symbol;
    std::uint32_t pack_abi = 0;
    std::uint32_t host_abi = HOST_PACK_ABI;
    std::string library_id;
    std::string manifest_id;
    PackCallError call;
    std::uint64_t need = 0;
    std::uint64_t have = 0;

    static PackError from(ManifestError e);
    static PackError open(std::string path, std::string error);
    static PackError missing_symbol(std::string name);
    static PackError invalid_vtable(std::string reason);
    static PackError abi_mismatch(std::uint32_t pack_abi);
    static PackError id_mismatch(std::string library_id, std::string manifest_id);
    static PackError failed_call(std::string entry, std::int32_t status);
    static PackError buffer_too_small(std::uint64_t need, std::uint64_t have);
    static PackError not_built_in(std::string manifest_digest, std::string built_in_digest);

    std::string message() const;
    friend bool operator==(const PackError&, const PackError&) = default;
};

// The errors of the GPU backend; opening a GPU produces Pack, UnsupportedCc, PackPathMissing
// and Device, the backend's own operations the others.
struct BackendError {
    enum class Kind : std::uint8_t {
        Pack,              // pack
        UnsupportedCc,     // major, minor
        UnsupportedShape,  // m, n, k, text
        BatchTooLarge,     // nonces
        PackPathMissing,   // text: the path
        Device,            // text
        EpochTooLarge,     // epoch
        NoJob,
    };
    Kind kind = Kind::NoJob;
    PackError pack;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t m = 0;
    std::uint32_t n = 0;
    std::uint32_t k = 0;
    std::uint64_t nonces = 0;
    std::uint64_t epoch = 0;
    std::string text;

    static BackendError from(PackError e);
    static BackendError from(ManifestError e) { return from(PackError::from(std::move(e))); }
    static BackendError unsupported_cc(std::uint32_t major, std::uint32_t minor);
    static BackendError unsupported_shape(std::uint32_t m, std::uint32_t n, std::uint32_t k, std::string detail);
    static BackendError batch_too_large(std::uint64_t nonces);
    static BackendError pack_path_missing(const fs::path& path);
    static BackendError device(std::string detail);
    static BackendError epoch_too_large(std::uint64_t epoch);
    static BackendError no_job();

    std::string message() const;
    friend bool operator==(const BackendError&, const BackendError&) = default;
};

// One loaded pack library, shared by the procedure that loads it and by every session on it;
// the library is unloaded when the last reference goes.
struct LoadedPack {
    std::string pack_id;         // as the library reported it; equal to the manifest's
    std::string library_digest;  // the manifest's "sha256"
    platform::dl::Library module;
    zlv_pack_vtable table{};     // the 192 bytes zlv_pack_get_vtable wrote, every entry non-null
    zlv_test_session_set_matrices_fn test_set_matrices = nullptr;
    // Present only when set_b, rotate_a, set_seeds and generate_b were all found: the one test
    // for whether the pack generates and rotates the matrices on the device.
    zlv_test_session_set_b_fn test_set_b = nullptr;
    zlv_test_session_generate_b_fn test_generate_b = nullptr;
    zlv_test_session_rotate_a_fn test_rotate_a = nullptr;
    zlv_test_session_set_seeds_fn test_set_seeds = nullptr;
};

// One GPU's pack session: a reference on its pack and the handle zlv_session_create gave (never
// 0). Move-only; its destruction destroys the session through the table (the status is
// ignored) and then drops the reference, so the last session of a pack unloads the library.
class PackSession {
public:
    PackSession(std::shared_ptr<const LoadedPack> pack, std::uint64_t handle) noexcept
        : pack_(std::move(pack)), handle_(handle) {}
    PackSession(PackSession&& other) noexcept;
    PackSession& operator=(PackSession&& other) noexcept;
    PackSession(const PackSession&) = delete;
    PackSession& operator=(const PackSession&) = delete;
    ~PackSession();

    const LoadedPack& pack() const noexcept { return *pack_; }
    const std::shared_ptr<const LoadedPack>& pack_ref() const noexcept { return pack_; }
    const zlv_pack_vtable& table() const noexcept { return pack_->table; }
    std::uint64_t handle() const noexcept { return handle_; }

private:
    void destroy() noexcept;
    std::shared_ptr<const LoadedPack> pack_;
    std::uint64_t handle_ = 0;
};

// Opens the library file and hashes its bytes as read from the open file; the file can then be
// loaded as exactly those bytes. Io when it cannot be opened or read, DigestMismatch {"library",
// expected, computed} when the digest differs.
std::expected<platform::dl::File, ManifestError> open_verified_library(std::string_view expected_digest,
                                                                       const fs::path& path);
// The same check on its own.
std::expected<void, ManifestError> verify_library_digest(std::string_view expected_digest,
                                                         const fs::path& path);
// Loads the open library file (path names it in errors). The library may not name its own
// search path, so its dependencies come from the system's folders only. Open {path, text}.
std::expected<platform::dl::Library, PackError> load_pack_library(const fs::path& path,
                                                                  const platform::dl::File& file);
// The table's zlv_pack_id through a zeroed 64-byte buffer: at most 63 bytes of id.
std::expected<std::string, PackError> read_pack_id(zlv_pack_id_fn entry);
// Calls zlv_pack_get_vtable and checks the table: struct_size, ABI, the 14 entries, the
// library's own ABI and its id against the manifest's.
std::expected<zlv_pack_vtable, PackError> bind_pack_table(const platform::dl::Library& module,
                                                          std::string_view manifest_pack_id);
std::expected<zlv_test_session_set_matrices_fn, PackError> resolve_test_set_matrices(const platform::dl::Library& module);
std::expected<zlv_test_session_set_b_fn, PackError> resolve_test_set_b(const platform::dl::Library& module);
std::expected<zlv_test_session_set_seeds_fn, PackError> resolve_test_set_seeds(const platform::dl::Library& module);
std::expected<void*, PackError> resolve_pack_symbol(const platform::dl::Library& module, const char* name);

// zlv_session_create (device, null, &handle); the session takes its own reference on the pack.
std::expected<PackSession, PackError> create_pack_session(std::shared_ptr<const LoadedPack> pack,
                                                          std::uint32_t device);
// Generates B^T on the device from a seed; answers its keyed Merkle root.
std::expected<std::array<std::uint8_t, 32>, PackError> generate_b_on_device(
    const LoadedPack& pack, std::uint64_t session, const std::array<std::uint8_t, 32>& b_seed,
    const std::array<std::uint8_t, 32>& job_key);

// ---- opening the GPUs --------------------------------------------------------------------

struct DeviceCatalog;

// Everything a GPU backend is built from.
struct BackendInit {
    PackSession session;
    std::string name;              // "gpu:{pack id}:{position in the catalog}"
    std::uint64_t a_index_origin;  // position among the selected GPUs
    std::uint64_t a_index_step;    // number of selected GPUs
    bool device_rotation;          // the pack generates the matrices on the device
    std::chrono::steady_clock::time_point created;
};

struct OpenedBackend {
    std::string stable_id;  // the catalog's "stable_id" of the device
    std::unique_ptr<core::MiningBackend> backend;
};

// Builds the backend of one opened GPU (the GPU backend's constructor).
using BackendFactory = std::function<std::unique_ptr<core::MiningBackend>(BackendInit init)>;
// Appends one line to the service's log ring (the control state's push_log, under its lock).
using LogSink = std::function<void(const std::string& line)>;

struct OpenOptions {
    // The digest of the pack library this program was built with and carries: a library whose
    // manifest names another digest is not loaded, whatever its folder says.
    std::string built_in_library_digest;
};

// The service start's step that turns the catalog into backends: every catalog device that is
// "supported" or "experimental" gets the pack found at `pack_path` (the runtime folder, or a
// manifest or file in a pack folder) checked, loaded and a session opened. A device that fails
// is logged once with "could not open {}; mining on the other GPUs" and skipped. Fails with
// "GPU backend: ..." only when no GPU opens. CUDA_DEVICE_ORDER must have been pinned at program
// start (pin_cuda_device_order).
std::expected<std::vector<OpenedBackend>, std::string> open_gpu_backends(
    const fs::path& pack_path, const DeviceCatalog& catalog, const LogSink& log,
    const OpenOptions& options, const BackendFactory& make_backend);

// Sets CUDA_DEVICE_ORDER=PCI_BUS_ID so CUDA numbers the GPUs as NVML does. The program's entry
// calls it first, before any thread exists: changing the environment of a running threaded
// process races with every reader of it.
void pin_cuda_device_order();

// ZLV_DEVICE_ROTATION: false only when it is exactly "0".
bool device_rotation_enabled();

}  // namespace zlv::gpu
