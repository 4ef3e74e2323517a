// Connecting and disconnecting through the manager, against the stand-in engine run by the real
// session and supervisor, in system-proxy mode on a GSettings memory backend.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <ranges>
#include <regex>
#include <thread>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "engine_folder.hpp"
#include "engine_home.hpp"
#include "gnome_proxy.hpp"
#include "harness.hpp"
#include "kio_listener.hpp"
#include "latency.hpp"
#include "lib.hpp"
#include "paths.hpp"
#include "sysproxy.hpp"
#include "sysproxy_kde.hpp"
#include "test_server.hpp"
#include "toast_recorder.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using connection::SessionEvent;
using testing::LogRecorder;
using testing::engines_running_from;
using testing::ManagerHandle;
using testing::NotifyRecorder;
using testing::PrivateHome;
using testing::pump_until;
using testing::SignalRecorder;

using testing::GnomeProxy;
using testing::read_gnome;
using testing::users_own;
using testing::write_gnome;

// A loopback server that echoes what it reads, one connection at a time.
class EchoServer {
public:
    // Binds to port 0 on loopback, because the zeroed address leaves sin_port at 0, so the kernel
    // picks a free port. getsockname then reads the chosen port back into port_, which tests use
    // as the SOCKS target.
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 8);
        // Serves clients one after another. Each client is echoed until it closes or a write comes
        // back short. The outer loop ends only when accept fails, which the destructor's shutdown
        // and close bring about.
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                // Reads in pieces of at most 16384 bytes, so a 150,000-byte round trip goes
                // through several read and write turns on the same client.
                char buffer[16384];
                for (;;) {
                    const auto n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0 || ::write(client, buffer, static_cast<std::size_t>(n)) != n) break;
                }
                ::close(client);
            }
        });
    }
    // shutdown comes before close so that the accept blocked in the thread returns with an error
    // and the loop exits. Only then can join finish. A client still being echoed keeps join
    // waiting until that client closes.
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A stream read may return fewer bytes than asked, so this loops until size bytes have arrived. A
// return of 0 (peer closed) or -1 (error) yields false, so a partly filled buffer is never
// reported as complete.
bool read_exactly(int fd, char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const auto n = ::read(fd, out + got, size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends `bytes` through the SOCKS5 proxy on `proxy_port` to 127.0.0.1:`target` and reads the echo.
bool socks_round_trip(std::uint16_t proxy_port, std::uint16_t target, std::size_t bytes) {
    // Each step below runs only if every step before it succeeded, through the && chain. A failure
    // anywhere leaves ok false, and the socket is still closed before returning.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(proxy_port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    char reply[10];
    // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The proxy must
    // answer with version 5 and method 0, checked in reply[0] and reply[1].
    const char hello[] = {5, 1, 0};
    ok = ok && ::write(fd, hello, 3) == 3 && read_exactly(fd, reply, 2) && reply[0] == 5 && reply[1] == 0;
    const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xff)};
    // A reply for an IPv4 address is 10 bytes: 4 header bytes, 4 address bytes and 2 port bytes.
    // Only the status byte reply[1] is checked, and 0 means the proxy connected to the target.
    ok = ok && ::write(fd, request, sizeof request) == sizeof request && read_exactly(fd, reply, 10) && reply[1] == 0;
    // The payload is compared whole with what comes back, so every byte must return in order.
    // read_exactly guarantees the full length was read before the comparison.
    std::string payload(bytes, 'v');
    std::string echoed(bytes, '\0');
    ok = ok && ::write(fd, payload.data(), bytes) == static_cast<ssize_t>(bytes) && read_exactly(fd, echoed.data(), bytes) &&
         echoed == payload;
    ::close(fd);
    return ok;
}

// A kwriteconfig6 first on PATH for the life of the object, in front of the real one, whose script
// the test sets (`real` names the real tool).
class ToolOnPath {
public:
    // Puts home/bin in front of the saved PATH, so any program run by name finds the script here
    // before the real tool. If PATH was unset, the default held in path_ is what follows it.
    explicit ToolOnPath(const std::filesystem::path& home) : bin_(home / "bin") {
        std::filesystem::create_directories(bin_);
        if (const char* path = std::getenv("PATH")) path_ = path;
        ::setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1);
    }
    // Sets PATH back to the value saved at construction, so later tests search the usual
    // directories again.
    ~ToolOnPath() { ::setenv("PATH", path_.c_str(), 1); }
    // Copying is deleted so that only one object restores PATH when it is destroyed.
    ToolOnPath(const ToolOnPath&) = delete;
    ToolOnPath& operator=(const ToolOnPath&) = delete;

    // Rewrites the whole script on each call, so a new behaviour takes effect from the next run of
    // the tool. owner_all gives the owner the execute permission a script run through PATH needs.
    void set(const std::string& script) const {
        testing::write_file(bin_ / "kwriteconfig6", "#!/bin/sh\n" + script);
        std::filesystem::permissions(bin_ / "kwriteconfig6", std::filesystem::perms::owner_all);
    }

private:
    std::filesystem::path bin_;
    // This default is used only when PATH is unset at construction.
    std::string path_ = "/usr/bin:/bin";
};

