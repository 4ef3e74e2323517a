#include "session_events.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "../app/runtime.hpp"
#include "main_loop.hpp"
#include "message_loop.hpp"

using namespace velmora;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using velmora::testing::run_main_for;
using velmora::testing::run_main_until;

namespace {

using Channel = std::pair<runtime::Sender<int>, runtime::Receiver<int>>;

// Runs `task` on the runtime and waits for it from the test's thread.
template <typename T>
T on_runtime(asio::awaitable<T> task) {
    return runtime::runtime().block_on(std::move(task));
}

}  // namespace

TEST(StopChannel, FullChannelMakesSendersWaitAndKeepsTheirOrder) {
    auto [sender, receiver] = runtime::bounded_channel<int>(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(sender.try_send(i));
    EXPECT_FALSE(sender.try_send(99));  // no room, not queued
    // Two more senders wait for room, in the order they came.
    auto fifth = runtime::runtime().spawn(sender.async_send(4), asio::use_future);
    std::this_thread::sleep_for(20ms);
    auto sixth = runtime::runtime().spawn(sender.async_send(5), asio::use_future);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fifth.wait_for(0ms), std::future_status::timeout);
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) got.push_back(*on_runtime(receiver.async_receive()));
    EXPECT_TRUE(fifth.get());
    EXPECT_TRUE(sixth.get());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(StopChannel, SendsEndAtOnceOnceTheReceiverIsGone) {
    auto channel = std::make_unique<Channel>(runtime::bounded_channel<int>(1));
    auto sender = channel->first;
    EXPECT_TRUE(sender.try_send(1));
    auto waiting = runtime::runtime().spawn(sender.async_send(2), asio::use_future);
    auto closed = runtime::runtime().spawn(sender.async_wait_closed(), asio::use_future);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(closed.wait_for(0ms), std::future_status::timeout);
    channel.reset();  // the receiver goes
    EXPECT_FALSE(waiting.get());
    closed.get();
    EXPECT_FALSE(on_runtime(sender.async_send(3)));
    EXPECT_FALSE(sender.try_send(4));
    EXPECT_TRUE(sender.is_closed());
    on_runtime(sender.async_wait_closed());  // already closed: completes at once
}

TEST(StopChannel, TheEndOfAllSendersEndsTheStreamAfterWhatWasQueued) {
    auto [sender, receiver] = runtime::bounded_channel<int>(4);
    auto copy = sender;
    EXPECT_TRUE(copy.try_send(7));
    auto pending = runtime::runtime().spawn(
        [](runtime::Receiver<int>& r) -> asio::awaitable<std::vector<std::optional<int>>> {
            std::vector<std::optional<int>> seen;
            seen.push_back(co_await r.async_receive());
            seen.push_back(co_await r.async_receive());  // waits until the last sender goes
            co_return seen;
        }(receiver),
        asio::use_future);
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(sender); }
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);  // one sender is left
    { auto gone = std::move(copy); }
    EXPECT_EQ(pending.get(), (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(StopChannel, AValueHandedToACancelledReceiveIsStillDelivered) {
    // The stop that arrives just as its receive is cancelled (another branch of a race won) must
    // reach the caller, or a Disconnect would do nothing.
    asio::io_context io;
    auto [sender, receiver] = runtime::bounded_channel<int>(4);
    asio::cancellation_signal cancel;
    std::optional<std::pair<boost::system::error_code, std::optional<int>>> outcome;
    receiver.async_receive(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, std::optional<int> v) {
            outcome.emplace(ec, v);
        })));
    EXPECT_TRUE(sender.try_send(5));
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->first);
    EXPECT_EQ(outcome->second, 5);

    // A cancelled receive with nothing handed over reports the cancellation and loses nothing.
    io.restart();
    outcome.reset();
    receiver.async_receive(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, std::optional<int> v) {
            outcome.emplace(ec, v);
        })));
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, asio::error::operation_aborted);
    EXPECT_TRUE(sender.try_send(6));
    EXPECT_EQ(receiver.try_receive(), 6);
}

