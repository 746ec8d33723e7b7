// The Linux form: the driver ships NVML as libnvidia-ml.so.1 in the system's library folders.
#include <mutex>

#include <fmt/format.h>

#include "platform/nvml/nvml.hpp"

namespace zlv::platform::nvml {
namespace {

constexpr const char* DRIVER_LIBRARY = "libnvidia-ml.so.1";

// Made on first use, so that a test's static initialiser may already set it.
struct Override {
    std::mutex mutex;
    std::string path;
};
Override& override_state() {
    static Override o;
    return o;
}

}  // namespace

std::string library_name() {
    Override& o = override_state();
    std::lock_guard lock(o.mutex);
    return o.path.empty() ? std::string(DRIVER_LIBRARY) : o.path;
}

void set_library_for_tests(std::string path) {
    Override& o = override_state();
    std::lock_guard lock(o.mutex);
    o.path = std::move(path);
}

std::expected<Library, std::string> Library::open() {
    std::string name = library_name();
    auto lib = dl::Library::load_system(name);
    if (!lib) return std::unexpected(fmt::format("loading {} failed: {}", DRIVER_LIBRARY, lib.error()));
    return Library(std::move(*lib));
}

}  // namespace zlv::platform::nvml
