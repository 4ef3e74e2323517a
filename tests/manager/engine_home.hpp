// A private home whose engine folder holds the stand-in engine with fresh markers (nothing is
// downloaded), manager options with short waits, and what the tests read back: the server the
// running engine was configured for, the engines still running, the manager's status texts. For a
// connection that must stay in the making a while: a release host whose listing the test holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_folder.hpp"
#include "harness.hpp"
#include "latency.hpp"
#include "paths.hpp"
#include "sha256.hpp"
#include "test_server.hpp"
#include "zip_builder.hpp"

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

// A release host for a home without an engine: the connection installs one (the stand-in, as
// v26.7.28) and waits for it, and that wait is the test's to hold. Only a missing engine makes a
// connection wait for the release host; an installed one is updated beside the connection.
class HeldRelease {
public:
    explicit HeldRelease(const TestPki& pki, std::chrono::milliseconds delay = {})
        : archive_(make_zip({{"xray", read_file(standin_engine())},
                             {"geoip.dat", small_geoip_dat()},
                             {"geosite.dat", small_geosite_dat()}})),
          site_(TestServer::tls([this, delay](const ReceivedRequest& r) { return answer(r, delay); }, pki.server_cert_pem,
                                pki.server_key_pem)) {}
    // A held listing is let go, and the server's thread ends before the state its handler reads.
    ~HeldRelease() {
        release();
        site_->stop();
    }

    // The listing's answers wait until `release`.
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Listing requests so far.
    std::size_t requests() const {
        const std::lock_guard lock(mutex_);
        return listings_;
    }
    std::string releases_url() const { return site_->url("/releases"); }
    std::string geo_url() const { return site_->url("/geo"); }

    // The engine folder of `home` as before the first connection.
    static void uninstall(const std::filesystem::path& core_dir) {
        for (const char* name : {"xray", "VERSION", "core-checked"}) std::filesystem::remove(core_dir / name);
    }

private:
    Reply answer(const ReceivedRequest& request, std::chrono::milliseconds delay) {
        if (request.target == "/releases?per_page=10") {
            std::unique_lock lock(mutex_);
            ++listings_;
            changed_.wait(lock, [&] { return !held_; });
            const nlohmann::json listing = nlohmann::json::array(
                {{{"tag_name", "v26.7.28"},
                  {"prerelease", false},
                  {"assets",
                   {{{"name", "Xray-linux-64.zip"}, {"browser_download_url", site_->url("/asset/zip")}},
                    {{"name", "Xray-linux-64.zip.dgst"}, {"browser_download_url", site_->url("/asset/dgst")}}}}}});
            return Reply{.body = listing.dump(), .head_delay = delay};
        }
        if (request.target == "/asset/zip") return Reply{.body = archive_};
        if (request.target == "/asset/dgst") return Reply{.body = "SHA2-256= " + sha256::hex_digest(archive_) + "\n"};
        return Reply{.status = 404};
    }

    std::string archive_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::size_t listings_ = 0;
    std::unique_ptr<TestServer> site_;
};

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
