// The manager object's tables, its engine log, and what each session message does to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

#include "harness.hpp"
#include "introspection.hpp"

namespace velmora {
namespace {

using connection::SessionEvent;
using testing::LogRecorder;
using testing::ManagerHandle;
using testing::NotifyRecorder;
using testing::PrivateHome;
using testing::SignalRecorder;

// A line in the form the engine writes for an accepted connection. The manager treats it both as a
// log line and as an access event whose target is example.org:443.
constexpr const char* access_line =
    "2026/12/12 12:34:56.123456 from 127.0.0.1:50000 accepted tcp:example.org:443 [socks -> proxy]";

// Checks the registered GObject type of the manager: every property with its default and range,
// its signals in registration order, where it sits in the type tree, and the boxed type that
// carries access events.
TEST(ManagerObject, PropertySignalAndBoxTables) {
    using testing::PropertyRow;
    // Each row gives the name, the value type, the default as printed and, for numeric types, the
    // allowed minimum and maximum. "loaded" is the only boolean whose default is TRUE.
    testing::expect_properties(VELMORA_TYPE_CONNECTION_MANAGER, {
        {"connected", G_TYPE_BOOLEAN, "FALSE"},
        {"busy", G_TYPE_BOOLEAN, "FALSE"},
        {"status-text", G_TYPE_STRING, "(null)"},
        {"progress", G_TYPE_DOUBLE, "0.000000", -DBL_MAX, DBL_MAX},
        {"progress-visible", G_TYPE_BOOLEAN, "FALSE"},
        {"selected-name", G_TYPE_STRING, "(null)"},
        {"has-servers", G_TYPE_BOOLEAN, "FALSE"},
        {"apply-mode", G_TYPE_STRING, "(null)"},
        {"traffic-text", G_TYPE_STRING, "(null)"},
        {"route-preset", G_TYPE_STRING, "(null)"},
        {"auto-select", G_TYPE_BOOLEAN, "FALSE"},
        {"testing", G_TYPE_BOOLEAN, "FALSE"},
        {"has-subscriptions", G_TYPE_BOOLEAN, "FALSE"},
        {"selected-flag", G_TYPE_STRING, "(null)"},
        {"loaded", G_TYPE_BOOLEAN, "TRUE"},
        {"adding-subscriptions", G_TYPE_UINT, "0", 0, G_MAXUINT},
    });
    EXPECT_STREQ(g_type_name(VELMORA_TYPE_CONNECTION_MANAGER), "VelmoraConnectionManager");
    // A final type cannot be derived from, and its parent is plain GObject rather than any widget
    // class.
    EXPECT_TRUE(G_TYPE_IS_FINAL(VELMORA_TYPE_CONNECTION_MANAGER));
    EXPECT_EQ(g_type_parent(VELMORA_TYPE_CONNECTION_MANAGER), G_TYPE_OBJECT);
    EXPECT_STREQ(g_type_name(VELMORA_TYPE_ACCESS_EVENT_BOX), "VelmoraAccessEventBox");
    EXPECT_TRUE(G_TYPE_IS_BOXED(VELMORA_TYPE_ACCESS_EVENT_BOX));

    // One expected signal: its name and its parameter types, in order.
    struct SignalRow {
        std::string name;
        std::vector<GType> params;
    };
    // The loop below compares the listed ids with this table by position, so the table follows the
    // order in which the manager creates its signals.
    const std::vector<SignalRow> signals = {
        {"failed", {}},
        {"log-line", {G_TYPE_STRING}},
        {"access-event", {VELMORA_TYPE_ACCESS_EVENT_BOX}},
        {"notification", {G_TYPE_STRING, G_TYPE_STRING, G_TYPE_BOOLEAN}},
    };
    guint count = 0;
    guint* ids = g_signal_list_ids(VELMORA_TYPE_CONNECTION_MANAGER, &count);
    // ASSERT rather than EXPECT, because with a different count the indexed loop would read past
    // the end of the table.
    ASSERT_EQ(count, signals.size());
    for (guint i = 0; i < count; ++i) {
        GSignalQuery query;
        g_signal_query(ids[i], &query);
        EXPECT_EQ(query.signal_name, signals[i].name);
        EXPECT_EQ(query.return_type, G_TYPE_NONE);
        // Of the three run-stage flags, only RUN_LAST may be set. Other flags are masked away and
        // are not checked.
        EXPECT_EQ(query.signal_flags & (G_SIGNAL_RUN_FIRST | G_SIGNAL_RUN_LAST | G_SIGNAL_RUN_CLEANUP), G_SIGNAL_RUN_LAST);
        ASSERT_EQ(query.n_params, signals[i].params.size());
        for (guint p = 0; p < query.n_params; ++p) {
            // G_SIGNAL_TYPE_STATIC_SCOPE may be or-ed into a parameter type at registration, so it
            // is stripped before the bare types are compared.
            EXPECT_EQ(query.param_types[p] & ~G_SIGNAL_TYPE_STATIC_SCOPE, signals[i].params[p]) << query.signal_name;
        }
    }
    // The id array is allocated by GLib and belongs to the caller.
    g_free(ids);

    // The box copies the event deeply.
    access::AccessEvent event{.time = "12:00:00", .target = "example.org:443", .network = "tcp"};
    // The copy goes through the boxed type's registered copy function. Changing the original's
    // target afterwards shows whether any string is shared.
    auto* copy = static_cast<access::AccessEvent*>(g_boxed_copy(VELMORA_TYPE_ACCESS_EVENT_BOX, &event));
    event.target = "changed";
    EXPECT_EQ(copy->target, "example.org:443");
    EXPECT_EQ(copy->network, "tcp");
    // The copy is released through the same boxed type, so its copy and free functions are used as
    // a pair.
    g_boxed_free(VELMORA_TYPE_ACCESS_EVENT_BOX, copy);
}

// Each test starts from a private home whose store holds one VLESS server, "Frankfurt" at id "a",
// which is selected.
class ManagerEvents : public ::testing::Test {
protected:
    // The log recorder is a process-wide singleton, so lines left by earlier tests are cleared
    // before anything is counted.
    void SetUp() override {
        LogRecorder::instance().clear();
        Profiles profiles;
        Server server{.name = "Frankfurt", .protocol = Protocol::Vless, .address = "127.0.0.1", .port = 1,
                      .auth = Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"}};
        profiles.servers.push_back(ServerEntry{.id = "a", .server = server});
        profiles.selected = "a";
        // The store is written before the manager is made, because the manager reads it when it is
        // created.
        ASSERT_TRUE(profiles.save(home.profiles_file()));
        manager = std::make_unique<ManagerHandle>();
    }
    // Messages of the current session: no session has started, so generation 0 is current.
    void send(SessionEvent event, std::uint64_t generation = 0) { (*manager)->handle_session_event(generation, std::move(event)); }

    // Declared before the manager, so the manager is destroyed first while the private home still
    // exists.
    PrivateHome home;
    std::unique_ptr<ManagerHandle> manager;
};

// Every pushed line is emitted as log-line. A line that parses as an access line also yields an
// access-event, emitted before that line's log-line. The text log and the access list are capped
// separately.
TEST_F(ManagerEvents, TheLogKeepsItsLastLinesAndAccessEventsComeFirst) {
    SignalRecorder signals((*manager).object());
    (*manager)->push_log_line("plain line");
    (*manager)->push_log_line(access_line);
    EXPECT_EQ(signals.events, (std::vector<std::string>{"log-line:plain line", "access-event:example.org:443",
                                                        std::string("log-line:") + access_line}));
    // After this loop 1001 access lines have been pushed in all, yet 1000 access events are kept,
    // so the access list stops at its own larger cap.
    for (int i = 0; i < 1000; ++i) (*manager)->push_log_line(access_line);
    (*manager)->push_log_line("last");
    const auto lines = (*manager)->log_lines();
    // 1003 lines have been pushed so far; the oldest are dropped to keep 500.
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.back(), "last");
    EXPECT_EQ((*manager)->access_events().size(), 1000u);
    (*manager)->clear_log();
    EXPECT_TRUE((*manager)->log_lines().empty());
    EXPECT_EQ((*manager)->access_events().size(), 1000u) << "clearing the log keeps the connections";

