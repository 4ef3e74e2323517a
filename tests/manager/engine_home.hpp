// A private home whose engine folder holds the stand-in engine with fresh markers (nothing is
// downloaded), manager options with short waits, and what the tests read back: the server the
// running engine was configured for, the engines still running, the manager's status texts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_folder.hpp"
#include "harness.hpp"
#include "latency.hpp"
#include "paths.hpp"

namespace velmora::testing {

// Engine processes running from `xray`.
inline int engines_running_from(const std::filesystem::path& xray) {
    int count = 0;
    std::error_code ignored;
    const auto target = std::filesystem::canonical(xray, ignored);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && exe == target) ++count;
    }
    return count;
}

// A socks server on 127.0.0.1 that nothing needs to answer: the stand-in engine only listens.
inline ServerEntry loopback_entry(std::string id, std::uint16_t port) {
    Server server{.name = id, .protocol = Protocol::Socks, .address = "127.0.0.1", .port = port, .auth = Auth::UserPass{}};
    return ServerEntry{.id = std::move(id), .server = std::move(server)};
}

// The port of the server in the engine configuration written for the last connection.
inline std::optional<int> configured_server_port() {
    std::ifstream in(paths::engine_config_file());
    const auto document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.contains("outbounds")) return std::nullopt;
    for (const auto& outbound : document["outbounds"]) {
        if (outbound.value("tag", "") != "proxy") continue;
        const auto& settings = outbound["settings"];
        // Socks and HTTP list "servers"; VLESS and VMess list "vnext".
        const auto& list = settings.contains("vnext") ? settings["vnext"] : settings["servers"];
        return list[0]["port"].get<int>();
    }
    return std::nullopt;
}

class EngineHome : public ::testing::Test {
protected:
    void SetUp() override {
        LogRecorder::instance().clear();
        xray = make_engine_folder(home.core_dir(), {.version = "v26.7.28\n"});
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(home.core_dir() / marker);
        port = *latency::free_port();
    }
    void TearDown() override {
        // No test leaves an engine behind.
        EXPECT_TRUE(pump_until([&] { return engines_running_from(xray) == 0; }, std::chrono::seconds(5)));
    }

    // Short waits, and release addresses on a closed loopback port: nothing leaves the machine.
    ManagerOptions options() const {
        using namespace std::chrono_literals;
        ManagerOptions o;
        o.session.sources = {.releases_url = "https://127.0.0.1:9/releases", .geo_data_base = "https://127.0.0.1:9/geo"};
        o.session.supervisor.start_deadline = 3s;
        o.session.supervisor.stop_wait = 1s;
        o.session.supervisor.exit_drain = 500ms;
        o.session.sample_period = 100ms;
        o.session.restart_base_delay = 50ms;
        o.session.restart_max_delay = 400ms;
        o.session.route_wait = 300ms;
        return o;
    }

    // `servers` in local-only mode on this home's local port.
    Profiles profiles_with(std::vector<ServerEntry> servers, OptionalText selected,
                           ApplyMode mode = ApplyMode::LocalOnly) const {
        Profiles p;
        p.servers = std::move(servers);
        p.selected = std::move(selected);
        p.apply_mode = mode;
        p.local_port = port;
        return p;
    }

    // Sets the engine's document, with the stand-in's test-only key `standin`, as the custom
    // configuration of the selected server.
    static void misbehave(ManagerHandle& manager, const nlohmann::json& standin) {
        auto document = nlohmann::json::parse(*manager->engine_config_preview());
        document["standin"] = standin;
        manager->profiles_mut().config_override = document.dump(2);
    }

    // Disconnects when connected and waits until the manager is idle.
    static void end_connection(ManagerHandle& manager) {
        if (manager.flag("connected") || manager.flag("busy")) manager->disconnect();
        EXPECT_TRUE(pump_until([&] { return !manager.flag("busy") && !manager.flag("connected"); },
                               std::chrono::seconds(15)));
    }

    PrivateHome home;
    std::filesystem::path xray;
    std::uint16_t port = 0;
};

}  // namespace velmora::testing
