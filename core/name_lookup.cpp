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
#include <unordered_map>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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
// None: a thread has taken the lookup up; otherwise why none will.
using StartSignature = void(std::optional<std::string>);

// What the resolver said of a name, and whether it is the name's own answer rather than the
// state of the network at this moment.
struct Looked {
    Answer answer;
    bool definite = false;
};

bool no_such_name(int rc) {
#ifdef EAI_NODATA
    if (rc == EAI_NODATA) return true;
#endif
    return rc == EAI_NONAME;
}

// Looks the name up once for every port: the callers' ports are put in afterwards. The first
// `kept_addresses` addresses are kept.
Looked look_up(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &list);
    if (rc == EAI_SYSTEM) return {std::unexpected(std::system_category().message(errno))};
    if (rc != 0) return {std::unexpected(std::string(::gai_strerror(rc))), no_such_name(rc)};
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    Endpoints endpoints;
    for (const addrinfo* entry = list; entry != nullptr && endpoints.size() < Lookups::kept_addresses;
         entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    if (endpoints.empty()) return {std::unexpected(std::string("no address found")), true};
    return {std::move(endpoints), true};
}

Answer with_port(const Answer& answer, std::uint16_t port) {
    if (!answer) return answer;
    Endpoints endpoints = *answer;
    for (auto& endpoint : endpoints) endpoint.port(port);
    return endpoints;
}

struct Waiter {
    std::uint16_t port = 0;
    std::shared_ptr<runtime::RacingHandler<Signature>> handler;
};

// One name: waiting for a thread, in getaddrinfo, or answered and remembered. Its callers' handlers
// are taken by the thread or by the callers' own cancels, whoever comes first.
struct Entry {
    enum class Stage { queued, running, done };
    std::string host;
    Stage stage = Stage::queued;
    std::vector<std::shared_ptr<runtime::RacingHandler<StartSignature>>> starting;
    std::vector<Waiter> answering;
    std::optional<Answer> answer;
    Clock::time_point done_at;
    // Callers that joined while it was queued and have not put their handler in `starting` yet.
    std::size_t arriving = 0;

    // Somebody still waits for this lookup to start or to answer.
    bool wanted() const {
        return arriving > 0 || std::ranges::any_of(starting, [](const auto& h) { return h->waiting(); }) ||
               std::ranges::any_of(answering, [](const Waiter& w) { return w.handler->waiting(); });
    }
};

}  // namespace

struct Lookups::State {
    State(std::size_t limit, Clock::duration remember_for)
        : ceiling(std::max<std::size_t>(limit, 1)), remember_for(remember_for) {}

    const std::size_t ceiling;
    const Clock::duration remember_for;
    mutable std::mutex mutex;
    std::condition_variable wake;
    // Every name queued, running or remembered, by name.
    std::unordered_map<std::string, std::shared_ptr<Entry>> names;
    std::deque<std::shared_ptr<Entry>> queue;
    // The answered names, oldest first.
    std::deque<std::shared_ptr<Entry>> remembered;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    // The timer that lets remembered answers go, and whether it is set (or about to be). Held
    // weakly: a thread left in getaddrinfo keeps the state after the executor's context is gone.
    std::weak_ptr<Expiry> expiry;
    bool expiry_set = false;

    void forget(const std::shared_ptr<Entry>& entry) {
        const auto found = names.find(entry->host);
        if (found != names.end() && found->second == entry) names.erase(found);
    }

    void forget_old(Clock::time_point now) {
        while (!remembered.empty() &&
               (remembered.size() > remembered_names || now - remembered.front()->done_at >= remember_for)) {
            forget(remembered.front());
            remembered.pop_front();
        }
    }

    void remember(const std::shared_ptr<Entry>& entry);

    // Names whose callers all gave up while they waited for a thread are never looked up.
    void drop_unwanted() {
        std::erase_if(queue, [this](const std::shared_ptr<Entry>& entry) {
            if (entry->wanted()) return false;
            forget(entry);
            return true;
        });
    }
};

