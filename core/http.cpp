#include "http.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime.hpp"
#include "text.hpp"

namespace velmora::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// While this much body waits for its reader, the transfer is paused.
constexpr std::size_t body_high_water = 1 << 20;
// The most of a redirect's own body that is read and thrown away. Past it the hop ends there (its
// connection closed) and the redirect is followed: a host that never ends that body would
// otherwise hold the transfer, its bytes counted against no limit of the caller's.
constexpr std::uint64_t redirect_body_limit = 4 << 10;
constexpr long receive_buffer_size = 256 * 1024;

void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The TLS library registered its clean-up by now; handlers run in reverse order, so the
        // runtime's threads stop driving transfers before that clean-up pulls the state away.
        std::atexit([] { runtime::runtime().shutdown(); });
    });
}

CoreError network(std::string message, CoreError::NetworkReason reason = CoreError::NetworkReason::Other) {
    return CoreError::Network{std::move(message), reason};
}

CoreError::NetworkReason reason_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return CoreError::NetworkReason::TimedOut;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return CoreError::NetworkReason::CouldNotConnect;
        default:
            return CoreError::NetworkReason::Other;
    }
}

// Field content as HTTP allows it: no control characters but the tab.
bool is_header_value(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Any "scheme://..." token inside a message becomes "scheme://host".
std::string redact_urls_in(std::string_view message) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t mark = message.find("://", pos);
        if (mark == std::string_view::npos) break;
        std::size_t start = mark;
        while (start > pos && std::isalnum(static_cast<unsigned char>(message[start - 1])) != 0) --start;
        while (start > pos && (message[start - 1] == '+' || message[start - 1] == '-' || message[start - 1] == '.')) {
            --start;
        }
        std::size_t end = mark + 3;
        while (end < message.size() && message[end] != ' ' && message[end] != '\'' && message[end] != '"' &&
               message[end] != '\n' && message[end] != '\t') {
            ++end;
        }
        out.append(message.substr(pos, start - pos));
        out += redact_url(message.substr(start, end - start));
        pos = end;
    }
    out.append(message.substr(pos));
    return out;
}

CoreError curl_error(CURLcode code, const char* buffer) {
    std::string message = buffer != nullptr && buffer[0] != '\0' ? buffer : curl_easy_strerror(code);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return network(redact_urls_in(message), reason_of(code));
}

struct UrlHandle {
    CURLU* handle = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(handle); }

    std::optional<std::string> get(CURLUPart part) const {
        char* value = nullptr;
        if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    }
};

// The scheme of an absolute http or https address with a host (https only when asked), or an
// error saying why not.
Result<std::string> http_scheme_of(const UrlHandle& url, bool https_only) {
    const auto scheme = url.get(CURLUPART_SCHEME);
    if (https_only && scheme != "https") return std::unexpected(network("only https addresses are requested"));
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
        return std::unexpected(network("only http and https addresses are requested"));
    }
    const auto host = url.get(CURLUPART_HOST);
    if (!host || host->empty()) return std::unexpected(network("the address has no host"));
    return *scheme;
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    const std::string wanted = text::ascii_lower(name);
    for (const Header& header : headers) {
        if (header.name.size() == wanted.size() && text::ascii_lower(header.name) == wanted) return header.value;
    }
    return std::nullopt;
}

std::string redact_url(std::string_view url) {
    // The scheme is what stands before the first colon; a "://" further on belongs to the path or
    // the query ("s:w?token=SECRET://x") and is no place to start the host from.
    const std::size_t mark = url.find(':');
    const bool scheme_chars = std::ranges::all_of(url.substr(0, mark), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    });
    if (mark == std::string_view::npos || !scheme_chars || !url.substr(mark).starts_with("://")) return "(address)";
    std::string_view rest = url.substr(mark + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    return std::string(url.substr(0, mark)) + "://" + std::string(authority);
}

namespace detail {

using Strand = asio::strand<runtime::Runtime::executor_type>;

// Moves a waiting handler out of its place and runs it on its own executor with `args`.
template <typename Signature, typename... Args>
void complete(std::optional<runtime::PendingHandler<Signature>>& waiting, Args&&... args) {
    auto handler = std::move(*waiting);
    waiting.reset();
    std::move(handler).complete(std::forward<Args>(args)...);
}

// One socket that libcurl wants watched. Only the strand touches it.
struct SocketWatch {
    SocketWatch(const Strand& strand, curl_socket_t fd) : descriptor(strand), fd(fd) { descriptor.assign(fd); }

