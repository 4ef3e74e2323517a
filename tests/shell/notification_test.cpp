// When the connection-state notification is skipped, which server GLib hands it to, and how its
// body reaches that server.
#include <gtest/gtest.h>

#include "notification.hpp"

namespace {

namespace notification = velmora::app::notification;
using Route = notification::Route;

// The four cases cover every pair of flags: only a non-error notification while the window has
// focus is skipped, and errors always go out.
TEST(Notification, OnlyNewsTheFocusedWindowShowsIsSkipped) {
    const struct {
        bool is_error;
        bool focused;
        bool skipped;
    } cases[] = {{false, true, true}, {false, false, false}, {true, true, false}, {true, false, false}};
    for (const auto& c : cases) {
        // The two flags print as digits, so a failing case shows up as, for example, "10".
        EXPECT_EQ(notification::is_skipped(c.is_error, c.focused), c.skipped) << c.is_error << c.focused;
    }
}

// With no variable, a sandbox gives Portal, otherwise an available GTK server picks Gtk over
// Freedesktop; a known name wins even over that server, and an unknown one falls back to
// Freedesktop.
TEST(Notification, RouteFollowsGLibsChoice) {
    const struct {
        const char* variable;
        bool sandbox;
        bool gtk_server;
        Route route;
    } cases[] = {
        {nullptr, false, false, Route::Freedesktop}, {nullptr, false, true, Route::Gtk},
        {nullptr, true, false, Route::Portal},       {"freedesktop", false, true, Route::Freedesktop},
        {"gtk", false, false, Route::Gtk},           {"portal", false, false, Route::Portal},
        {"other", false, false, Route::Freedesktop},
    };
    for (const auto& c : cases) {
        // A null variable is printed as "-", since streaming a null char pointer is undefined.
        EXPECT_EQ(notification::route(c.variable, c.sandbox, c.gtk_server), c.route) << (c.variable ? c.variable : "-");
    }
}

TEST(Notification, BodyIsEscapedOnlyWhereTheServerReadsMarkup) {
    // The body holds all five characters that markup reserves: < > " ' &.
    const std::string body = "<a href=\"http://x\">Velmora's A & B</a>";
    EXPECT_EQ(notification::body_for(Route::Freedesktop, true, body),
              "&lt;a href=&quot;http://x&quot;&gt;Velmora&apos;s A &amp; B&lt;/a&gt;");
    EXPECT_EQ(notification::body_for(Route::Freedesktop, false, body), body);
    // Gtk and Portal hand the body on unchanged, whatever the markup flag says.
    for (const bool markup : {true, false}) {
        EXPECT_EQ(notification::body_for(Route::Gtk, markup, body), body);
        EXPECT_EQ(notification::body_for(Route::Portal, markup, body), body);
    }
}

}  // namespace
