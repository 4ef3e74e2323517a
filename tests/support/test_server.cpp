/*
 * Builds throwaway certificates with OpenSSL and runs loopback HTTP or HTTPS servers on Boost.Asio
 * and Beast for tests. TestPki::make generates three P-256 keys, an authority certificate, a
 * server certificate signed by it and an unrelated self-signed one, and writes the authority's PEM
 * to a file. Server runs one io_context on its own thread. An accept coroutine spawns one serving
 * coroutine per connection; for TLS that coroutine first completes the handshake. It then reads
 * requests, records them under a mutex, asks the handler for a Reply and writes it with whatever
 * delays, pieces, stalls or endless body the Reply asks for. Per-target counts of replies in
 * progress live in a shared ReplyCounts that OpenReply raises and lowers.
 */
#include "test_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// ---- certificates ----

namespace {

// Lets unique_ptr release an OpenSSL key with EVP_PKEY_free instead of delete; CertDeleter does
// the same for X509.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Turns a failed OpenSSL step into an exception naming that step, so a failed key, extension or
// signature stops make() instead of yielding a partial set.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Builds one X509v3 extension from its text form. Issuer and subject are set in the context so
// that values such as "hash" and "keyid:always" can compute key identifiers. The extension is
// appended at the end of the list, and X509_add_ext stores its own copy, so the local one is
// freed.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by the issuer (itself when none).
Cert make_certificate(EVP_PKEY* key, const char* common_name, bool authority, X509* issuer, EVP_PKEY* issuer_key,
                      long serial) {
    Cert cert(X509_new());
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour before now until a day after, so a verifier whose clock runs slightly
    // behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // With no issuer the certificate names and signs itself; the authority's issuer name is
    // therefore its own subject.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (authority) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Only an issued certificate names its issuer's key; a self-signed one has no separate issuer
    // key to point to.
    if (issuer != nullptr) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // Signed with the issuer's key when given, otherwise with the certificate's own key; a
    // non-positive result throws.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

// PEM text of a certificate through a memory BIO; the BIO owns the buffer, so the string copies it
// before BIO_free.
std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

// The same for a private key, written without cipher or password, so a server context can load it
// as is.
std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

}  // namespace

TestPki TestPki::make(const std::filesystem::path& dir) {
    // Three independent keys; the lone key has no tie to the authority, so its certificate does
    // not chain to ca_file.
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    Key lone_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key && lone_key, "key");
    Cert ca = make_certificate(ca_key.get(), "Velmora Test Authority", true, nullptr, nullptr, 1);
    Cert server = make_certificate(server_key.get(), "127.0.0.1", false, ca.get(), ca_key.get(), 2);
    // Self-signed yet carrying the same names as the server certificate, so a client trusting only
    // ca_file rejects it for its signer, not for its name.
    Cert lone = make_certificate(lone_key.get(), "127.0.0.1", false, nullptr, nullptr, 3);
    TestPki pki{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get()), pem_of(lone.get()),
                pem_of(lone_key.get()), dir / "test-ca.pem"};
    // The stream is a temporary, so the file is flushed and closed before pki is returned; only
    // the authority goes to disk.
    std::ofstream(pki.ca_file) << pki.ca_pem;
    return pki;
}

// ---- requests ----

std::string ReceivedRequest::header(std::string_view name) const {
    // Linear scan in arrival order, so a repeated header yields its first value.
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) return value;
    }
    return {};
}