    asio::posix::stream_descriptor descriptor;  // borrows the fd: released, never closed, by us
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool scheduled = false;  // an action for it is already posted
    bool alive = true;
};

class Multi : public std::enable_shared_from_this<Multi> {
public:
    explicit Multi(runtime::Runtime::executor_type executor)
        : handle_(curl_multi_init()), strand_(asio::make_strand(executor)), timer_(strand_) {
        if (handle_ == nullptr) {
            // Only a process out of memory gets here; there is no error value for a client.
            std::fprintf(stderr, "velmora: cannot set up the HTTP client\n");
            std::abort();
        }
        curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
        curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
        curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
    }

    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    ~Multi() {
        curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, nullptr);
        for (auto& [fd, watch] : sockets_) {
            watch->alive = false;
            watch->descriptor.release();  // libcurl closes its own sockets
        }
        curl_multi_cleanup(handle_);
    }

    const Strand& strand() const { return strand_; }

    // On the strand.
    void add(const std::shared_ptr<Exchange>& exchange, CURL* easy);
    void remove(CURL* easy);

private:
    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        return static_cast<Multi*>(self)->watch(fd, what);
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        static_cast<Multi*>(self)->set_timer(timeout_ms);
        return 0;
    }

    int watch(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            if (auto it = sockets_.find(fd); it != sockets_.end()) {
                it->second->alive = false;
                it->second->descriptor.release();
                sockets_.erase(it);
            }
            return 0;
        }
        auto& watch = sockets_[fd];
        if (!watch) {
            try {
                watch = std::make_shared<SocketWatch>(strand_, fd);
            } catch (const boost::system::system_error&) {
                sockets_.erase(fd);
                return -1;
            }
        }
        watch->wanted = what;
        arm(watch);
        return 0;
    }

    void arm(const std::shared_ptr<SocketWatch>& watch) {
        wait(watch, &SocketWatch::reading, CURL_POLL_IN, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
        wait(watch, &SocketWatch::writing, CURL_POLL_OUT, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }

    // Waits once for the socket to become ready in one direction, when curl wants that direction
    // and no wait for it is pending yet; `pending` marks the wait in flight.
    void wait(const std::shared_ptr<SocketWatch>& watch, bool SocketWatch::*pending, int poll,
              asio::posix::descriptor_base::wait_type type, int select) {
        if ((watch->wanted & poll) == 0 || watch.get()->*pending) return;
        watch.get()->*pending = true;
        watch->descriptor.async_wait(type, [weak = weak_from_this(), watch, pending, poll, select](boost::system::error_code error) {
            watch.get()->*pending = false;
            auto self = weak.lock();
            if (!self || error || !watch->alive) return;
            if ((watch->wanted & poll) != 0) self->act(watch->fd, select);
            if (watch->alive) self->arm(watch);
        });
    }

    void set_timer(long timeout_ms) {
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            if (error) return;
            if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t fd, int flags) {
        int running = 0;
        curl_multi_socket_action(handle_, fd, flags, &running);
        read_messages();
        recheck();
    }

    // Asio's reactor reports readiness on edges only, while libcurl expects to hear again about a
    // socket that still has data it did not read in one go. After each action the watched sockets
    // are therefore polled once, without waiting, and those that are ready get another action.
    void recheck() {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<SocketWatch>> watches;
        for (auto& [fd, watch] : sockets_) {
            if (watch->wanted == 0 || watch->scheduled) continue;
            short events = 0;
            if ((watch->wanted & CURL_POLL_IN) != 0) events |= POLLIN;
            if ((watch->wanted & CURL_POLL_OUT) != 0) events |= POLLOUT;
            fds.push_back(pollfd{fd, events, 0});
            watches.push_back(watch);
        }
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const short ready = fds[i].revents;
            if (ready == 0) continue;
            int flags = 0;
            if ((ready & (POLLIN | POLLHUP)) != 0) flags |= CURL_CSELECT_IN;
            if ((ready & POLLOUT) != 0) flags |= CURL_CSELECT_OUT;
            if ((ready & (POLLERR | POLLNVAL)) != 0) flags |= CURL_CSELECT_ERR;
            auto watch = watches[i];
            watch->scheduled = true;
            asio::post(strand_, [weak = weak_from_this(), watch, flags] {
                watch->scheduled = false;
                auto self = weak.lock();
                if (self && watch->alive) self->act(watch->fd, flags);
            });
        }
    }

    void read_messages();

    CURLM* handle_;
    Strand strand_;
    asio::steady_timer timer_;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Exchange>> active_;
};

