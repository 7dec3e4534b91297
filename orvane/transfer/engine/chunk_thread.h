#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace orvane {

// The stack size of the engine's threads (and of the worker that calls it), in
// bytes; 0 where the system's default must stay (the sanitizers' builds).
std::size_t engine_thread_stack_size();

// A plain thread for one range, with a smaller stack than the system's default.
// A default stack (8 MiB on Linux) is more than the C library keeps for reuse
// once a few ranges run at once, so every range of a small file would map,
// guard and unmap a stack of its own; a range needs far less.
class ChunkThread {
public:
    // Starts `body` at once. Throws std::system_error when no thread can be had.
    explicit ChunkThread(std::function<void()> body);
    ChunkThread(ChunkThread &&other) noexcept;
    ChunkThread &operator=(ChunkThread &&) = delete;
    ChunkThread(const ChunkThread &) = delete;
    ChunkThread &operator=(const ChunkThread &) = delete;
    ~ChunkThread(); // joins a thread not joined yet

    void join();

private:
    struct Handle;
    std::unique_ptr<Handle> _handle;
};

} // namespace orvane
