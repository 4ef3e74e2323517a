// A program that returns from main while 40 HTTPS downloads are running, as the application does
// when the user quits during subscription updates. http_test runs it many times: the process must
// end cleanly every time, with the TLS library's clean-up never racing the runtime's threads.
//
// Usage: http_exit_child URL CA_FILE
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>

#include "http.hpp"
#include "runtime.hpp"

namespace asio = boost::asio;
using namespace velmora;
using namespace std::chrono_literals;

namespace {

// Downloads that have their first body piece. Not a local of main: downloads keep counting while
// the process exits, after main's frame is gone.
std::atomic<int> reading{0};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: http_exit_child URL CA_FILE\n");
        return 2;
    }
    constexpr int downloads = 40;
    const std::string url = argv[1];
    http::Client client(http::ClientOptions{.user_agent = "velmora-test", .ca_bundle = std::filesystem::path(argv[2])});
    for (int i = 0; i < downloads; ++i) {
        runtime::runtime().spawn(
            [](http::Client shared, std::string address, std::atomic<int>& started) -> asio::awaitable<void> {
                auto response = co_await shared.get(http::Request{address, {}});
                if (!response) co_return;
                bool counted = false;
                for (;;) {
                    auto chunk = co_await response->next_chunk();
                    if (!chunk || !*chunk) co_return;
                    if (!counted) {
                        counted = true;
                        ++started;
                    }
                }
            }(client, url, reading),
            asio::detached);
    }
    // Quit as soon as the first body arrives: the other downloads are in their TLS handshakes or
    // reading, which is when the TLS library's clean-up hurts most.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (reading.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(100us);
    return reading.load() > 0 ? 0 : 3;
}