    // 501 lines: lines 2 to 501 stay.
    for (int i = 1; i <= 501; ++i) (*manager)->push_log_line("line " + std::to_string(i));
    EXPECT_EQ((*manager)->log_lines().front(), "line 2");
}

// Each Stage message sets the status text. Downloading stages also set progress and make it
// visible, while the other stages do not touch progress at all.
TEST_F(ManagerEvents, EngineStagesShowProgress) {
    struct Case {
        std::string name;
        EngineStage stage;
        std::string status;
        std::optional<double> progress;  // none: not changed
    };
    // "half" is 5242880 of 10485760 bytes, shown as 5 of 10 MB with progress 0.5. "no total" shows
    // only the amount, with progress 0. "zero total" shows 1572864 bytes as 2 and gives progress 0
    // rather than dividing by zero.
    const std::vector<Case> cases = {
        {"preparing", EngineStage::Preparing{}, "Preparing the connection engine…", std::nullopt},
        {"reinstalling", EngineStage::Reinstalling{}, "The connection engine cannot start; installing it again…", std::nullopt},
        {"half", EngineStage::Downloading{5242880, 10485760}, "Downloading the connection engine: 5 of 10 MB", 0.5},
        {"no total", EngineStage::Downloading{0, std::nullopt}, "Downloading the connection engine: 0 MB", 0.0},
        {"zero total", EngineStage::Downloading{1572864, 0}, "Downloading the connection engine: 2 of 0 MB", 0.0},
        {"verifying", EngineStage::Verifying{}, "Verifying the download…", std::nullopt},
        {"installing", EngineStage::Installing{}, "Installing the connection engine…", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so only the notifications caused by this case's message
        // are seen.
        NotifyRecorder notes((*manager).object());
        send(SessionEvent::Stage{c.stage});
        EXPECT_EQ(manager->text("status-text"), c.status) << c.name;
        if (c.progress) {
            double progress = -1;
            g_object_get((*manager).object(), "progress", &progress, nullptr);
            EXPECT_DOUBLE_EQ(progress, *c.progress) << c.name;
            EXPECT_TRUE(manager->flag("progress-visible")) << c.name;
        } else {
            // A stage without a download must not even notify progress, not merely leave its value
            // unchanged.
            EXPECT_TRUE(notes.values("progress").empty()) << c.name;
        }
    }
    // Installed hides the progress bar, keeps the previous status text and reports the version
    // only through the log.
    SignalRecorder signals((*manager).object());
    send(SessionEvent::Stage{EngineStage::Installed{"v26.1.1"}});
    EXPECT_FALSE(manager->flag("progress-visible"));
    EXPECT_EQ(manager->text("status-text"), "Installing the connection engine…");
    // The log line is the only signal emitted; an install sends no notification.
    EXPECT_EQ(signals.events, std::vector<std::string>{"log-line:Xray v26.1.1 installed"});
}

// Connected sets the status from the apply mode and from whether the desktop proxy was applied.
// Stats fills the traffic text, Restarting goes back to busy, and Stopped ends in Disconnected.
TEST_F(ManagerEvents, ConnectedRestartingStatsAndStopped) {
    struct Case {
        ApplyMode mode;
        bool applied;
        std::string status;
    };
    // The status follows what actually took effect: SystemProxy with system_proxy_applied false
    // reads the same as LocalOnly.
    const std::vector<Case> modes = {
        {ApplyMode::LocalOnly, false, "Connected · local proxy only"},
        {ApplyMode::SystemProxy, true, "Connected · system proxy active"},
        // The desktop could not be changed: only the local proxy works.
        {ApplyMode::SystemProxy, false, "Connected · local proxy only"},
        {ApplyMode::Tunnel, false, "Connected · all traffic through the tunnel"},
    };
    // The apply mode is changed in memory without a save. The status below shows that the mode is
    // read when Connected arrives.
    for (const auto& c : modes) {
        (*manager)->profiles_mut().apply_mode = c.mode;
        SignalRecorder signals((*manager).object());
        // Connected is sent again in each case with no Stopped in between, and each one still
        // emits its own notification.
        send(SessionEvent::Connected{.system_proxy_applied = c.applied});
        EXPECT_EQ(manager->text("status-text"), c.status);
        EXPECT_TRUE(manager->flag("connected"));
        EXPECT_FALSE(manager->flag("busy"));
        // The recorder joins the notification's two strings and its boolean, here the title, the
        // selected server's name and ok.
        EXPECT_EQ(signals.events, std::vector<std::string>{"notification:Connected|Frankfurt|ok"});
    }

    // The rates 1500 and 12000 B/s show as 1.5 and 12.0 kB/s. The total is uplink plus downlink,
    // 1400000 + 2000000 = 3400000 bytes, shown as 3.4 MB, so these figures use units of 1000.
    send(SessionEvent::Stats{{.uplink_total = 1400000, .downlink_total = 2000000, .uplink_rate = 1500, .downlink_rate = 12000}});
    EXPECT_EQ(manager->text("traffic-text"), "↑ 1.5 kB/s · ↓ 12.0 kB/s · 3.4 MB");

    SignalRecorder signals((*manager).object());
    // The attempt number appears in the log line. The traffic text is emptied, and the status goes
    // back to connecting.
    send(SessionEvent::Restarting{2});
    EXPECT_FALSE(manager->flag("connected"));
    EXPECT_TRUE(manager->flag("busy"));
    EXPECT_EQ(manager->text("traffic-text"), "");
    EXPECT_EQ(manager->text("status-text"), "Connecting…");
    EXPECT_EQ(signals.events, std::vector<std::string>{"log-line:restarting core (attempt 2)"});

    // Stopped clears busy and connected and shows the idle status.
    send(SessionEvent::Stopped{});
    EXPECT_FALSE(manager->flag("busy"));
    EXPECT_FALSE(manager->flag("connected"));
    EXPECT_EQ(manager->text("status-text"), "Disconnected");
}

// A failure first sets the user message and last_error, then emits failed, then the notification,
// so a failed handler can already read both.
TEST_F(ManagerEvents, AFailureSetsTheMessageThenSignalsFailedBeforeTheNotification) {
    // A session is connected first, so the check that the failure clears connected means
    // something.
    send(SessionEvent::Connected{});
    SignalRecorder signals((*manager).object());
    // A ConfigRejected error whose reason names the public key yields a sentence that points the
    // user at the server's public key. The raw reason goes to the log line.
    send(SessionEvent::Failed{CoreError::ConfigRejected{"REALITY: invalid \"publicKey\""}});
    const std::string message =
        "This server has a configuration the engine did not accept. Check the server's public key.";
    EXPECT_EQ(manager->text("status-text"), message);
    EXPECT_EQ((*manager)->last_error(), message);
    EXPECT_FALSE(manager->flag("busy"));
    EXPECT_FALSE(manager->flag("connected"));
    // Exactly three signals, in this order: a log line, failed and the notification.
    ASSERT_EQ(signals.events.size(), 3u);
    EXPECT_TRUE(signals.events[0].starts_with("log-line:error: Xray rejected the configuration")) << signals.events[0];
    EXPECT_EQ(signals.events[1], "failed");
    EXPECT_EQ(signals.events[2], "notification:Connection failed|" + message + "|error");
    // The failure is also written once to the process log under the connection target, apart from
    // the window's log line.
    EXPECT_EQ(LogRecorder::instance().matching("error velmora::connection: connection failed: ").size(), 1u);
}

// When the engine exits, its output goes into the process log with the access lines removed, so
// visited hosts stay out of it. The window's log keeps every line.
TEST_F(ManagerEvents, AnEngineFailureLogsTheEnginesLinesButNotTheVisitedHosts) {
    const std::string error_line = "2026/12/12 12:34:57.000001 [Error] app/proxyman/outbound: failed to process outbound traffic";
    // The output mixes one access line, one engine error line, two more access lines in other
    // forms (a tcp:-prefixed source and a rejected connection) and a panic line.
    const std::string output = std::string(access_line) + "\n" + error_line + "\n" +
                               "2026/12/12 12:34:58.5 from tcp:127.0.0.1:50002 accepted tcp:private.example:443 [mixed >> proxy]\n" +
                               "2026/12/12 12:34:58.6 from 127.0.0.1:50003 rejected //blocked.example:80 blocked by rule\n" +
                               "panic: runtime error: invalid memory address";
    send(SessionEvent::Failed{CoreError::EngineExited{"exit code 2", output}});
    const auto logged = LogRecorder::instance().matching("connection failed: ");
    ASSERT_EQ(logged.size(), 1u);
    // After the exit reason, only the error line and the panic line remain, joined by newlines in
    // their original order.
    EXPECT_THAT(logged[0], ::testing::HasSubstr("Xray exited unexpectedly (exit code 2):\n" + error_line +
                                                "\npanic: runtime error: invalid memory address"));
    // None of the three hosts may appear, whatever form its access line had.
    for (const char* host : {"example.org", "private.example", "blocked.example"}) {
        EXPECT_THAT(logged[0], ::testing::Not(::testing::HasSubstr(host))) << host;
    }
    // The connection log of the window shows the whole output, as it showed each line before.
    const auto lines = (*manager)->log_lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) { return line.contains("private.example"); }));
}