namespace {

bool has_header(const Reply& reply, std::string_view name) {
    for (const auto& [key, value] : reply.headers) {
        if (beast::iequals(key, name)) return true;
    }
    return false;
}

// The reason phrase is always "Test". Content-Length is added only when the body has a known end
// and the handler set neither Content-Length nor Transfer-Encoding. For example, status 200, body
// "hello" and no headers give "HTTP/1.1 200 Test\r\nContent-Length: 5\r\n\r\n".
std::string head_of(const Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
    for (const auto& [key, value] : reply.headers) head += key + ": " + value + "\r\n";
    if (!reply.until_close && !reply.endless && !has_header(reply, "content-length") && !has_header(reply, "transfer-encoding")) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    return head + "\r\n";
}

// Replies in progress per target. Shared with the serving coroutines, which the io_context may
// destroy after the server's other members.
struct ReplyCounts {
    std::mutex mutex;
    std::map<std::string, std::size_t> open;
    std::map<std::string, std::size_t> peak;
};

// Counts one reply for as long as it lives.
class OpenReply {
public:
    // Raises the open count for the target and lifts the peak to match; e.g. open going from 1 to
    // 2 makes peak at least 2.
    OpenReply(std::shared_ptr<ReplyCounts> counts, std::string target) : counts_(std::move(counts)), target_(std::move(target)) {
        const std::lock_guard lock(counts_->mutex);
        const std::size_t now = ++counts_->open[target_];
        counts_->peak[target_] = std::max(counts_->peak[target_], now);
    }
    OpenReply(const OpenReply&) = delete;
    OpenReply& operator=(const OpenReply&) = delete;
    // Lowers the count whenever the reply's scope ends, early co_return included, so open_replies
    // falls back while peak keeps its highest value.
    ~OpenReply() {
        const std::lock_guard lock(counts_->mutex);
        --counts_->open[target_];
    }

private:
    std::shared_ptr<ReplyCounts> counts_;
    std::string target_;
};

class Server final : public TestServer {
public:
    // Binding port 0 lets the system pick a free port, which port() reads back. acceptor_ is
    // declared after io_, which it needs while being constructed.
    Server(Handler handler, std::unique_ptr<ssl::context> tls)
        : handler_(std::move(handler)), tls_(std::move(tls)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        // All networking and every handler call then run on this one thread.
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Server() override { stop(); }

    // stop_mutex_ serializes callers; after the first join the thread is no longer joinable, so
    // later calls return at once. io_.stop() makes run() return without finishing pending
    // coroutines.
    void stop() override {
        const std::lock_guard lock(stop_mutex_);
        if (!thread_.joinable()) return;
        io_.stop();
        thread_.join();
    }

    unsigned short port() const override { return acceptor_.local_endpoint().port(); }

    std::string url(std::string_view path) const override {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }

    // Returns a copy taken under mutex_, since the serving thread appends while tests read.
    std::vector<ReceivedRequest> requests() const override {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

    // A target never served reports zero, here and in peak_replies.
    std::size_t open_replies(const std::string& target) const override {
        const std::lock_guard lock(counts_->mutex);
        const auto it = counts_->open.find(target);
        return it == counts_->open.end() ? 0 : it->second;
    }
    std::size_t peak_replies(const std::string& target) const override {
        const std::lock_guard lock(counts_->mutex);
        const auto it = counts_->peak.find(target);
        return it == counts_->peak.end() ? 0 : it->second;
    }

private:
    // Each connection gets its own detached coroutine, so a slow or stalled reply doesn't hold up
    // later connections.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            if (tls_) {
                asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket))), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_tls(tcp::socket socket) {
        ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
        // A failed handshake, such as a client rejecting the certificate, ends the connection
        // before any request is recorded.
        auto [error] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        co_await serve(std::move(stream));
    }

