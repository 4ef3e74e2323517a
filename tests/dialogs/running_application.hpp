// Waiting inside a test coroutine that walks through the running application on its main loop.
#pragma once

#include <adwaita.h>

#include <chrono>
#include <functional>

#include "links.hpp"
#include "profile.hpp"
#include "runtime.hpp"

namespace velmora::testing {

// Turns of the main loop until `done` holds or `limit` has passed; whether it holds.
inline app::MainTask<bool> until(const std::function<bool()>& done,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await app::sleep(std::chrono::milliseconds(10));
    }
    co_return true;
}

// The dialog the application window shows, or null.
inline AdwDialog* visible_dialog(GtkWindow* window) {
    return adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window));
}

// A store with one server, "Lisbon relay" (SOCKS on loopback), selected.
inline Profiles one_server_store() {
    Profiles profiles;
    Server server = links::parse_link("socks5://127.0.0.1:1080").value();
    server.name = "Lisbon relay";
    profiles.servers.push_back(ServerEntry::create(std::move(server)));
    profiles.selected = profiles.servers[0].id;
    return profiles;
}

}  // namespace velmora::testing
