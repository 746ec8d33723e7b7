#include "core/gpu_thread.hpp"

#include <cstring>
#include <system_error>

namespace zlv::core {

namespace {

// Threads get the same 2 MiB stack on every platform (glibc's default follows ulimit -s).
constexpr std::size_t WORKER_STACK_BYTES = 2u << 20;

struct Start {
    char name[16];
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    pthread_setname_np(pthread_self(), start->name);
    start->body();
    return nullptr;
}

}  // namespace

std::expected<pthread_t, std::string> start_named_thread(const char* name, std::function<void()> body) {
    auto start = std::make_unique<Start>();
    std::strncpy(start->name, name, sizeof start->name - 1);
    start->name[sizeof start->name - 1] = '\0';
    start->body = std::move(body);
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(std::error_code(e, std::system_category()).message());
    pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
    pthread_t thread;
    int e = pthread_create(&thread, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (e != 0) return std::unexpected(std::error_code(e, std::system_category()).message());
    start.release();  // the thread owns it now
    return thread;
}

}  // namespace zlv::core
