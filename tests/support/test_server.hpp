// Real HTTP and HTTPS servers on 127.0.0.1 for tests, and a certificate authority made at test
// time for the HTTPS ones.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

// A fresh authority with a server certificate for 127.0.0.1 and localhost signed by it, and an
// unrelated self-signed certificate for the same names.
struct TestPki {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
    std::string self_signed_cert_pem;
    std::string self_signed_key_pem;
    std::filesystem::path ca_file;  // ca_pem written to disk, for the client

    // Writes the authority's certificate into `dir`.
    static TestPki make(const std::filesystem::path& dir);
};

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
};

struct Reply {
    unsigned status = 200;
    // Sent as given, bytes and all. A Content-Length is added unless one is given here.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A wait before the status line.
    std::chrono::milliseconds head_delay{0};
    // When set, the body goes out in pieces of this many bytes, each after `pause`.
    std::size_t piece = 0;
    std::chrono::milliseconds pause{0};
    // No length header: the body ends where the server closes the connection.
    bool until_close = false;
    // When set, only this many bytes of the body go out; then the server sends nothing more and
    // keeps the connection open until the client leaves, as a host or a network that stalls.
    std::optional<std::size_t> stall_after;
    // No length header, and the body goes out again and again for as long as the client reads:
    // a host or a network that never ends the response.
    bool endless = false;
};

class TestServer {
public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    // Listens on 127.0.0.1 on a free port; plain HTTP, or TLS with the given certificate.
    static std::unique_ptr<TestServer> plain(Handler handler);
    static std::unique_ptr<TestServer> tls(Handler handler, const std::string& cert_pem, const std::string& key_pem);

    virtual ~TestServer() = default;

    // Stops serving and waits for the serving thread to end; a handler running now finishes
    // first, and none runs afterwards. An owner whose handler reads its other members calls this
    // before those members go. Later calls do nothing.
    virtual void stop() = 0;

    virtual unsigned short port() const = 0;
    // "http://127.0.0.1:<port><path>" (https for a TLS server).
    virtual std::string url(std::string_view path) const = 0;
    virtual std::vector<ReceivedRequest> requests() const = 0;
    // Replies to `target` being sent right now (a stalled one until the client leaves), and the
    // most there were at once.
    virtual std::size_t open_replies(const std::string& target) const = 0;
    virtual std::size_t peak_replies(const std::string& target) const = 0;
};

}  // namespace velmora::testing
