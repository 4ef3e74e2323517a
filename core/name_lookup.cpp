#include "name_lookup.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "racing_handler.hpp"
#include "runtime.hpp"

namespace velmora::name_lookup {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Signature = void(Answer);

Answer look_up(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc == EAI_SYSTEM) return std::unexpected(std::system_category().message(errno));
    if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    Endpoints endpoints;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    if (endpoints.empty()) return std::unexpected(std::string("no address found"));
    return endpoints;
}

// One lookup asked for. Its caller's handler is taken by the thread that answers, or by the
// caller's cancel, which completes the wait at once; whoever comes second finds nothing.
struct Asked {
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<runtime::RacingHandler<Signature>> waiter = std::make_shared<runtime::RacingHandler<Signature>>();
};

}  // namespace

struct Lookups::State {
    explicit State(std::size_t limit) : in_flight(std::max<std::size_t>(limit, 1)) {}

    const std::size_t in_flight;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Asked>> queue;
    std::vector<std::shared_ptr<Asked>> running;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

// Each thread holds the state: it may outlive the Lookups object, stuck in getaddrinfo.
void work(const std::shared_ptr<Lookups::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->queue.empty()) {
            auto asked = std::move(state->queue.front());
            state->queue.pop_front();
            if (!asked->waiter->waiting()) continue;  // nobody waits for it any more
            state->running.push_back(asked);
            lock.unlock();
            Answer answer = look_up(asked->host, asked->port);
            if (auto handler = asked->waiter->take()) std::move(*handler).complete(std::move(answer));
            lock.lock();
            std::erase(state->running, asked);
            continue;
        }
        if (state->stopping) break;
        ++state->idle;
        const bool woken = state->wake.wait_for(lock, Lookups::keep_alive,
                                                [&] { return !state->queue.empty() || state->stopping; });
        --state->idle;
        if (!woken) break;
    }
    --state->threads;
}

// Queues `asked`; why not when no thread can take it.
std::optional<std::string> submit(const std::shared_ptr<Lookups::State>& state, std::shared_ptr<Asked> asked) {
    const std::lock_guard lock(state->mutex);
    if (state->stopping) return "shut down";
    // Callers that gave up leave their lookups behind while every thread is stuck: dropped here,
    // the queue stays as long as the lookups still waited for.
    std::erase_if(state->queue, [](const auto& queued) { return !queued->waiter->waiting(); });
    state->queue.push_back(std::move(asked));
    if (state->queue.size() <= state->idle || state->threads >= state->in_flight) {
        state->wake.notify_one();
        return std::nullopt;
    }
    try {
        std::thread thread([state] { work(state); });
        ::pthread_setname_np(thread.native_handle(), runtime::thread_name);
        thread.detach();
        ++state->threads;
    } catch (const std::system_error&) {
        // With other threads alive the lookup waits its turn; with none, nothing would run it.
        if (state->threads == 0) {
            state->queue.pop_back();
            return "no thread for the lookup";
        }
    }
    return std::nullopt;
}

asio::awaitable<Answer> answer_of(std::shared_ptr<Lookups::State> state, std::string host, std::uint16_t port) {
    return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [state = std::move(state), host = std::move(host), port](auto handler) mutable {
            auto asked = std::make_shared<Asked>();
            asked->host = std::move(host);
            asked->port = port;
            runtime::put_cancellable(asked->waiter, runtime::PendingHandler<Signature>(std::move(handler)),
                                     Answer(std::unexpected(std::string("cancelled"))));
            auto refused = submit(state, asked);
            if (!refused) return;
            if (auto taken = asked->waiter->take()) std::move(*taken).complete(std::unexpected(std::move(*refused)));
        },
        asio::use_awaitable);
}

Clock::time_point deadline_after(Clock::duration limit) {
    const auto now = Clock::now();
    if (limit <= Clock::duration::zero()) return now;
    if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + limit;
}

}  // namespace

Lookups::Lookups(std::size_t in_flight) : state_(std::make_shared<State>(in_flight)) {}

Lookups::~Lookups() { shutdown(); }

void Lookups::shutdown() {
    std::vector<runtime::PendingHandler<Signature>> waiting;
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        // Taken from the lookups, so that a thread that returns from getaddrinfo later finds
        // nothing to resume on a runtime that may be gone by then.
        for (const auto& asked : state_->queue) {
            if (auto handler = asked->waiter->take()) waiting.push_back(std::move(*handler));
        }
        for (const auto& asked : state_->running) {
            if (auto handler = asked->waiter->take()) waiting.push_back(std::move(*handler));
        }
        state_->queue.clear();
        state_->wake.notify_all();
    }
    for (auto& handler : waiting) std::move(handler).complete(std::unexpected(std::string("shut down")));
}

std::size_t Lookups::threads() const {
    const std::lock_guard lock(state_->mutex);
    return state_->threads;
}

asio::awaitable<Answer> resolve(Lookups& lookups, std::string host, std::uint16_t port, Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    // A NUL would cut the name short inside the resolver.
    if (host.find('\0') != std::string::npos) co_return std::unexpected(std::string(::gai_strerror(EAI_NONAME)));
    boost::system::error_code not_literal;
    const auto literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) co_return Endpoints{tcp::endpoint(literal, port)};
    const auto deadline = deadline_after(limit);
    if (deadline == Clock::time_point::max()) co_return co_await answer_of(lookups.state_, std::move(host), port);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto outcome = co_await (answer_of(lookups.state_, std::move(host), port) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::unexpected(std::string("timed out"));
}

asio::awaitable<Answer> resolve(std::string host, std::uint16_t port, Clock::duration limit) {
    return resolve(runtime::runtime().name_lookups(), std::move(host), port, limit);
}

}  // namespace velmora::name_lookup
