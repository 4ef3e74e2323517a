// The tray icon: a StatusNotifierItem with a dbusmenu menu, served on a thread of its own with its
// own GMainContext and bus connection (the main thread blocks during shut-down, and closing the
// connection takes the item's name off the bus at once). Clicks and menu choices become one-byte
// commands on a channel that the application drains on its main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime.hpp"

namespace velmora::app::tray {

enum class Command : std::uint8_t { ShowWindow = 0, ToggleConnection = 1, Quit = 2 };

// What the item shows of the connection manager.
struct State {
    std::string selected_name;
    std::string status_text;
    bool connected = false;
    bool busy = false;
    bool operator==(const State&) const = default;
};

struct MenuEntry {
    std::int32_t id;
    bool separator = false;
    std::string label;
    bool enabled = true;
    std::optional<Command> action;
    bool operator==(const MenuEntry&) const = default;
};

// The item model: the values every property and menu entry is computed from.
class TrayIcon {
public:
    // `icon_dir` is the icon theme folder the program's icons were installed to.
    TrayIcon(std::string app_id, std::string_view icon_dir, runtime::Sender<std::uint8_t> commands);

    State state;

    const std::string& id() const { return app_id_; }
    static std::string title() { return "Velmora"; }
    std::string icon_name() const;
    // The folder a host adds to its icon theme to find the icons: empty for the system's data
    // folders, which every host searches already.
    const std::string& icon_theme_path() const { return icon_theme_path_; }
    // "<name> · <status>", or the status alone without a name; "&", "<" and ">" escaped, since
    // hosts read it as rich text and names come from share links.
    std::string tool_tip_description() const;
    // Show, Connect or Disconnect, a separator, Quit (labels translated).
    std::vector<MenuEntry> menu() const;

    // A primary click: the position is of no interest.
    void activate(std::int32_t x, std::int32_t y) const;
    // Puts `command` on the channel; a receiver that is gone drops it.
    void send(Command command) const;

private:
    std::string app_id_;
    std::string icon_theme_path_;
    runtime::Sender<std::uint8_t> commands_;
};

class Service;

// The running item. Copies refer to the same service.
class Handle {
public:
    explicit Handle(std::shared_ptr<Service> service) : service_(std::move(service)) {}

    // Hands `state` to the item at once (changes are applied in the order of the calls) and
    // returns the wait for it to be applied and re-published (at once when the service has
    // stopped).
    boost::asio::awaitable<void> update(State state) const;
    // Stops serving, closes the bus connection (dropping the name) and drops the item, whose
    // command sender then closes the channel. Completes once the service has stopped.
    boost::asio::awaitable<void> shutdown() const;

private:
    std::shared_ptr<Service> service_;
};

// Starts the item (VELMORA_NO_TRAY, with any value, turns it off). None when there is no tray;
// both cases are logged at INFO.
boost::asio::awaitable<std::optional<Handle>> run(runtime::Sender<std::uint8_t> commands, std::string app_id,
                                                  std::string icon_dir);

}  // namespace velmora::app::tray