// While a desktop proxy backup is still pending, the end of a session shows that the proxy is
// still held. The next way out that restores it shows its own status instead.
TEST_F(ManagerEvents, TheStatusSaysTheSystemProxyIsVelmorasUntilAWayOutGivesItBack) {
    // The text contains a typographic apostrophe, and the comparison is byte for byte.
    const std::string still_velmoras = "Proxy still Velmora’s until restored";
    const CoreError kept = CoreError::SystemProxy{"kwriteconfig6 failed"};
    // Each session's end, and what the status says after it: a backup left pending by the one
    // before is given back by every way out, so only that way out's own word counts.
    const struct {
        const char* what;
        std::vector<SessionEvent> events;
        std::string status;
    } ends[] = {
        {"a Disconnect whose restore fails", {SessionEvent::ProxyNotRestored{kept}, SessionEvent::Stopped{}},
         still_velmoras},
        {"a failed start whose restore fails too",
         {SessionEvent::ProxyNotRestored{kept}, SessionEvent::Failed{CoreError::CoreMissing{}}}, still_velmoras},
        {"a Cancel whose way out restores", {SessionEvent::Stopped{}}, "Disconnected"},
        {"a Disconnect whose restore fails again", {SessionEvent::ProxyNotRestored{kept}, SessionEvent::Stopped{}},
         still_velmoras},
        // The failure's own sentence.
        {"a failed start whose way out restores", {SessionEvent::Failed{CoreError::CoreMissing{}}}, ""},
    };
    // All ends run in sequence on one manager, so each starts from what the previous end left,
    // including any pending backup.
    for (const auto& end : ends) {
        for (const auto& event : end.events) send(event);
        // An empty expected status stands for the failure's own sentence, so only the absence of
        // the held-proxy wording is checked.
        if (!end.status.empty()) {
            EXPECT_EQ(manager->text("status-text"), end.status) << end.what;
        } else {
            EXPECT_NE(manager->text("status-text"), still_velmoras) << end.what;
        }
    }
    // idle_status is the text shown when no session runs; once the backup is restored it is plain
    // Disconnected again.
    EXPECT_EQ((*manager)->idle_status(), "Disconnected");
}

// Messages whose generation is not the current one (0) come from an older session. Only their log
// lines pass, prefixed "[previous session]"; every other kind is dropped without a signal,
// notification or error.
TEST_F(ManagerEvents, AnOlderSessionOnlyAddsMarkedLogLines) {
    SignalRecorder signals((*manager).object());
    NotifyRecorder notes((*manager).object());
    for (SessionEvent event : std::vector<SessionEvent>{
             SessionEvent::Log{"late line"}, SessionEvent::Connected{}, SessionEvent::Stats{{.uplink_total = 5}},
             SessionEvent::Failed{CoreError::CoreMissing{}}, SessionEvent::Stopped{},
             SessionEvent::Stage{EngineStage::Preparing{}}, SessionEvent::PermissionAsked{}, SessionEvent::Restarting{1}}) {
        // 7 serves as any generation other than the current 0.
        send(std::move(event), 7);
    }
    EXPECT_EQ(signals.events, std::vector<std::string>{"log-line:[previous session] late line"});
    EXPECT_TRUE(notes.events().empty());
    EXPECT_EQ((*manager)->last_error(), std::nullopt);
}

}  // namespace
}  // namespace velmora