    // Ends the connection the way a server marks the end of a body without a length.
    static asio::awaitable<void> close(ssl::stream<beast::tcp_stream>& stream) {
        // Sends the TLS close_notify; its error is taken into the tuple and dropped.
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    static asio::awaitable<void> close(beast::tcp_stream& stream) {
        boost::system::error_code ignored;
        // Half-close: sending FIN marks the end of an until_close body while the socket can still
        // read.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }

    template <typename Stream>
    asio::awaitable<void> serve(Stream stream) {
        // One buffer per connection keeps bytes read past one request for the next request on a
        // kept-alive connection.
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request<beast::http::string_body> request;
            auto [read_error, n] = co_await beast::http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
            // Any read error, including the client closing between requests, ends the connection.
            if (read_error) co_return;
            ReceivedRequest received{std::string(request.method_string()), std::string(request.target()), {}};
            for (const auto& field : request) received.headers.emplace_back(field.name_string(), field.value());
            {
                const std::lock_guard lock(mutex_);
                // Recorded before the handler runs, so requests() shows it even while its reply is
                // delayed or stalled.
                requests_.push_back(received);
            }
            const Reply reply = handler_(received);
            // Counted only after the handler returns, so time spent in the handler does not show
            // in open_replies.
            const OpenReply counted(counts_, received.target);
            if (reply.head_delay.count() > 0) {
                asio::steady_timer timer(io_, reply.head_delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            auto [head_error, h] = co_await asio::async_write(stream, asio::buffer(head_of(reply)), asio::as_tuple(asio::use_awaitable));
            if (head_error) co_return;
            // block is the unit repeated until it reaches at least 16384 bytes; an empty body uses
            // the 8-byte "endless ", giving 2048 copies and exactly 16384 bytes.
            if (reply.endless) {
                // The body over and over, in writes of some size, until writing fails: the client
                // has left.
                const std::string unit = reply.body.empty() ? std::string("endless ") : reply.body;
                std::string block;
                while (block.size() < 16384) block += unit;
                for (;;) {
                    auto [body_error, b] = co_await asio::async_write(stream, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
                    if (body_error) co_return;
                }
            }
            // sent is the body size, or stall_after when smaller; e.g. a 10-byte body with
            // stall_after 4 sends 4.
            const std::size_t sent = std::min(reply.body.size(), reply.stall_after.value_or(reply.body.size()));
            // piece 0 means one write of everything sent; the max with 1 keeps the step nonzero.
            const std::size_t piece = reply.piece == 0 ? std::max<std::size_t>(sent, 1) : reply.piece;
            for (std::size_t at = 0; at < sent; at += piece) {
                // The pause comes before every piece, the first one included.
                if (reply.pause.count() > 0) {
                    asio::steady_timer timer(io_, reply.pause);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                // The last piece may be short: sent 10 with piece 4 writes 4, 4 and 2 bytes.
                const std::size_t length = std::min(piece, sent - at);
                auto [body_error, b] = co_await asio::async_write(stream, asio::buffer(reply.body.data() + at, length),
                                                                  asio::as_tuple(asio::use_awaitable));
                if (body_error) co_return;
            }
            // Reads and discards whatever the client sends until a read fails, so the reply stays
            // open and counted until the client closes.
            if (reply.stall_after) {
                // Silence until the client gives up and closes its end.
                char ignored[512];
                for (;;) {
                    auto [gone, r] = co_await stream.async_read_some(asio::buffer(ignored), asio::as_tuple(asio::use_awaitable));
                    if (gone) co_return;
                }
            }
            // No further request is read after a body ended by closing.
            if (reply.until_close) {
                co_await close(stream);
                co_return;
            }
            // Otherwise the loop reads the next request on the same connection.
            if (!request.keep_alive()) co_return;
        }
    }

    Handler handler_;
    std::unique_ptr<ssl::context> tls_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex stop_mutex_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    // Shared with each OpenReply inside the serving coroutines.
    std::shared_ptr<ReplyCounts> counts_ = std::make_shared<ReplyCounts>();
};

}  // namespace

// No TLS context, so connections are served directly and url() uses http.
std::unique_ptr<TestServer> TestServer::plain(Handler handler) {
    return std::make_unique<Server>(std::move(handler), nullptr);
}

// cert_pem may hold a chain; malformed PEM makes these asio calls throw.
std::unique_ptr<TestServer> TestServer::tls(Handler handler, const std::string& cert_pem, const std::string& key_pem) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(cert_pem));
    context->use_private_key(asio::buffer(key_pem), ssl::context::pem);
    return std::make_unique<Server>(std::move(handler), std::move(context));
}

}  // namespace velmora::testing
