// A stand-in for the desktop portal service on the test's own session bus. It owns
// org.freedesktop.portal.Desktop, exports the portal interfaces it is asked for at
// /org/freedesktop/portal/desktop (skeletons generated from the interface XML Debian installs),
// puts a real org.freedesktop.portal.Request object at each request's path and a
// org.freedesktop.portal.Session object at each session's path, records every call, and answers
// each method with the code and results a test sets. It runs on a thread and a bus connection of
// its own, like a separate process would.
//
// A further portal interface is added by exporting its skeleton in `export_interfaces` and
// answering its methods through `answer_request`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace velmora::testing {

// How the stand-in answers one method.
struct PortalAnswer {
    std::uint32_t code = 0;
    // The results as GVariant text ("{'autostart': <true>}"), where @SESSION@ stands for the
    // session the call made or names; none: the portal's natural answer.
    std::optional<std::string> results;
    // Emit Response with these parameters (GVariant text) instead of (ua{sv}): a malformed answer.
    std::optional<std::string> raw_response;
    // Send the Response before the method's reply.
    bool before_reply = false;
    // Put the request at another path than the predicted one and answer there (after a moment
    // at least, so that the caller can listen there).
    bool moved_handle = false;
    // Reply with the request's handle but never send its Response, as a portal whose dialog the
    // user never answers.
    bool never_respond = false;
    // Send the Response this long after the reply, as a user taking time to decide.
    std::chrono::milliseconds delay{0};
};

// One method call as the stand-in received it.
struct PortalCall {
    std::string method;
    std::string sender;
    std::string parent_window;   // methods that take one
    std::string session_handle;  // the session CreateSession made or BindShortcuts names
    GVariant* shortcuts = nullptr;  // BindShortcuts: a(sa{sv})
    GVariant* options = nullptr;    // a{sv}
    std::string request_path;       // where the Response was sent

    PortalCall() = default;
    PortalCall(const PortalCall& other);
    PortalCall& operator=(const PortalCall& other);
    ~PortalCall();
};

class PortalStandIn {
public:
    enum Interface : unsigned { Background = 1, GlobalShortcuts = 2, Screenshot = 4 };

    // Starts the service with the given interfaces and returns once it owns the bus name.
    explicit PortalStandIn(unsigned interfaces = Background | GlobalShortcuts);
    PortalStandIn(const PortalStandIn&) = delete;
    PortalStandIn& operator=(const PortalStandIn&) = delete;
    // Gives the name up and stops; returns once the name is released.
    ~PortalStandIn();

    // How the next calls of `method` are answered (until set again).
    void answer(const std::string& method, PortalAnswer answer);

    std::vector<PortalCall> calls() const;
    // Waits until `count` calls of `method` were received; false on timeout.
    bool wait_for_calls(const std::string& method, std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Emits GlobalShortcuts.Activated for `session` and `id`.
    void emit_activated(const std::string& session, const std::string& id);
    // Emits Activated with arbitrary parameters (GVariant text), as a faulty portal might.
    void emit_raw_activated(const std::string& parameters);

    // The session paths CreateSession made, in order.
    std::vector<std::string> sessions() const;

    // Screenshot's natural answer captures the X display (ImageMagick `import -window root`) into
    // a file of this folder whose name holds a space, and answers with its file:// URI.
    void set_screenshot_folder(const std::string& folder);
    // The files the natural Screenshot answers wrote, in order.
    std::vector<std::string> screenshots() const;

protected:
    // Runs `job` on the service's thread and waits for it.
    void run_sync(const std::function<void()>& job);
    GDBusConnection* connection() const { return connection_; }

    // Exports the skeletons of the requested interfaces (on the service's thread).
    virtual void export_interfaces(unsigned interfaces);

    // Records `call`, puts a Request object at the request's path and answers there as set for
    // its method; `reply` sends the method's reply with the handle (on the service's thread).
    void answer_request(GDBusMethodInvocation* invocation, PortalCall call, const std::string& natural_results,
                        const std::function<void(const char* handle)>& reply);

    std::vector<GDBusInterfaceSkeleton*> skeletons_;

private:
    void start(unsigned interfaces);
    // Captures the display; the results text with the file's URI, or an error text.
    std::string capture_screen();
    void stop();

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    unsigned owner_id_ = 0;
    unsigned moved_count_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, PortalAnswer> answers_;
    std::vector<PortalCall> calls_;
    std::vector<std::string> sessions_;
    std::string screenshot_folder_;
    std::vector<std::string> screenshots_;
    bool name_owned_ = false;
    bool name_lost_ = false;
};

// The portal's path for a request or session of `sender` (its unique name) and `token`.
std::string portal_handle_path(const std::string& kind, const std::string& sender, const std::string& token);

}  // namespace velmora::testing