// One request with its redirects and the final response's body. Everything but the final
// response's fixed fields is touched on the multi's strand only.
struct Exchange : std::enable_shared_from_this<Exchange> {
    using HeadersSignature = void(Result<void>);
    using ChunkSignature = void(Result<std::optional<std::string>>);

    Exchange(std::shared_ptr<Multi> multi, std::shared_ptr<const ClientOptions> options, Request request)
        : multi(std::move(multi)), options(std::move(options)), url(std::move(request.url)),
          extra_headers(std::move(request.headers)), limit(request.deadline ? request.deadline : this->options->deadline) {}

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    ~Exchange() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    std::shared_ptr<Multi> multi;
    std::shared_ptr<const ClientOptions> options;
    std::string url;  // the current hop's address; the final one once the headers are in
    std::vector<Header> extra_headers;
    std::optional<std::chrono::milliseconds> limit;  // the overall limit, from `begin` on
    std::optional<Clock::time_point> deadline;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    // The current hop.
    long status = 0;
    std::vector<Header> headers;
    bool headers_done = false;
    bool following = false;
    std::uint64_t redirect_body = 0;  // bytes of this redirect's own body read so far
    bool redirect_cut = false;        // the hop was ended at `redirect_body_limit`
    std::string next_url;
    std::vector<long> redirects;

    // The final response. Fixed once `final_ready` is set and the headers waiter has run.
    bool final_ready = false;
    std::optional<std::uint64_t> content_length;

    std::string pending;  // body received and not yet handed out
    bool paused = false;
    bool in_multi = false;
    bool finished = false;
    std::optional<CoreError> failure;
    std::uint64_t handed_out = 0;  // touched by the reader only

    std::optional<runtime::PendingHandler<HeadersSignature>> headers_waiter;
    std::optional<runtime::PendingHandler<ChunkSignature>> chunk_waiter;

    // ---- called from the reader's side ----

    template <typename Signature>
    void watch_cancellation(runtime::PendingHandler<Signature>& handler) {
        auto slot = handler.cancellation_slot();
        if (!slot.is_connected()) return;
        slot.assign([weak = weak_from_this(), strand = multi->strand()](asio::cancellation_type) {
            asio::post(strand, [weak] {
                if (auto self = weak.lock()) self->cancel<Signature>();
            });
        });
    }

    void begin(runtime::PendingHandler<HeadersSignature> handler) {
        if (limit) deadline = Clock::now() + *limit;
        asio::post(multi->strand(), [self = shared_from_this(), handler = std::move(handler)]() mutable {
            self->headers_waiter.emplace(std::move(handler));
            if (self->finished) {
                self->settle();
                return;
            }
            self->start_hop();
        });
    }

    void wait_chunk(runtime::PendingHandler<ChunkSignature> handler) {
        asio::post(multi->strand(), [self = shared_from_this(), handler = std::move(handler)]() mutable {
            self->chunk_waiter.emplace(std::move(handler));
            self->settle();
        });
    }

    // ---- on the strand ----

    void fail(CoreError error) {
        if (!failure) failure = std::move(error);
        abort();
        settle();
    }

    // A cancellation of the wait for `Signature`. One that arrives after that wait was answered
    // (the answer is on its way to the caller) must not take away what the caller now holds.
    template <typename Signature>
    void cancel() {
        const bool waiting = std::is_same_v<Signature, HeadersSignature> ? headers_waiter.has_value()
                                                                         : chunk_waiter.has_value();
        if (waiting) fail(network("request cancelled"));
    }

    // Takes the transfer out of libcurl; nothing more arrives.
    void abort() {
        if (in_multi) {
            in_multi = false;
            multi->remove(easy);
        }
        finished = true;
    }

    // Runs whichever waiter can be answered now.
    void settle() {
        if (headers_waiter) {
            if (final_ready) {
                complete(headers_waiter, Result<void>{});
            } else if (finished) {
                complete(headers_waiter, Result<void>(std::unexpected(failure.value_or(network("no response")))));
            }
        }
        if (chunk_waiter) {
            if (!pending.empty()) {
                std::string chunk = std::move(pending);
                pending.clear();
                complete(chunk_waiter, Result<std::optional<std::string>>(std::move(chunk)));
                // Resuming may hand over the held-back data at once, into `pending`.
                if (paused && in_multi) {
                    paused = false;
                    curl_easy_pause(easy, CURLPAUSE_CONT);
                }
            } else if (finished) {
                if (failure) {
                    complete(chunk_waiter, Result<std::optional<std::string>>(std::unexpected(*failure)));
                } else {
                    complete(chunk_waiter, Result<std::optional<std::string>>(std::nullopt));
                }
            }
        }
    }