TEST(StopChannel, CancelledWaitsLeaveTheChannelAsItWas) {
    // A sender waiting for room and a sender waiting for the end, both cancelled: they complete
    // with operation_aborted, the waiting value is not delivered, the queue is untouched.
    asio::io_context io;
    auto [sender, receiver] = runtime::bounded_channel<int>(1);
    EXPECT_TRUE(sender.try_send(1));
    asio::cancellation_signal cancel_send, cancel_wait;
    std::optional<std::pair<boost::system::error_code, bool>> sent;
    std::optional<boost::system::error_code> waited;
    sender.async_send(2, asio::bind_cancellation_slot(cancel_send.slot(), asio::bind_executor(io, [&](auto ec, bool ok) {
                                                          sent.emplace(ec, ok);
                                                      })));
    sender.async_wait_closed(
        asio::bind_cancellation_slot(cancel_wait.slot(), asio::bind_executor(io, [&](auto ec) { waited = ec; })));
    cancel_send.emit(asio::cancellation_type::terminal);
    cancel_wait.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(sent && waited);
    EXPECT_EQ(sent->first, asio::error::operation_aborted);
    EXPECT_FALSE(sent->second);
    EXPECT_EQ(*waited, asio::error::operation_aborted);
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    EXPECT_TRUE(sender.try_send(3));  // room again, and the cancelled value did not take it
}

TEST(SessionEvents, EmittingToAnEndedLoopIsSilent) {
    auto [events, receiver] = connection::event_channel();
    connection::emit_engine_stage(events, EngineStage::Downloading{10, 100});
    const auto report = connection::stage_reporter(events);
    report(EngineStage::Verifying{});
    auto first = receiver.try_receive();
    ASSERT_TRUE(first);
    const auto* stage = std::get_if<connection::SessionEvent::Stage>(&*first);
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->stage, (EngineStage{EngineStage::Downloading{10, 100}}));
    { auto gone = std::move(receiver); }
    connection::emit_session_event(events, connection::SessionEvent::Stopped{});
    report(EngineStage::Installing{});
}

TEST(MessageLoop, HandsOverEveryMessageInOrderAndReleasesTheObjectAtTheEnd) {
    GSimpleAction* owner = g_simple_action_new("owner", nullptr);
    app::WeakRef<GSimpleAction> weak(owner);
    auto [sender, receiver] = runtime::unbounded_channel<int>();
    std::vector<int> seen;
    bool right_object = true;
    app::spawn(app::run_message_loop(weak, std::move(receiver), [&](GSimpleAction* object, int value) {
        right_object = right_object && object == owner;
        seen.push_back(value);
    }));
    run_main_for(20ms);
    g_object_unref(owner);  // the loop's first step holds it from now on
    std::thread producer([s = std::move(sender)] {
        for (int i = 0; i < 1000; ++i) s.send(i);
    });
    producer.join();  // the last sender is gone with the thread's copy
    ASSERT_TRUE(run_main_until([&] { return seen.size() == 1000 && !weak.lock(); }));
    EXPECT_TRUE(right_object);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(MessageLoop, AnObjectGoneBeforeTheFirstStepEndsTheLoopUntouched) {
    GSimpleAction* owner = g_simple_action_new("owner", nullptr);
    app::WeakRef<GSimpleAction> weak(owner);
    auto [sender, receiver] = runtime::unbounded_channel<int>();
    sender.send(1);
    int handled = 0;
    app::spawn(app::run_message_loop(weak, std::move(receiver), [&](GSimpleAction*, int) { ++handled; }));
    g_object_unref(owner);  // before the loop's first step
    run_main_for(30ms);
    EXPECT_EQ(handled, 0);
    EXPECT_FALSE(sender.send(2));  // the loop dropped its receiver
}
