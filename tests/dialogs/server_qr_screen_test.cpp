// The QR code of the server details dialog, shown on the virtual display, read back from a
// screenshot of the stand-in Screenshot portal the way the import dialog reads the screen.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "dialog_harness.hpp"
#include "links.hpp"
#include "portal_stand_in.hpp"
#include "qr.hpp"
#include "server_dialog.hpp"

namespace velmora {
namespace {

using testing::PortalStandIn;

TEST(ServerQrOnScreen, ReadsBackAsTheServersLink) {
    testing::PrivateHome home;
    testing::DialogWindow window;
    testing::ManagerHandle manager;
    const Server server{.name = "Porto & Braga", .protocol = Protocol::Trojan, .address = "relay.example.org", .port = 8443,
                        .auth = Auth::Trojan{.password = "s3cret"}, .transport = Transport::Grpc{.service_name = "svc"},
                        .security = Security::Tls{.sni = "relay.example.org"}};
    auto* dialog = app::server_dialog_new(manager.object(), ServerEntry{.id = "q", .server = server});
    window.present(dialog);
    // The dialog's opening animation has ended before the screen is taken.
    testing::pump_for(std::chrono::milliseconds(1500));

    testing::TempDir folder;
    PortalStandIn portal(PortalStandIn::Screenshot);
    portal.set_screenshot_folder(folder.path().string());
    auto future = boost::asio::co_spawn(runtime::runtime().get_executor(), qr::read_from_screen(), boost::asio::use_future);
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const qr::Result read = future.get();
    EXPECT_EQ(read.value_or("error: " + read.error_or("")), *links::to_link(server));
    adw_dialog_force_close(ADW_DIALOG(dialog));
}

}  // namespace
}  // namespace velmora