    bool configure() {
        easy = curl_easy_init();
        if (easy == nullptr) return false;
        for (const Header& header : extra_headers) {
            const std::string line = header.name + ": " + header.value;
            curl_slist* grown = curl_slist_append(header_list, line.c_str());
            if (grown == nullptr) return false;
            header_list = grown;
        }
        curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Name lookups run on a thread of libcurl's, in getaddrinfo, which takes as long as the
        // system's resolver keeps trying (many seconds behind a network that drops DNS). A transfer
        // that fails or is taken out during its lookup would otherwise wait for that thread on
        // whichever runtime worker took it out, holding the worker, the Cancel and the exit. The
        // thread is left to end on its own instead.
        curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, options->user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
        const char* protocols = options->https_only ? "https" : "http,https";
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // No compression is asked for: once the reader pauses, libcurl inflates the rest of a read
        // into a buffer of its own, past both the back-pressure here and the caller's size limit.
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_size);
        if (options->low_speed) {
            // libcurl measures a rate: the bytes of the window spread over its seconds.
            const long seconds = std::max<long>(1, static_cast<long>(options->low_speed->window.count()));
            const auto per_second = static_cast<long>(
                std::max<std::uint64_t>(1, (options->low_speed->bytes + static_cast<std::uint64_t>(seconds) - 1) /
                                               static_cast<std::uint64_t>(seconds)));
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, per_second);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
            // The rate is only measured once connected; a handshake that never ends is a stall too.
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, seconds);
        }
        if (options->ca_bundle) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, options->ca_bundle->c_str());
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }
        return true;
    }

    void start_hop() {
        if (easy == nullptr && !configure()) return fail(network("cannot set up an HTTP transfer"));
        UrlHandle parsed;
        if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
            return fail(network("the address is not a valid URL"));
        }
        if (auto scheme = http_scheme_of(parsed, options->https_only); !scheme) return fail(std::move(scheme.error()));
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return fail(network("operation timed out", CoreError::NetworkReason::TimedOut));
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        status = 0;
        headers.clear();
        headers_done = false;
        following = false;
        redirect_body = 0;
        redirect_cut = false;
        next_url.clear();
        error_buffer[0] = '\0';
        in_multi = true;
        multi->add(shared_from_this(), easy);
    }

    // libcurl finished the current hop.
    void on_done(CURLcode code) {
        in_multi = false;
        if (failure) return fail(*failure);
        // A redirect whose body was cut short ends with the write error that cut it.
        const bool cut = following && redirect_cut && code == CURLE_WRITE_ERROR;
        if (code != CURLE_OK && !cut) return fail(curl_error(code, error_buffer.data()));
        if (following) {
            url = std::move(next_url);
            return start_hop();
        }
        finished = true;
        if (!final_ready) failure = network("the server sent no response");
        settle();
    }

    // A redirect's target, checked; the error fails the exchange.
    Result<std::string> redirect_target(std::string_view location) const {
        if (redirects.size() >= options->max_redirects) return std::unexpected(network("too many redirects"));
        UrlHandle target;
        if (curl_url_set(target.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
            return std::unexpected(network("the address is not a valid URL"));
        }
        const std::string wanted(text::trim(location));
        if (curl_url_set(target.handle, CURLUPART_URL, wanted.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
            return std::unexpected(network("redirect to an address that is not a valid URL"));
        }
        auto scheme = http_scheme_of(target, options->https_only);
        if (!scheme) return std::unexpected(network("redirect refused: " + scheme.error().get_if<CoreError::Network>()->message));
        if (*scheme == "http" && starts_with_ascii_ci(url, "https:")) {
            return std::unexpected(network("redirect from https to http refused"));
        }
        auto text = target.get(CURLUPART_URL);
        if (!text) return std::unexpected(network("redirect to an address that is not a valid URL"));
        return std::move(*text);
    }

    // The end of a response's header block: either a redirect to follow or the final response.
    bool end_of_headers() {
        headers_done = true;
        if (const auto location = find_header(headers, "location"); location && is_followed_redirect(status)) {
            auto target = redirect_target(*location);
            if (!target) {
                failure = std::move(target.error());
                return false;
            }
            redirects.push_back(status);
            next_url = std::move(*target);
            following = true;
            return true;
        }
        const auto encoding = find_header(headers, "content-encoding");
        const bool encoded = encoding && text::trim(*encoding) != "identity" && !text::trim(*encoding).empty();
        if (const auto length = find_header(headers, "content-length"); length && !encoded) {
            const std::string_view digits = text::trim(*length);
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) content_length = value;
        }
        final_ready = true;
        settle();
        return true;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_pointer) {
        auto* self = static_cast<Exchange*>(self_pointer);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        if (self->headers_done) return length;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 200 OK" or "HTTP/2 200": the code is the second word.
            self->headers.clear();
            self->status = 0;
            const std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                const std::string_view rest = line.substr(space + 1);
                std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), self->status);
            }
            return length;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) {
            if (self->status >= 100 && self->status < 200) return length;  // an interim response
            return self->end_of_headers() ? length : 0;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !self->headers.empty()) {
            self->headers.back().value += ' ';
            self->headers.back().value += text::trim(line);
            return length;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        self->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_pointer) {
        auto* self = static_cast<Exchange*>(self_pointer);
        const std::size_t length = size * count;
        if (!self->final_ready) {
            // A redirect's own body: thrown away, and only its first few KiB read.
            self->redirect_body += length;
            if (self->redirect_body > redirect_body_limit) {
                self->redirect_cut = true;
                return CURL_WRITEFUNC_ERROR;
            }
            return length;
        }
        if (self->pending.size() >= body_high_water) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->pending.append(data, length);
        if (self->chunk_waiter) self->settle();
        return length;
    }
};