// The timer that lets remembered answers go when their time is up. Only the Lookups object holds
// it; the handlers hold it weakly, so that it never outlives the context of its executor.
struct Lookups::Expiry {
    explicit Expiry(asio::any_io_executor strand) : timer(std::move(strand)) {}
    // Touched only on its strand.
    asio::steady_timer timer;
    std::weak_ptr<State> state;
};

namespace {

// On the expiry strand: lets the answers whose time is up go and waits for the next to be due;
// stops once none is remembered (the next answer remembered sets it again).
void expire_due(const std::shared_ptr<Lookups::Expiry>& expiry) {
    const auto state = expiry->state.lock();
    if (!state) return;
    Clock::time_point next;
    {
        const std::lock_guard lock(state->mutex);
        state->forget_old(Clock::now());
        if (state->stopping || state->remembered.empty()) {
            state->expiry_set = false;
            return;
        }
        next = state->remembered.front()->done_at + state->remember_for;
    }
    expiry->timer.expires_at(next);
    expiry->timer.async_wait([weak = std::weak_ptr(expiry)](boost::system::error_code error) {
        if (error) return;  // cancelled at shutdown
        if (const auto owner = weak.lock()) expire_due(owner);
    });
}

}  // namespace

// Called with the state locked and not stopping. The timer is held only for the post, within the
// lock: the Lookups object, which stops under the same lock, then holds the last reference and
// lets it go before the executor's context.
void Lookups::State::remember(const std::shared_ptr<Entry>& entry) {
    remembered.push_back(entry);
    forget_old(entry->done_at);
    if (expiry_set) return;
    const auto owner = expiry.lock();
    if (!owner) return;
    expiry_set = true;
    asio::post(owner->timer.get_executor(), [weak = expiry] {
        if (const auto held = weak.lock()) expire_due(held);
    });
}

namespace {

// Each thread holds the state: it may outlive the Lookups object, stuck in getaddrinfo.
void work(const std::shared_ptr<Lookups::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->queue.empty()) {
            auto entry = std::move(state->queue.front());
            state->queue.pop_front();
            if (!entry->wanted()) {
                state->forget(entry);
                continue;
            }
            entry->stage = Entry::Stage::running;
            auto starting = std::exchange(entry->starting, {});
            lock.unlock();
            for (const auto& racing : starting) {
                if (auto handler = racing->take()) std::move(*handler).complete(std::nullopt);
            }
            const auto asked_at = Clock::now();
            auto [answer, definite] = look_up(entry->host);
            lock.lock();
            entry->stage = Entry::Stage::done;
            entry->answer = answer;
            entry->done_at = Clock::now();
            auto answering = std::exchange(entry->answering, {});
            if (!state->stopping) {
                // Its callers still get it; later ones ask the resolver again.
                if (definite || entry->done_at - asked_at >= Lookups::slow_failure) {
                    state->remember(entry);
                } else {
                    state->forget(entry);
                }
            }
            lock.unlock();
            for (const auto& waiter : answering) {
                if (auto handler = waiter.handler->take()) std::move(*handler).complete(with_port(answer, waiter.port));
            }
            lock.lock();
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

void* thread_main(void* argument) {
    const std::unique_ptr<std::shared_ptr<Lookups::State>> state(static_cast<std::shared_ptr<Lookups::State>*>(argument));
    ::pthread_setname_np(::pthread_self(), runtime::thread_name);
    work(*state);
    return nullptr;
}

// A detached thread with a stack of the fixed size; false when the system refuses one.
bool start_thread(const std::shared_ptr<Lookups::State>& state) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, Lookups::stack_size);
    auto* argument = new std::shared_ptr<Lookups::State>(state);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attributes, &thread_main, argument);
    ::pthread_attr_destroy(&attributes);
    if (rc == 0) return true;
    delete argument;
    return false;
}