// Each test gets its own PrivateHome, an engine folder in its core directory, GNOME proxy settings
// set to users_own and a free local port. Tests compare read_gnome() with users_own to see that
// the desktop settings were given back.
class ManagerSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so that tests counting log lines see only lines written during their own run.
        LogRecorder::instance().clear();
        // The engine folder's path, handed to engines_running_from to count engines started from
        // it.
        xray = testing::make_engine_folder(home.core_dir(), {.version = "v26.7.28\n"});
        // Each temporary ofstream is destroyed at once, leaving an empty file with that name in
        // the core directory.
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(home.core_dir() / marker);
        write_gnome(users_own);
        // Dereferenced without a check, so a test cannot start without a free port.
        port = *latency::free_port();
    }

    // Short waits, and release addresses on a closed loopback port: nothing leaves the machine.
    ManagerOptions options() const {
        // With these limits a hung engine start or stop fails a test within seconds. The 100 ms
        // sample period lets traffic samples arrive quickly while pump_until polls.
        ManagerOptions o;
        o.session.sources = {.releases_url = "https://127.0.0.1:9/releases", .geo_data_base = "https://127.0.0.1:9/geo"};
        o.session.supervisor.start_deadline = 3s;
        o.session.supervisor.stop_wait = 1s;
        o.session.supervisor.exit_drain = 500ms;
        o.session.sample_period = 100ms;
        return o;
    }

    // Every session start first installs the engine, from a release listing that answers only
    // after `delay`: the session stays in "Connecting…" that long. Each connection that should
    // wait so needs `testing::HeldRelease::uninstall` first.
    void slow_start(std::chrono::milliseconds delay) {
        // pki is kept in the fixture because slow_options passes its CA file to the session, which
        // needs it to accept the HeldRelease's TLS server.
        pki = testing::TestPki::make(home.path());
        releases = std::make_unique<testing::HeldRelease>(*pki, delay);
    }
    ManagerOptions slow_options() const {
        // Must be called only after slow_start, which fills pki and releases. Both are
        // dereferenced here.
        ManagerOptions o = options();
        o.session.sources = {.releases_url = releases->releases_url(), .geo_data_base = releases->geo_url(),
                             .ca_bundle = pki->ca_file};
        return o;
    }

    // The engine configuration the newest session wrote.
    std::string engine_config() const { return testing::read_file(paths::engine_config_file()); }

    Profiles profiles_with(std::uint16_t server_port, ApplyMode mode = ApplyMode::SystemProxy) const {
        Profiles p;
        Server server{.name = "Local", .protocol = Protocol::Socks, .address = "127.0.0.1", .port = server_port,
                      .auth = Auth::UserPass{}};
        p.servers.push_back(ServerEntry{.id = "local", .server = server});
        p.selected = "local";
        p.apply_mode = mode;
        p.local_port = port;
        return p;
    }

    PrivateHome home;
    std::filesystem::path xray;
    std::uint16_t port = 0;
    // Filled only by slow_start; empty otherwise.
    std::optional<testing::TestPki> pki;
    std::unique_ptr<testing::HeldRelease> releases;
};

