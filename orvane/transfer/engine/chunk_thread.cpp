#include "orvane/transfer/engine/chunk_thread.h"

#include <exception>
#include <pthread.h>
#include <system_error>

namespace orvane {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own frames need the room.
constexpr std::size_t STACK_SIZE = 0;
#else
// As much as a Windows thread has by default: curl, TLS and the callbacks fit.
constexpr std::size_t STACK_SIZE = 1024 * 1024;
#endif

void *run(void *body) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()> *>(body));
    try {
        (*owned)();
    } catch (...) {
        std::terminate(); // as a std::thread would
    }
    return nullptr;
}

} // namespace

std::size_t engine_thread_stack_size() {
    return STACK_SIZE;
}

struct ChunkThread::Handle {
    pthread_t thread{};
    bool joinable = false;
};

ChunkThread::ChunkThread(std::function<void()> body)
    : _handle(std::make_unique<Handle>()) {
    pthread_attr_t attributes;
    if (const int e = pthread_attr_init(&attributes); e != 0)
        throw std::system_error(e, std::generic_category());
    if (STACK_SIZE != 0) pthread_attr_setstacksize(&attributes, STACK_SIZE);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const int e = pthread_create(&_handle->thread, &attributes, run, owned.get());
    pthread_attr_destroy(&attributes);
    if (e != 0) throw std::system_error(e, std::generic_category());
    owned.release(); // the thread's now
    _handle->joinable = true;
}

ChunkThread::ChunkThread(ChunkThread &&other) noexcept = default;

ChunkThread::~ChunkThread() {
    join();
}

void ChunkThread::join() {
    if (!_handle || !_handle->joinable) return;
    pthread_join(_handle->thread, nullptr);
    _handle->joinable = false;
}

} // namespace orvane
