#include "runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace velmora::runtime {

namespace {

[[noreturn]] void cannot_start(const std::system_error& error) {
    std::fprintf(stderr, "velmora: cannot start the asynchronous runtime's threads: %s\n", error.what());
    std::abort();
}

// Set on every thread the runtime starts: such a thread cannot wait for the runtime to stop.
thread_local bool on_runtime_thread = false;

}  // namespace

// Threads are named by the side that starts them, so the name is in place before anyone can look.
void name_thread(std::thread& thread) { ::pthread_setname_np(thread.native_handle(), thread_name); }

// ---- blocking pool ----

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_gone_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::shutdown(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    abandoned_ = true;
    wake_.notify_all();
    all_gone_.wait_for(lock, limit, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (abandoned_) return;
    // Idle threads take queued jobs first; a new thread only for jobs that no idle one can take.
    if (jobs_.size() <= idle_ || threads_ >= max_threads) {
        wake_.notify_one();
        return;
    }
    try {
        std::thread thread(&BlockingPool::work, this);
        name_thread(thread);
        thread.detach();
        ++threads_;
    } catch (const std::system_error& error) {
        // With other threads alive the job waits its turn; with none, nothing would ever run it.
        if (threads_ == 0) cannot_start(error);
    }
}

void BlockingPool::work() {
    on_runtime_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty() && !abandoned_) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // whatever the job captured goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woken = wake_.wait_for(lock, keep_alive, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken) break;
    }
    --threads_;
    all_gone_.notify_all();
}

// ---- runtime ----

Runtime::Runtime(std::size_t workers) : io_(static_cast<int>(workers)), lookups_(io_.get_executor()) {
    work_.emplace(io_.get_executor());
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            workers_.emplace_back([this] {
                on_runtime_thread = true;
                io_.run();
            });
            name_thread(workers_.back());
        }
    } catch (const std::system_error& error) {
        cannot_start(error);
    }
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void Runtime::shutdown() {
    if (on_runtime_thread) return;
    const std::lock_guard lock(shutdown_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    work_.reset();
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    blocking_.shutdown();
    lookups_.shutdown();
}

asio::any_io_executor default_executor() { return runtime().get_executor(); }

Runtime& runtime() {
    // Never destroyed: tasks still running at exit end with the process instead of being joined.
    static Runtime* const instance = new Runtime(2);
    return *instance;
}

}  // namespace velmora::runtime