// Queues a new name; why not when no thread can take it. Called with the state locked.
std::optional<std::string> submit(const std::shared_ptr<Lookups::State>& state, const std::shared_ptr<Entry>& entry) {
    state->drop_unwanted();
    state->queue.push_back(entry);
    state->names.emplace(entry->host, entry);
    if (state->queue.size() <= state->idle || state->threads >= state->ceiling) {
        state->wake.notify_one();
        return std::nullopt;
    }
    if (start_thread(state)) {
        ++state->threads;
        return std::nullopt;
    }
    // With other threads alive the name waits its turn; with none, nothing would look it up.
    if (state->threads > 0) return std::nullopt;
    state->queue.pop_back();
    state->forget(entry);
    return "no thread for the lookup";
}

// Where a caller of `host` stands: an answer already, or the entry to wait on.
struct Joined {
    std::optional<Answer> answer;
    std::shared_ptr<Entry> entry;
};

Joined join(const std::shared_ptr<Lookups::State>& state, const std::string& host, std::uint16_t port) {
    const std::lock_guard lock(state->mutex);
    if (state->stopping) return {.answer = std::unexpected(std::string("shut down"))};
    state->forget_old(Clock::now());
    if (const auto found = state->names.find(host); found != state->names.end()) {
        const auto& entry = found->second;
        if (entry->answer) return {.answer = with_port(*entry->answer, port)};
        ++entry->arriving;
        return {.entry = entry};
    }
    auto entry = std::make_shared<Entry>();
    entry->host = host;
    entry->arriving = 1;
    if (auto refused = submit(state, entry)) return {.answer = std::unexpected(std::move(*refused))};
    return {.entry = std::move(entry)};
}

// Completes once a thread has taken `entry` up (at once when one has).
asio::awaitable<std::optional<std::string>> started(std::shared_ptr<Lookups::State> state, std::shared_ptr<Entry> entry) {
    return asio::async_initiate<decltype(asio::use_awaitable), StartSignature>(
        [state = std::move(state), entry = std::move(entry)](auto handler) mutable {
            auto racing = std::make_shared<runtime::RacingHandler<StartSignature>>();
            runtime::put_cancellable(racing, runtime::PendingHandler<StartSignature>(std::move(handler)),
                                     std::optional<std::string>("cancelled"));
            std::optional<std::optional<std::string>> now;
            {
                const std::lock_guard lock(state->mutex);
                --entry->arriving;
                if (state->stopping) {
                    now.emplace("shut down");
                } else if (entry->stage != Entry::Stage::queued) {
                    now.emplace(std::nullopt);
                } else {
                    entry->starting.push_back(racing);
                }
            }
            if (!now) return;
            if (auto taken = racing->take()) std::move(*taken).complete(std::move(*now));
        },
        asio::use_awaitable);
}

asio::awaitable<Answer> answer_of(std::shared_ptr<Lookups::State> state, std::shared_ptr<Entry> entry, std::uint16_t port) {
    return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [state = std::move(state), entry = std::move(entry), port](auto handler) mutable {
            auto racing = std::make_shared<runtime::RacingHandler<Signature>>();
            runtime::put_cancellable(racing, runtime::PendingHandler<Signature>(std::move(handler)),
                                     Answer(std::unexpected(std::string("cancelled"))));
            std::optional<Answer> now;
            {
                const std::lock_guard lock(state->mutex);
                if (entry->answer) {
                    now = with_port(*entry->answer, port);
                } else if (state->stopping) {
                    now = std::unexpected(std::string("shut down"));
                } else {
                    entry->answering.push_back(Waiter{port, racing});
                }
            }
            if (!now) return;
            if (auto taken = racing->take()) std::move(*taken).complete(std::move(*now));
        },
        asio::use_awaitable);
}

Clock::time_point deadline_after(Clock::time_point start, Clock::duration limit) {
    if (limit <= Clock::duration::zero()) return start;
    if (limit > Clock::time_point::max() - start) return Clock::time_point::max();
    return start + limit;
}

// The outcome of `operation`, or none once `deadline` has passed.
template <typename T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> operation, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (deadline == Clock::time_point::max()) co_return co_await std::move(operation);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

}  // namespace

