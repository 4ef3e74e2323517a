// SIGTERM, SIGINT and SIGHUP end the program through the same orderly shut-down as Quit.
#include <csignal>
#include <cstdio>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "application_private.hpp"
#include "log.hpp"

namespace velmora::app {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> signal_task(std::shared_ptr<asio::signal_set> signals, runtime::Sender<int> sender) {
    auto [error, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!error) sender.send(number);
    // The set stays with the application, so later signals stay caught and are absorbed.
}

MainTask<> signal_loop(ObjectRef<VelmoraApplication> self, runtime::Receiver<int> receiver) {
    const std::optional<int> number = co_await receiver.async_receive(use_main);
    if (!number) co_return;
    log::get("velmora::application")->info("signal {} received, shutting down cleanly", *number);
    g_application_quit(G_APPLICATION(self.get()));
}

}  // namespace

void start_signal_bridge(VelmoraApplication* self) {
    // The listeners are installed here and now, so that no signal between start-up and the first
    // turn of the runtime finds the default action still in place.
    auto signals = std::make_shared<asio::signal_set>(runtime::runtime().get_executor());
    const struct {
        int number;
        const char* name;
    } wanted[] = {{SIGTERM, "SIGTERM handler"}, {SIGINT, "SIGINT handler"}, {SIGHUP, "SIGHUP handler"}};
    for (const auto& [number, name] : wanted) {
        boost::system::error_code error;
        signals->add(number, error);
        if (error) {
            std::fprintf(stderr, "%s: %s\n", name, error.message().c_str());
            return;
        }
    }
    impl(self).signals = signals;
    auto [sender, receiver] = runtime::unbounded_channel<int>();
    runtime::runtime().spawn(signal_task(signals, std::move(sender)), asio::detached);
    spawn(signal_loop(ObjectRef<VelmoraApplication>::share(self), std::move(receiver)));
}

}  // namespace velmora::app
