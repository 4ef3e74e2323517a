// The wait for the tunnel's default route and a first connection through it, with route tables the
// test writes and probes to loopback listeners.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime.hpp"
#include "tcp_targets.hpp"
#include "temp_dir.hpp"
#include "tun.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const std::string headings = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const std::string without_tunnel = headings + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
const std::string with_tunnel = without_tunnel + "velmora0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";

class RouteWait : public ::testing::Test {
protected:
    // Replaces the table in one step, as the kernel's table never shows half a line.
    void write_routes(const std::string& text) {
        testing::write_file(dir_ / "route.tmp", text);
        fs::rename(dir_ / "route.tmp", routes_);
    }

    Result<void> wait(std::uint16_t port, std::chrono::milliseconds total) {
        return runtime::runtime().block_on(tun::wait_for_route("velmora0", "127.0.0.1", port, total, routes_));
    }

    // Runs `change` on a thread after `delay`, while the wait goes on.
    void later(std::chrono::milliseconds delay, std::function<void()> change) {
        changer_ = std::jthread([delay, change = std::move(change)] {
            std::this_thread::sleep_for(delay);
            change();
        });
    }

    TempDir dir_;
    fs::path routes_ = dir_ / "route";
    std::jthread changer_;
};

TEST_F(RouteWait, EndsOnceTheRouteAppearsAndTheProbeConnects) {
    testing::AcceptingListener listener;
    write_routes(without_tunnel);
    later(300ms, [&] { write_routes(with_tunnel); });
    const auto started = std::chrono::steady_clock::now();
    const auto result = wait(listener.port(), 900ms);
    EXPECT_TRUE(result) << result.error();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // No probe before the route was there.
    changer_.join();
    for (const auto& at : listener.accept_times()) EXPECT_GE(at - started, 300ms);
}

TEST_F(RouteWait, WithoutARouteNothingIsProbed) {
    testing::AcceptingListener listener;
    for (const std::string& table : {without_tunnel, headings, std::string("velmora0 00000000\n")}) {
        write_routes(table);
        const auto result = wait(listener.port(), 300ms);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "tunnel mode: tunnel velmora0: no default route");
    }
    fs::remove(routes_);
    const auto unreadable = wait(listener.port(), 300ms);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().to_string(), "tunnel mode: tunnel velmora0: no default route");
    EXPECT_TRUE(listener.accept_times().empty());
}

TEST_F(RouteWait, ARouteWithoutTrafficSaysSo) {
    const testing::RefusingPort closed;
    write_routes(with_tunnel);
    const auto started = std::chrono::steady_clock::now();
    const auto result = wait(closed.port(), 600ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "tunnel mode: tunnel velmora0: route present but no traffic passes");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

// Once seen, the route is not looked up again: later rounds only probe.
TEST_F(RouteWait, ARouteSeenOnceStaysSeenWhileProbesGoOn) {
    const int socket = testing::bound_socket("127.0.0.1");
    ASSERT_GE(socket, 0);
    const std::uint16_t port = testing::local_port(socket);
    write_routes(with_tunnel);
    later(400ms, [&] {
        write_routes(without_tunnel);
        ::listen(socket, 8);
    });
    const auto result = wait(port, 900ms);
    EXPECT_TRUE(result) << result.error();
    changer_.join();
    ::close(socket);
}

}  // namespace
}  // namespace velmora
