#include "core/gpu_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace zlv::core {

namespace {

// Threads get the same 2 MiB stack on every platform (glibc's default follows ulimit -s).
constexpr std::size_t WORKER_STACK_BYTES = 2u << 20;

struct Start {
    char name[16];
    std::function<void()> body;
};

// Workers are never joined on release, so one may still be expanding a matrix (on the oneTBB
// pool) when the process exits. Exit waits for them, bounded, before the libraries' own
// teardown pulls the pool from under them.
struct Live {
    std::mutex mutex;
    std::condition_variable idle;
    unsigned count = 0;
};
Live& live() {
    static Live* l = new Live;  // never destroyed: the exit handler and late workers use it
    return *l;
}
constexpr auto EXIT_WAIT = std::chrono::seconds(30);

void wait_for_workers_at_exit() {
    Live& l = live();
    std::unique_lock lock(l.mutex);
    l.idle.wait_for(lock, EXIT_WAIT, [&] { return l.count == 0; });
}

void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    pthread_setname_np(pthread_self(), start->name);
    start->body();
    start.reset();
    Live& l = live();
    std::lock_guard lock(l.mutex);
    if (--l.count == 0) l.idle.notify_all();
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
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { std::atexit(wait_for_workers_at_exit); });
    {
        std::lock_guard lock(live().mutex);
        ++live().count;
    }
    pthread_t thread;
    int e = pthread_create(&thread, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (e != 0) {
        std::lock_guard lock(live().mutex);
        --live().count;
        return std::unexpected(std::error_code(e, std::system_category()).message());
    }
    start.release();  // the thread owns it now
    return thread;
}

}  // namespace zlv::core