void Multi::add(const std::shared_ptr<Exchange>& exchange, CURL* easy) {
    active_[easy] = exchange;
    if (curl_multi_add_handle(handle_, easy) != CURLM_OK) {
        active_.erase(easy);
        exchange->in_multi = false;
        exchange->fail(network("cannot start an HTTP transfer"));
    }
}

void Multi::remove(CURL* easy) {
    curl_multi_remove_handle(handle_, easy);
    active_.erase(easy);
}

void Multi::read_messages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handle_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        auto exchange = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(handle_, easy);
        exchange->on_done(code);
    }
}

}  // namespace detail

// ---- Response ----

Response::Response(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        Response dropped(std::move(*this));
        exchange_ = std::move(other.exchange_);
    }
    return *this;
}

Response::~Response() {
    if (!exchange_) return;
    const detail::Strand strand = exchange_->multi->strand();
    asio::post(strand, [exchange = std::move(exchange_)] {
        if (!exchange->finished) exchange->abort();
    });
}

long Response::status() const { return exchange_->status; }
const std::string& Response::url() const { return exchange_->url; }
const std::vector<Header>& Response::headers() const { return exchange_->headers; }
const std::vector<long>& Response::redirects() const { return exchange_->redirects; }
std::optional<std::uint64_t> Response::content_length() const { return exchange_->content_length; }
std::uint64_t Response::received() const { return exchange_->handed_out; }

asio::awaitable<Result<std::optional<std::string>>> Response::next_chunk() {
    auto exchange = exchange_;
    auto chunk = co_await asio::async_initiate<decltype(asio::use_awaitable), detail::Exchange::ChunkSignature>(
        [exchange](auto handler) {
            runtime::PendingHandler<detail::Exchange::ChunkSignature> pending(std::move(handler));
            exchange->watch_cancellation(pending);
            exchange->wait_chunk(std::move(pending));
        },
        asio::use_awaitable);
    if (chunk && *chunk) exchange->handed_out += (*chunk)->size();
    co_return chunk;
}

// ---- Client ----

Client::Client(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))) {
    // libcurl would send a line break inside the user agent as it stands, starting header lines of
    // the caller's making. Only a programming fault gets here: the program passes a fixed text.
    if (!is_header_value(options_->user_agent)) {
        std::fprintf(stderr, "velmora: the HTTP client's user agent is not a valid header value\n");
        std::abort();
    }
    ensure_global_init();
    multi_ = std::make_shared<detail::Multi>(runtime::runtime().get_executor());
}

asio::awaitable<Result<Response>> Client::get(Request request) const {
    auto exchange = std::make_shared<detail::Exchange>(multi_, options_, std::move(request));
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), detail::Exchange::HeadersSignature>(
        [exchange](auto handler) {
            runtime::PendingHandler<detail::Exchange::HeadersSignature> pending(std::move(handler));
            exchange->watch_cancellation(pending);
            exchange->begin(std::move(pending));
        },
        asio::use_awaitable);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return Response(std::move(exchange));
}

}  // namespace velmora::http