// Runs one full cycle in system-proxy mode: connect, push traffic through the local SOCKS port to
// the echo server, reconnect, then disconnect. At the end it checks the recorded order of every
// status, connected value and notification.
TEST_F(ManagerSession, ConnectTrafficReconnectAndDisconnect) {
    EchoServer echo;
    ASSERT_TRUE(profiles_with(echo.port()).save(home.profiles_file()));
    ManagerHandle manager(options());
    // NotifyRecorder keeps every value each property was notified with, in order. SignalRecorder
    // keeps signals as strings that are matched by prefix below.
    NotifyRecorder notes(manager.object());
    SignalRecorder signals(manager.object());

    manager->connect();
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); })) << manager.text("status-text");
    EXPECT_EQ(manager.text("status-text"), "Connected · system proxy active");
    // While connected, GNOME's manual proxy names the local port.
    EXPECT_EQ(read_gnome(), (GnomeProxy{"manual", "127.0.0.1", port}));
    EXPECT_EQ(engines_running_from(xray), 1);

    // A first sample before the traffic, so that the samples after it have a rate.
    ASSERT_TRUE(pump_until([&] { return !manager.text("traffic-text").empty(); }));
    // The total is still zero before any traffic.
    EXPECT_TRUE(manager.text("traffic-text").ends_with(" · 0 B")) << manager.text("traffic-text");
    // 150,000 payload bytes up and their echo down: 300 kB through the proxy in all.
    ASSERT_TRUE(socks_round_trip(port, echo.port(), 150000));
    // 150,000 bytes up plus the same 150,000 echoed down make 300,000 bytes, which is shown in
    // decimal units as "300 kB".
    ASSERT_TRUE(pump_until([&] { return manager.text("traffic-text").ends_with(" · 300 kB"); }))
        << manager.text("traffic-text");
    // The traffic text reads "↑ rate/s · ↓ rate/s · total". Each part must match size_form, an
    // integer with at most one decimal and a unit, such as "1.5 MB" or "0 B".
    const std::regex traffic_form("↑ (.+)/s · ↓ (.+)/s · (.+)");
    const std::regex size_form("[0-9]+(\\.[0-9])? (B|kB|MB|GB|TB)");
    bool uplink_moved = false;
    bool downlink_moved = false;
    // Every traffic text ever notified is checked, not just the latest. This finds a sample taken
    // while the bytes moved, even though the rate has since fallen back.
    for (const auto& text : notes.values("traffic-text")) {
        if (text.empty()) continue;
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, traffic_form)) << text;
        for (std::size_t i = 1; i <= 3; ++i) EXPECT_TRUE(std::regex_match(parts[i].str(), size_form)) << text;
        uplink_moved = uplink_moved || parts[1] != "0 B";
        downlink_moved = downlink_moved || parts[2] != "0 B";
    }
    EXPECT_TRUE(uplink_moved && downlink_moved) << "a sample while the bytes went through shows their rate";

    // "Disconnected" may last less than one main-loop turn before the new start replaces it: the
    // order of the statuses is checked at the end rather than the state at some moment.
    const std::size_t traffic_before = notes.values("traffic-text").size();
    manager->reconnect();
    // Waits for a second "true" notification rather than for the flag, which was already true
    // before the reconnect.
    ASSERT_TRUE(pump_until([&] { return std::ranges::count(notes.values("connected"), "true") == 2; }))
        << manager.text("status-text");
    // drop skips the values seen before the reconnect, so the empty text must have appeared during
    // the reconnect itself.
    EXPECT_TRUE(std::ranges::contains(notes.values("traffic-text") | std::views::drop(traffic_before), ""))
        << "the traffic text is cleared while no engine runs";
    EXPECT_EQ(engines_running_from(xray), 1);
    EXPECT_EQ(read_gnome(), (GnomeProxy{"manual", "127.0.0.1", port}));
    // The new engine counts from zero.
    ASSERT_TRUE(pump_until([&] { return !manager.text("traffic-text").empty(); }));
    EXPECT_TRUE(manager.text("traffic-text").ends_with(" · 0 B")) << manager.text("traffic-text");

    manager->disconnect();
    // Both flags are awaited because busy stays true while the disconnect is still running.
    ASSERT_TRUE(pump_until([&] { return !manager.flag("busy") && !manager.flag("connected"); }));
    EXPECT_EQ(manager.text("status-text"), "Disconnected");
    EXPECT_EQ(manager.text("traffic-text"), "");
    EXPECT_EQ(read_gnome(), users_own);
    // Engine exit is awaited separately, up to 5 s, instead of being expected at the moment the
    // flags settle.
    EXPECT_TRUE(pump_until([&] { return engines_running_from(xray) == 0; }, 5s));

    EXPECT_EQ(notes.values("status-text"),
              (std::vector<std::string>{"Connecting…", "Connected · system proxy active", "Disconnecting…",
                                        "Disconnected", "Connecting…", "Connected · system proxy active",
                                        "Disconnecting…", "Disconnected"}));
    // connected flips once per connect and once per disconnect: two cycles give four values.
    EXPECT_EQ(notes.values("connected"), (std::vector<std::string>{"true", "false", "true", "false"}));
    std::vector<std::string> notifications;
    // An index loop is used because each access event is checked against the event that follows
    // it.
    for (std::size_t i = 0; i < signals.events.size(); ++i) {
        const auto& e = signals.events[i];
        if (e.starts_with("notification:")) notifications.push_back(e);
        // Each access event comes right before the log line it was read from.
        if (e.starts_with("access-event:")) {
            ASSERT_LT(i + 1, signals.events.size());
            EXPECT_TRUE(signals.events[i + 1].starts_with("log-line:")) << signals.events[i + 1];
            // The text after the "access-event:" prefix must appear inside the following log line.
            EXPECT_NE(signals.events[i + 1].find(e.substr(std::string("access-event:").size())), std::string::npos);
        }
    }
    // One success notification per connect; disconnects send none.
    EXPECT_EQ(notifications, (std::vector<std::string>{"notification:Connected|Local|ok", "notification:Connected|Local|ok"}));
    EXPECT_FALSE(manager->access_events().empty()) << "the proxied connection was logged";
}

// Makes KDE's tool fail only during the disconnect. It checks that the failure is reported once,
// that the backup stays, and that a later cancelled connect gives that backup back.
TEST_F(ManagerSession, ARestoreThatFailsAtDisconnectIsToldAndItsBackupKept) {
    EchoServer echo;
    ASSERT_TRUE(profiles_with(echo.port()).save(home.profiles_file()));
    // kwriteconfig6 first on PATH: the real one, until it is made to fail.
    const auto real = lib::find_program("kwriteconfig6");
    ASSERT_TRUE(real);
    const ToolOnPath kwriteconfig(home.path());
    const auto tool = [&](bool works) {
        // When working, the script execs the real tool with the same arguments, so the tool's own
        // exit status passes through. When failing, it exits with 3 and does nothing else.
        kwriteconfig.set(works ? "exec " + real->string() + " \"$@\"\n" : "exit 3\n");
    };
    tool(true);
    ManagerHandle manager(options());
    NotifyRecorder notes(manager.object());
    SignalRecorder signals(manager.object());
    manager->connect();
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); })) << manager.text("status-text");
    // After a successful apply, the state file holds a backup waiting to be restored.
    ASSERT_TRUE(SystemProxy(paths::state_file()).has_pending_backup());

    // KDE's tool fails when the connection ends: the desktop's settings cannot all be written back.
    tool(false);
    manager->disconnect();
    // The result is kept and the tool repaired before asserting, so the connect and cancel further
    // down run with a working tool.
    const bool ended = pump_until([&] { return !manager.flag("busy") && !manager.flag("connected"); });
    tool(true);
    ASSERT_TRUE(ended);

    const std::string told = "The system proxy settings could not be restored, so the system proxy still points to "
                             "Velmora. Velmora tries again when you connect or disconnect, and at its next start.";
    const std::string still_velmoras = "Proxy still Velmora’s until restored";
    EXPECT_EQ(manager.text("status-text"), still_velmoras);
    EXPECT_EQ(manager->last_error(), told);
    EXPECT_EQ(manager->last_error_title(), "Proxy not restored");
    // Exactly one failed signal and one error notification, carrying the message verbatim.
    EXPECT_EQ(std::ranges::count(signals.events, std::string("failed")), 1);
    EXPECT_EQ(std::ranges::count(signals.events, "notification:Proxy not restored|" + told + "|error"), 1);
    // The backup stays because the restore did not finish.
    EXPECT_TRUE(SystemProxy(paths::state_file()).has_pending_backup());

    // Connect and cancel at once, before the desktop is touched: that session's way out gives the
    // earlier backup back, and only then does the status say "Disconnected".
    manager->connect();
    // The disconnect is issued with no main-loop turn after the connect, so the session is
    // cancelled before it applies anything.
    manager->disconnect();
    ASSERT_TRUE(pump_until([&] { return !manager.flag("busy"); })) << manager.text("status-text");
    // The cancelled session's exit has restored the earlier backup, so nothing is pending any
    // more.
    EXPECT_FALSE(SystemProxy(paths::state_file()).has_pending_backup());
    EXPECT_EQ(read_gnome(), users_own);
    EXPECT_EQ(manager.text("status-text"), "Disconnected");
}

