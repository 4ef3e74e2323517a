// The desktop-portal client shared by the portal requests: one thread with its own GMainContext on
// which every D-Bus reply and signal of the portals arrives, so that no runtime worker waits while
// the user decides; the session-bus connection, opened there on first use; and the request/response
// exchange of org.freedesktop.portal.Request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gio/gio.h>

#include "portal_error.hpp"

namespace velmora::portal {

inline constexpr const char* bus_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* object_path = "/org/freedesktop/portal/desktop";

// An owned reference to a GVariant (floating references are sunk).
class Variant {
public:
    Variant() = default;
    explicit Variant(GVariant* value) : value_(value ? g_variant_ref_sink(value) : nullptr) {}
    Variant(const Variant& other) : value_(other.value_ ? g_variant_ref(other.value_) : nullptr) {}
    Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Variant& operator=(Variant other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~Variant() {
        if (value_) g_variant_unref(value_);
    }

    GVariant* get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    GVariant* value_ = nullptr;
};

// The portal client's thread and connection. All GDBus work of the portal requests runs on it.
class Client {
public:
    Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Runs `job` on the client's thread, in the order of the calls.
    void invoke(std::move_only_function<void()> job);

    // The session-bus connection, opened on first use. Call on the client's thread only. Null with
    // `error` set when there is no session bus.
    GDBusConnection* connection(GError** error);

private:
    struct Impl;
    Impl* impl_;
};

// The process-wide client, made on first use and kept until the process ends.
Client& client();

// One portal method call. The options are the method's last argument; the request adds its
// handle token to them.
struct Call {
    std::string interface;
    std::string method;
    std::vector<Variant> arguments;  // the arguments before the options
    std::vector<std::pair<std::string, Variant>> options;
};

// A fresh random token for a handle_token or session_handle_token option.
std::string new_token();

// The object path a portal gives a request or session of this connection with `token`.
std::string handle_path(std::string_view kind, std::string_view unique_name, std::string_view token);

// Makes the call and waits for the Response of its request object: the results (a{sv}) when the
// portal answered with success, else the error. Response is subscribed before the call (a portal
// may answer before its reply arrives) and followed to the returned handle when that differs.
boost::asio::awaitable<Result<Variant>> request(Call call);

// The error for a failed D-Bus call.
Error call_error(const GError* error);

}  // namespace velmora::portal