Lookups::Lookups(asio::any_io_executor executor, std::size_t ceiling, Clock::duration remember_for) {
    expiry_ = std::make_shared<Expiry>(asio::make_strand(std::move(executor)));
    state_ = std::make_shared<State>(ceiling, remember_for);
    state_->expiry = expiry_;
    expiry_->state = state_;
}

Lookups::~Lookups() { shutdown(); }

void Lookups::shutdown() {
    std::vector<runtime::PendingHandler<StartSignature>> starting;
    std::vector<runtime::PendingHandler<Signature>> answering;
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        // Taken from the lookups, so that a thread that returns from getaddrinfo later finds
        // nothing to resume on a runtime that may be gone by then.
        for (const auto& [host, entry] : state_->names) {
            for (const auto& racing : entry->starting) {
                if (auto handler = racing->take()) starting.push_back(std::move(*handler));
            }
            for (const auto& waiter : entry->answering) {
                if (auto handler = waiter.handler->take()) answering.push_back(std::move(*handler));
            }
        }
        state_->names.clear();
        state_->queue.clear();
        state_->remembered.clear();
        state_->wake.notify_all();
        // Its waits end now; a context that no longer runs drops the cancel with the wait.
        if (state_->expiry_set) {
            asio::post(expiry_->timer.get_executor(), [weak = state_->expiry] {
                if (const auto owner = weak.lock()) owner->timer.cancel();
            });
        }
    }
    for (auto& handler : starting) std::move(handler).complete(std::string("shut down"));
    for (auto& handler : answering) std::move(handler).complete(std::unexpected(std::string("shut down")));
}

std::size_t Lookups::threads() const {
    const std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t Lookups::remembered_addresses() const {
    const std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& entry : state_->remembered) {
        if (entry->answer && *entry->answer) count += (*entry->answer)->size();
    }
    return count;
}

asio::awaitable<Lookups::Timed> resolve_timed(Lookups& lookups, std::string host, std::uint16_t port,
                                              Clock::duration limit, Clock::duration thread_wait) {
    const auto now = Clock::now();
    // A NUL would cut the name short inside the resolver.
    if (host.find('\0') != std::string::npos) {
        co_return Lookups::Timed{std::unexpected(std::string(::gai_strerror(EAI_NONAME))), now};
    }
    boost::system::error_code not_literal;
    const auto literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) co_return Lookups::Timed{Endpoints{tcp::endpoint(literal, port)}, now};
    auto state = lookups.state_;
    auto joined = join(state, host, port);
    if (joined.answer) co_return Lookups::Timed{std::move(*joined.answer), now};
    const auto got_thread = co_await before(started(state, joined.entry), deadline_after(now, thread_wait));
    if (!got_thread) co_return Lookups::Timed{std::unexpected(std::string(no_thread)), Clock::now()};
    if (*got_thread) co_return Lookups::Timed{std::unexpected(std::move(**got_thread)), Clock::now()};
    const auto began = Clock::now();
    auto answer = co_await before(answer_of(std::move(state), std::move(joined.entry), port), deadline_after(began, limit));
    if (!answer) co_return Lookups::Timed{std::unexpected(std::string("timed out")), began};
    co_return Lookups::Timed{std::move(*answer), began};
}

asio::awaitable<Answer> resolve(Lookups& lookups, std::string host, std::uint16_t port, Clock::duration limit) {
    co_return (co_await resolve_timed(lookups, std::move(host), port, limit, limit)).answer;
}

asio::awaitable<Lookups::Timed> resolve_timed(std::string host, std::uint16_t port, Clock::duration limit,
                                              Clock::duration thread_wait) {
    return resolve_timed(runtime::runtime().name_lookups(), std::move(host), port, limit, thread_wait);
}

asio::awaitable<Answer> resolve(std::string host, std::uint16_t port, Clock::duration limit) {
    return resolve(runtime::runtime().name_lookups(), std::move(host), port, limit);
}

}  // namespace velmora::name_lookup