// Uses a KDE tool that writes and then reports failure. The apply ends partly done and its undo
// fails too; a later disconnect with a working tool restores everything.
TEST_F(ManagerSession, AnApplyWhoseUndoFailsSaysSoAndTheDisconnectGivesTheBackupBack) {
    EchoServer echo;
    ASSERT_TRUE(profiles_with(echo.port()).save(home.profiles_file()));
    // A kwriteconfig6 first on PATH that fails every run after it has written: the apply fails
    // after GNOME was set, and taking KDE back fails the same way.
    const auto real = lib::find_program("kwriteconfig6");
    ASSERT_TRUE(real);
    const ToolOnPath kwriteconfig(home.path());
    // The script runs the real tool, whose writes land, then exits 3 regardless. Every call
    // therefore looks failed even after kioslaverc has changed.
    kwriteconfig.set(real->string() + " \"$@\"\nexit 3\n");
    ManagerHandle manager(options());
    SignalRecorder signals(manager.object());
    manager->connect();
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); })) << manager.text("status-text");
    // Not "local proxy only": some of the desktop's settings may still name the local port.
    EXPECT_EQ(manager.text("status-text"), "Connected · system proxy partly changed");
    const std::string told = "The system proxy could not be set up, and the settings already changed could not be "
                             "taken back. Velmora puts them back when you disconnect.";
    // On failure, PrintToString lists all recorded signals.
    EXPECT_EQ(std::ranges::count(signals.events, "notification:Proxy not set up|" + told + "|error"), 1)
        << ::testing::PrintToString(signals.events);
    EXPECT_TRUE(SystemProxy(paths::state_file()).has_pending_backup());

    // The tool works again by the time the user disconnects.
    kwriteconfig.set("exec " + real->string() + " \"$@\"\n");
    manager->disconnect();
    ASSERT_TRUE(pump_until([&] { return !manager.flag("busy") && !manager.flag("connected"); }));
    EXPECT_EQ(manager.text("status-text"), "Disconnected");
    EXPECT_FALSE(SystemProxy(paths::state_file()).has_pending_backup());
    EXPECT_EQ(read_gnome(), users_own);
}

// Uses a KDE tool that never writes. GNOME is rolled back, kioslaverc keeps the user's values, and
// no proxy notification is sent at connect, at disconnect or at a later start.
TEST_F(ManagerSession, AKdeToolThatNeverWritesLeavesNothingToRestoreAndEveryStatusSaysWhatTheDesktopHolds) {
    EchoServer echo;
    ASSERT_TRUE(profiles_with(echo.port()).save(home.profiles_file()));
    // kioslaverc cannot be written (a read-only file, a tool that fails every run): KDE keeps the
    // user's settings throughout.
    const ToolOnPath kwriteconfig(home.path());
    // Fails every run before writing anything.
    kwriteconfig.set("exit 3\n");
    const SystemProxy proxy(paths::state_file());
    // The user's own KDE settings, ProxyType 2 with an HTTP proxy. The file is compared byte for
    // byte against them afterwards.
    const std::string users_kde = "[Proxy Settings]\nProxyType=2\nhttpProxy=http://corp 3128\n";
    testing::write_file(proxy.kioslaverc(), users_kde);
    // Counts notifications whose title starts with "Proxy", the ones about desktop settings.
    const auto proxy_notes = [](const SignalRecorder& signals) {
        return std::ranges::count_if(signals.events, [](const std::string& e) { return e.starts_with("notification:Proxy"); });
    };
    ManagerHandle manager(options());
    SignalRecorder signals(manager.object());

    manager->connect();
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); })) << manager.text("status-text");
    // GNOME was given back when KDE failed, and KDE never named the local port.
    EXPECT_EQ(testing::read_file(proxy.kioslaverc()), users_kde);
    EXPECT_EQ(read_gnome(), users_own);
    EXPECT_EQ(manager.text("status-text"), "Connected · local proxy only");
    // No backup remains: KDE was never changed and GNOME was already given back during the
    // connect.
    EXPECT_FALSE(proxy.has_pending_backup());

    manager->disconnect();
    ASSERT_TRUE(pump_until([&] { return !manager.flag("busy") && !manager.flag("connected"); }));
    EXPECT_EQ(testing::read_file(proxy.kioslaverc()), users_kde);
    EXPECT_EQ(manager.text("status-text"), "Disconnected");
    EXPECT_EQ(proxy_notes(signals), 0) << ::testing::PrintToString(signals.events);

    // The next start finds nothing to give back and says nothing; nor when an earlier version
    // left a backup that the file holds already.
    for (const bool earlier_backup : {false, true}) {
        SCOPED_TRACE(earlier_backup ? "a backup the file holds" : "no backup");
        if (earlier_backup) {
            ASSERT_TRUE(sysproxy::State::save(
                sysproxy::State{sysproxy::ProxyBackup{std::nullopt, sysproxy::KdeBackup{"2", "http://corp 3128"}, port}},
                paths::state_file()));
        }
        // Runs the start-up restore with default options and returns only when it is done.
        const auto start = connection::restore_leftover_proxy({});
        EXPECT_FALSE(start.pending);
        // gtest evaluates the streamed message only when the check fails, so *start.problem is
        // read only when problem holds a value.
        EXPECT_FALSE(start.problem) << *start.problem;
        EXPECT_FALSE(proxy.has_pending_backup());
        EXPECT_EQ(testing::read_file(proxy.kioslaverc()), users_kde);
    }
}

