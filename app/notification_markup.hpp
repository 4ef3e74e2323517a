// Whether the desktop's freedesktop notification server reads markup in notification bodies, as
// its capabilities say ("body-markup"). GLib hands it the body as it is, so a body escaped for a
// server that shows plain text reads "Velmora&apos;s", and one left raw for a server that reads
// markup can lose its "<" and "&" parts.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace velmora::app::notification {

// Follows the owner of org.freedesktop.Notifications on the session bus and asks each new owner
// once for its capabilities, on the main context. A server that does not answer within
// `answer_limit`, or fails to, and a name without an owner count as reading markup: an escaped
// body then shows its entities at worst, never markup nobody meant.
class ServerMarkup {
public:
    static constexpr int answer_limit_ms = 2000;

    ServerMarkup();
    ~ServerMarkup();
    ServerMarkup(const ServerMarkup&) = delete;
    ServerMarkup& operator=(const ServerMarkup&) = delete;

    // Calls `then(reads_markup)` once that is known for the present owner: at once when it is,
    // else when the owner answers or the limit passes. A call that comes while an earlier one
    // still waits takes its place: the connection-state notification replaces the one before.
    void when_known(std::move_only_function<void(bool)> then);

private:
    void ask(GDBusConnection* connection, const char* owner);
    void learned(bool reads_markup);

    guint watch_ = 0;
    // Whether `reads_markup_` is the present owner's answer.
    bool known_ = false;
    bool reads_markup_ = true;
    GCancellable* asking_ = nullptr;
    std::move_only_function<void(bool)> waiting_;
};

}  // namespace velmora::app::notification