// Uses local-only mode so no desktop settings are involved. The engine rejects the configuration,
// and the test checks that the status, the last error and the notification all carry the
// public-key sentence.
TEST_F(ManagerSession, ARejectedConfigurationShowsThePublicKeySentence) {
    EchoServer echo;
    Profiles profiles = profiles_with(echo.port(), ApplyMode::LocalOnly);
    ASSERT_TRUE(profiles.save(home.profiles_file()));
    ManagerHandle manager(options());
    // Starts from the manager's own preview of the engine configuration, so only the added
    // "standin" section differs.
    auto document = nlohmann::json::parse(*manager->engine_config_preview());
    // The "standin" section's "test" entry holds an error line naming an invalid publicKey and an
    // exit code of 1. The manager must turn this into the sentence checked below.
    document["standin"] = {{"test", {{"before", {{{"err", "Failed to build REALITY config: invalid \"publicKey\""}}}},
                                     {"exit", 1}}}};
    manager->profiles_mut().config_override = document.dump(2);
    SignalRecorder signals(manager.object());

    manager->connect();
    // Waits for last_error rather than a flag, since this connection never becomes connected.
    ASSERT_TRUE(pump_until([&] { return manager->last_error().has_value(); }));
    const std::string sentence = "This server has a configuration the engine did not accept. Check the server's public key.";
    EXPECT_EQ(manager.text("status-text"), sentence);
    EXPECT_EQ(manager->last_error(), sentence);
    EXPECT_FALSE(manager.flag("busy"));
    // Keeps only the failed and notification events, in order. failed must come first.
    std::vector<std::string> ends;
    for (const auto& e : signals.events) {
        if (e == "failed" || e.starts_with("notification:")) ends.push_back(e);
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"failed", "notification:Connection failed|" + sentence + "|error"}));
    // No engine is left running after the rejection.
    EXPECT_EQ(engines_running_from(xray), 0);
}

TEST_F(ManagerSession, ConnectWhileBusyAndDisconnectWhileIdleChangeNothing) {
    EchoServer echo;
    ASSERT_TRUE(profiles_with(echo.port(), ApplyMode::LocalOnly).save(home.profiles_file()));
    ManagerHandle manager(options());
    NotifyRecorder notes(manager.object());
    // A disconnect while idle produces no property notification at all.
    manager->disconnect();
    EXPECT_TRUE(notes.events().empty());
    manager->connect();
    // The second connect, made while the first is busy, and the one after connecting both leave
    // the status list at one "Connecting…".
    manager->connect();
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); }));
    manager->connect();
    EXPECT_EQ(notes.values("status-text"), (std::vector<std::string>{"Connecting…", "Connected · local proxy only"}));
    // Removing another server keeps the connection; removing the connected one ends it.
    manager->profiles_mut().servers.push_back(manager->profiles().servers[0]);
    manager->profiles_mut().servers.back().id = "other";
    manager->remove_server("other");
    // Checked with no pumping: removing a server that is not in use starts nothing.
    EXPECT_FALSE(manager.flag("busy"));
    manager->remove_server("local");
    // Removing the connected server sets busy at once, before any main-loop turn.
    EXPECT_TRUE(manager.flag("busy"));
    ASSERT_TRUE(pump_until([&] { return !manager.flag("busy"); }));
    EXPECT_FALSE(manager.flag("connected"));
    EXPECT_EQ(manager.text("status-text"), "Disconnected");
}

// Uses servers from a subscription. An update with the same list keeps the connection; an update
// that drops the selected server moves the selection and reconnects to the new one.
TEST_F(ManagerSession, AnUpdateThatRemovesTheConnectedServerReconnects) {
    const auto pki = testing::TestPki::make(home.path());
    // body is written by serve on the test thread and read by the server's handler, so both use
    // this mutex.
    std::mutex mutex;
    std::string body;
    auto site = testing::TestServer::tls(
        [&](const testing::ReceivedRequest&) {
            const std::lock_guard lock(mutex);
            return testing::Reply{.body = body};
        },
        pki.server_cert_pem, pki.server_key_pem);
    auto serve = [&](std::vector<int> nodes) {
        std::string links;
        for (int n : nodes) {
            links += "vless://0b7c4f7e-6d2a-4c1b-9f3e-10000000000" + std::to_string(n) + "@127.0.0.1:" +
                     std::to_string(1000 + n) + "?security=tls&type=tcp#Node" + std::to_string(n) + "\n";
        }
        const std::lock_guard lock(mutex);
        body = links;
    };
    // Port 1 is never used: the only server is removed right after the manager starts, leaving the
    // subscription as the only source.
    ASSERT_TRUE(profiles_with(1, ApplyMode::LocalOnly).save(home.profiles_file()));
    ManagerOptions o = options();
    // The subscription is fetched over TLS from the test server, whose certificate comes from the
    // same pki.
    o.ca_bundle = pki.ca_file;
    ManagerHandle manager(o);
    manager->remove_server("local");
    // Each add or update shows one toast, so the counts 1, 2 and 3 below mark the end of each
    // fetch.
    auto* window = testing::make_toast_recorder();
    serve({1, 2});
    manager->add_subscription(site->url("/sub"), VELMORA_TOASTER(window));
    ASSERT_TRUE(pump_until([&] { return testing::toasts_of(window).size() == 1; }));
    const std::string id = manager->profiles().subscriptions.at(0).id;
    // Selects the first listed server, Node1, directly in the profiles, then calls refresh before
    // connecting.
    manager->profiles_mut().selected = manager->profiles().servers.at(0).id;
    manager->refresh();
    manager->connect();
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); })) << manager.text("status-text");
    EXPECT_EQ(manager.text("selected-name"), "Node1");

    // The same list again: the selected server stays, the connection too.
    NotifyRecorder notes(manager.object());
    manager->update_subscription(id, VELMORA_TOASTER(window));
    ASSERT_TRUE(pump_until([&] { return testing::toasts_of(window).size() == 2; }));
    // No busy notification at all: the unchanged list did not restart the session.
    EXPECT_TRUE(notes.values("busy").empty());

    // Node1 is gone: the selection moves and the connection follows it.
    serve({2});
    manager->update_subscription(id, VELMORA_TOASTER(window));
    // The name follows with the rebuilt lists.
    ASSERT_TRUE(pump_until([&] { return testing::toasts_of(window).size() == 3 && !manager->rebuilding_lists(); }));
    EXPECT_EQ(manager.text("selected-name"), "Node2");
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected") && !manager.flag("busy"); })) << manager.text("status-text");
    // One full disconnect and reconnect as the selection moves to Node2.
    EXPECT_EQ(notes.values("status-text"),
              (std::vector<std::string>{"Disconnecting…", "Disconnected", "Connecting…", "Connected · local proxy only"}));
    // The toast counts the one server left.
    EXPECT_EQ(testing::toasts_of(window).back(), "Subscription updated: 1 server.");
    manager->disconnect();
    ASSERT_TRUE(pump_until([&] { return !manager.flag("busy") && !manager.flag("connected"); }));
    g_object_unref(window);
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool listens(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Returns an empty string when the file does not exist yet, because the unopened stream yields no
// characters. The polling below relies on this before the engine has written anything.
std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Cancels a connect while the engine runs but does not listen yet. The test checks that it never
// becomes connected, never touches the desktop and sends no notification.
TEST_F(ManagerSession, ACancelWhileTheEngineStartsWinsBeforeTheDesktopOrConnected) {
    EchoServer echo;
    const auto record = home.path() / "record.txt";
    ASSERT_TRUE(profiles_with(echo.port()).save(home.profiles_file()));
    ManagerHandle manager(options());
    auto document = nlohmann::json::parse(*manager->engine_config_preview());
    // "record" names the file the engine's phases go to, and the "run" entry's listen_delay_ms
    // holds back listening by 3,000 ms.
    document["standin"] = {{"record", record.string()}, {"run", {{"listen_delay_ms", 3000}}}};
    manager->profiles_mut().config_override = document.dump(2);
    NotifyRecorder notes(manager.object());
    SignalRecorder signals(manager.object());

    manager->connect();
    // The engine runs and does not listen yet.
    ASSERT_TRUE(pump_until([&] { return text_of(record).find("phase run") != std::string::npos; }));
    manager->disconnect();
    // The 2 s limit is below the 3,000 ms listen delay, so the cancel must win without waiting for
    // the engine to listen.
    ASSERT_TRUE(pump_until([&] { return !manager.flag("busy"); }, 2s)) << manager.text("status-text");
    EXPECT_EQ(notes.values("status-text"), (std::vector<std::string>{"Connecting…", "Disconnecting…", "Disconnected"}));
    EXPECT_FALSE(std::ranges::contains(notes.values("connected"), "true"));
    EXPECT_FALSE(std::ranges::any_of(signals.events, [](const std::string& e) { return e.starts_with("notification:"); }))
        << ::testing::PrintToString(signals.events);
    EXPECT_EQ(read_gnome(), users_own);
    // No backup is pending: the desktop was never touched.
    EXPECT_FALSE(SystemProxy(paths::state_file()).has_pending_backup());
    EXPECT_TRUE(pump_until([&] { return engines_running_from(xray) == 0; }, 3s));
}

// Disconnects after one or two back-to-back reconnects. Nothing started by a reconnect may connect
// again afterwards.
TEST_F(ManagerSession, ADisconnectDuringAReconnectStands) {
    // Nothing that a reconnect started may connect again after the user's own Disconnect.
    for (const int reconnects : {1, 2}) {
        SCOPED_TRACE(reconnects);
        EchoServer echo;
        ASSERT_TRUE(profiles_with(echo.port(), ApplyMode::LocalOnly).save(home.profiles_file()));
        ManagerHandle manager(options());
        manager->connect();
        ASSERT_TRUE(pump_until([&] { return manager.flag("connected") && !manager.flag("busy"); }));
        // The reconnects are issued back to back with no pumping, so the disconnect lands while
        // they are still pending.
        for (int i = 0; i < reconnects; ++i) manager->reconnect();
        // Created after the reconnects, so any "Connecting…" it records came after the user's
        // Disconnect.
        NotifyRecorder notes(manager.object());
        manager->disconnect();
        ASSERT_TRUE(pump_until([&] { return !manager.flag("busy") && !manager.flag("connected"); }));
        // An extra 1.5 s of main loop gives any leftover step of a reconnect time to show itself.
        testing::pump_for(1500ms);
        EXPECT_FALSE(manager.flag("connected"));
        EXPECT_FALSE(manager.flag("busy"));
        EXPECT_EQ(manager.text("status-text"), "Disconnected");
        EXPECT_FALSE(std::ranges::contains(notes.values("status-text"), "Connecting…"))
            << ::testing::PrintToString(notes.values("status-text"));
        EXPECT_TRUE(pump_until([&] { return engines_running_from(xray) == 0; }, 3s));
    }
}

// Makes each listed change while the session prepares its engine. The connected session must run
// with the change, and a change no session uses must not restart it.
TEST_F(ManagerSession, AChangeWhileConnectingReachesTheSession) {
    // Each change is made while the session prepares its engine; the session that ends up
    // connected must run with it, and one that the session does not use must not restart it.
    const std::uint16_t other_port = *latency::free_port();
    // in_config is a text the engine configuration must contain. sessions is the number of
    // "Connecting…" statuses expected: 2 when the change restarts the session, 1 when it does not.
    struct Case {
        const char* name;
        std::function<void(ConnectionManager&)> change;
        std::string status;
        std::string in_config;  // empty: not checked
        std::uint16_t listening = 0;  // 0: the stored local port
        int sessions;
    };
    const std::vector<Case> cases = {
        {"apply mode", [](ConnectionManager& m) { m.set_apply_mode(ApplyMode::SystemProxy); },
         "Connected · system proxy active", "", 0, 2},
        {"route preset", [](ConnectionManager& m) { m.set_route_preset(RoutePreset::OnlyListed); },
         "Connected · local proxy only", "", 0, 2},
        {"select another server", [](ConnectionManager& m) { m.select_server("b"); }, "Connected · local proxy only",
         "127.0.0.2", 0, 2},
        {"remove the selected server", [](ConnectionManager& m) { m.remove_server("a"); },
         "Connected · local proxy only", "127.0.0.2", 0, 2},
        {"local port", [&](ConnectionManager& m) { m.set_connection_settings(other_port, std::string(default_dns)); },
         "Connected · local proxy only", "", other_port, 2},
        {"dns", [&](ConnectionManager& m) { m.set_connection_settings(port, "https://dns.velmora.test/dns-query"); },
         "Connected · local proxy only", "dns.velmora.test", 0, 2},
        {"rules", [](ConnectionManager& m) { m.set_custom_rules({{"domain:rules.velmora.test", RuleTarget::Block}}); },
         "Connected · local proxy only", "rules.velmora.test", 0, 2},
        {"custom configuration",
         [](ConnectionManager& m) {
             auto document = nlohmann::json::parse(*m.engine_config_preview());
             document["velmora-test"] = "custom";
             m.set_config_override(document.dump(2));
         },
         "Connected · local proxy only", "velmora-test", 0, 2},
        {"automatic selection, which no session uses", [](ConnectionManager& m) { m.set_auto_select(true); },
         "Connected · local proxy only", "", 0, 1},
        {"the same mode again", [](ConnectionManager& m) { m.set_apply_mode(ApplyMode::LocalOnly); },
         "Connected · local proxy only", "", 0, 1},
    };
    // Each session stays in "Connecting…" for about 1 s while it installs, the window in which
    // each case's change runs.
    slow_start(1000ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine is removed, as slow_start requires, so this session installs it again and
        // waits.
        testing::HeldRelease::uninstall(home.core_dir());
        write_gnome(users_own);
        Profiles profiles = profiles_with(1001, ApplyMode::LocalOnly);
        Server other = profiles.servers[0].server;
        other.address = "127.0.0.2";
        profiles.servers.push_back(ServerEntry{.id = "b", .server = other});
        profiles.selected = "a";
        profiles.servers[0].id = "a";
        ASSERT_TRUE(profiles.save(home.profiles_file()));
        ManagerHandle manager(slow_options());
        NotifyRecorder notes(manager.object());
        SignalRecorder signals(manager.object());
        manager->connect();
        // The change must come while the session is still busy, or the case would test nothing.
        ASSERT_TRUE(manager.flag("busy"));
        c.change(*manager);
        ASSERT_TRUE(pump_until([&] { return manager.flag("connected") && !manager.flag("busy"); }, 15s))
            << manager.text("status-text");
        EXPECT_EQ(manager.text("status-text"), c.status);
        EXPECT_EQ(std::ranges::count(notes.values("status-text"), "Connecting…"), c.sessions)
            << ::testing::PrintToString(notes.values("status-text"));
        // connected becomes true only once even when the session restarted, since the first
        // session never got there.
        EXPECT_EQ(std::ranges::count(notes.values("connected"), "true"), 1);
        // Only one notification: a replaced session sends none.
        EXPECT_EQ(std::ranges::count_if(signals.events, [](const std::string& e) { return e.starts_with("notification:"); }), 1);
        if (!c.in_config.empty()) {
            EXPECT_NE(engine_config().find(c.in_config), std::string::npos) << engine_config();
        }
        // The local-port case must listen on other_port; every other case uses the stored port.
        EXPECT_TRUE(listens(c.listening != 0 ? c.listening : port));
        EXPECT_EQ(engines_running_from(xray), 1);
        manager->disconnect();
        ASSERT_TRUE(pump_until([&] { return !manager.flag("busy") && !manager.flag("connected"); }));
        EXPECT_EQ(read_gnome(), users_own);
        EXPECT_TRUE(pump_until([&] { return engines_running_from(xray) == 0; }, 5s));
    }
}

// Feeds the manager's event loop from a channel the test holds. It sends Connected and then ends
// the channel without its last message, which must count as a failure.
TEST_F(ManagerSession, AChannelThatEndsWithoutItsLastMessageCountsAsAFailure) {
    ManagerHandle manager(options());
    // The test keeps the sending end, where a session would otherwise hold it.
    auto [events, receiver] = connection::event_channel();
    manager->tasks().spawn(ConnectionManager::session_event_loop(
        app::WeakRef<VelmoraConnectionManager>(manager.object()), std::move(receiver), 0));
    events.send(SessionEvent::Connected{});
    { auto gone = std::move(events); }
    ASSERT_TRUE(pump_until([&] { return manager->last_error().has_value(); }));
    EXPECT_EQ(manager->last_error(), "The connection engine stopped unexpectedly.");
    EXPECT_FALSE(manager.flag("connected"));
    EXPECT_FALSE(manager.flag("busy"));
}

// Checks how long shutting down a session takes, both when the session is already gone and when
// its stop channel is full and nothing reads it.
TEST_F(ManagerSession, ShutdownWaitsAtMostFiveSecondsAlsoWithAFullStopChannel) {
    struct Case {
        std::string name;
        bool keep_receiver;
        int queued;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds at_most;
    };
    const std::vector<Case> cases = {
        {"session already over", false, 0, 0ms, 1000ms},
        {"full channel, session hangs", true, 4, 4900ms, 6000ms},
    };
    for (const auto& c : cases) {
        auto [stops, receiver] = connection::stop_channel();
        // All four try_send calls must succeed, so the channel holds at least four stops.
        for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(stops.try_send(connection::StopSignal{}));
        std::optional<connection::StopReceiver> kept;
        // Dropping the receiver ends the channel. Keeping it with nothing reading leaves the
        // queued stops unread, so shutdown is bounded only by its own wait.
        if (c.keep_receiver) kept.emplace(std::move(receiver));
        else { auto dropped = std::move(receiver); }
        const auto start = std::chrono::steady_clock::now();
        app::block_on(ConnectionManager::shutdown_session(std::move(stops)));
        const auto took = std::chrono::steady_clock::now() - start;
        // 4,900 to 6,000 ms brackets a five-second limit with room for scheduling. The first case
        // must finish within 1,000 ms.
        EXPECT_GE(took, c.at_least) << c.name;
        EXPECT_LE(took, c.at_most) << c.name;
    }
}

// Checks the start-up restore. With no saved state it does nothing and logs nothing. With a saved
// backup it puts both desktops back, signals KDE and logs once.
TEST_F(ManagerSession, ALeftoverDesktopProxyIsRestoredAtStart) {
    const auto nothing = connection::restore_leftover_proxy({});
    EXPECT_FALSE(nothing.restored);
    EXPECT_FALSE(nothing.problem);
    EXPECT_TRUE(LogRecorder::instance().lines().empty());

    // Velmora's values on both desktops, the user's own in the backup.
    const sysproxy::KdeBackup users_kde{.proxy_type = "0", .http_proxy = "http://proxy.user.example 3128"};
    sysproxy::State state;
    state.proxy_backup = sysproxy::ProxyBackup{
        .gnome = sysproxy::GnomeBackup{.mode = "auto", .ignore_hosts = {"localhost"}, .http = {"proxy.user.example", 3128}},
        .kde = users_kde};
    ASSERT_TRUE(sysproxy::State::save(state, paths::state_file()));
    write_gnome({"manual", "127.0.0.1", 2080});
    const SystemProxy proxy(paths::state_file());
    testing::write_file(proxy.kioslaverc(), "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 2080\n"
                                            "httpsProxy=http://127.0.0.1 2080\nsocksProxy=socks://127.0.0.1 2080\n"
                                            "NoProxyFor=localhost,127.0.0.0/8,::1\n");
    // Created before the restore, so the D-Bus message sent during the restore is caught.
    testing::KioListener kio;
    // The main thread waits here while the tools run and the signal goes out.
    const auto restored = connection::restore_leftover_proxy({});
    EXPECT_TRUE(restored.restored);
    EXPECT_FALSE(restored.problem);
    EXPECT_EQ(read_gnome(), users_own);
    // Reading the restored file as a backup must give back the saved KDE values.
    EXPECT_EQ(sysproxy::Kde::read_backup(proxy.kioslaverc()), users_kde);
    // Other test programs share the bus and may send the signal too: at least one, then.
    const auto to_scheduler = [](GDBusMessage* message) {
        return g_strcmp0(g_dbus_message_get_path(message), "/KIO/Scheduler") == 0;
    };
    EXPECT_GE(std::ranges::count_if(kio.wait(std::chrono::seconds(10)), to_scheduler), 1)
        << "KDE applications are told to read the settings again";
    // Exactly one log line for this restore; the earlier empty call logged nothing.
    EXPECT_EQ(LogRecorder::instance().matching("previous session left the system proxy applied; restoring").size(), 1u);
    // The backup is cleared once the restore succeeds.
    EXPECT_FALSE(proxy.has_pending_backup());
}

}  // namespace
}  // namespace velmora
