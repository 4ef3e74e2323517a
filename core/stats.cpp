#include "stats.hpp"

#include <array>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "racing_handler.hpp"
#include "runtime.hpp"
#include "stats_command.pb.h"

namespace velmora {

namespace command = xray::app::stats::command;

namespace stats::detail {

// The call goes through grpc++'s generic stub and the reply is decoded here: the callback API of
// the generated stub reports a reply that fails to decode as a success with an empty message.
// Calls complete on a completion queue of the client's own, drained by a job on the runtime's
// blocking pool: grpc++ 1.51 frees a channel's callback completion queue twice now and then when
// the channel goes away, so the callback API is not used.
struct Connection {
    std::string endpoint;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    grpc::CompletionQueue queue;
    std::future<void> drained;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Calls still in flight were cancelled by their awaiting side and end at once.
    ~Connection() {
        queue.Shutdown();
        if (drained.valid()) drained.wait();
    }
};

}  // namespace stats::detail

StatsClient::StatsClient(std::unique_ptr<stats::detail::Connection> connection) : connection_(std::move(connection)) {}
StatsClient::StatsClient(StatsClient&&) noexcept = default;
StatsClient& StatsClient::operator=(StatsClient&&) noexcept = default;
StatsClient::~StatsClient() = default;

const std::string& StatsClient::endpoint() const { return connection_->endpoint; }

namespace stats {

namespace {

using CallSignature = void(grpc::Status);

const std::string query_method = "/xray.app.stats.command.StatsService/QueryStats";

// One call in flight. Its completion comes from the queue's drain job, cancellation from the
// awaiting side; whichever comes first takes the handler. The queue's tag owns a reference, so
// the context and buffers live until grpc++ is done with them.
struct Call {
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader;
    runtime::RacingHandler<CallSignature> waiting;
};

// Hands every finished call its status until the queue is shut down and empty.
void drain(grpc::CompletionQueue& queue) {
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
        const std::unique_ptr<std::shared_ptr<Call>> owner(static_cast<std::shared_ptr<Call>*>(tag));
        Call& call = **owner;
        if (auto taken = call.waiting.take()) std::move(*taken).complete(call.status);
    }
}

std::string_view code_name(grpc::StatusCode code) {
    static constexpr std::array<std::string_view, 17> names = {"OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT",
        "DEADLINE_EXCEEDED", "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
        "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS",
        "UNAUTHENTICATED"};
    const auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : "UNKNOWN";
}

std::string status_text(const grpc::Status& status) {
    if (status.error_message().empty()) return std::string(code_name(status.error_code()));
    return fmt::format("{}: {}", code_name(status.error_code()), status.error_message());
}

// The outcome of a finished call: its status, then the reply's bytes decoded.
Result<Traffic> read_reply(const std::string& endpoint, const grpc::Status& status, grpc::ByteBuffer& reply_bytes) {
    const auto failed = [&](std::string_view why) { return std::unexpected(CoreError::Stats{fmt::format("{}: {}", endpoint, why)}); };
    if (!status.ok()) return failed(status_text(status));
    std::vector<grpc::Slice> slices;
    if (!reply_bytes.Valid() || !reply_bytes.Dump(&slices).ok()) return failed("the reply holds no message");
    std::string bytes;
    for (const grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    command::QueryStatsResponse reply;
    // Protobuf checks the UTF-8 of string fields here (and says so on its own log).
    if (!reply.ParseFromString(bytes)) return failed("the reply is no QueryStatsResponse");
    return pick_traffic(reply);
}

}  // namespace

Result<StatsClient> client(std::uint16_t port) {
    auto connection = std::make_unique<detail::Connection>();
    connection->endpoint = fmt::format("http://127.0.0.1:{}", port);
    grpc::ChannelArguments arguments;
    // grpc++ would otherwise send the calls through http_proxy, https_proxy or grpc_proxy: with
    // the shell's proxy variables pointing at the engine, through the engine itself.
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // After refused connects grpc++ waits up to two minutes before the next attempt; an engine
    // restart would leave the counters dark that long.
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 250);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // grpc++ takes the minimum reconnect backoff as the time a connection attempt may take.
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(std::chrono::milliseconds(call_timeout).count()));
    connection->channel = grpc::CreateCustomChannel(
        fmt::format("ipv4:127.0.0.1:{}", port), grpc::InsecureChannelCredentials(), arguments);
    if (!connection->channel) {
        return std::unexpected(CoreError::Stats{connection->endpoint + ": the gRPC channel could not be made"});
    }
    connection->stub = std::make_unique<grpc::GenericStub>(connection->channel);
    std::promise<void> drained;
    connection->drained = drained.get_future();
    runtime::runtime().blocking_pool().submit([&queue = connection->queue, drained = std::move(drained)]() mutable {
        drain(queue);
        drained.set_value();
    });
    return StatsClient(std::move(connection));
}

boost::asio::awaitable<Result<Traffic>> query_traffic(StatsClient& client) {
    namespace asio = boost::asio;
    detail::Connection& connection = client.connection();
    auto call = std::make_shared<Call>();
    command::QueryStatsRequest request;
    request.set_pattern(traffic_pattern);
    grpc::Slice request_bytes(request.SerializeAsString());
    call->request = grpc::ByteBuffer(&request_bytes, 1);
    // Fail fast (the default): a channel that cannot connect fails the call at once.
    call->context.set_deadline(std::chrono::system_clock::now() + call_timeout);
    const grpc::Status status = co_await asio::async_initiate<decltype(asio::use_awaitable), CallSignature>(
        [call, &connection](auto handler) {
            runtime::PendingHandler<CallSignature> pending(std::move(handler));
            auto slot = pending.cancellation_slot();
            call->waiting.put(std::move(pending));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr(call)](asio::cancellation_type) {
                    const auto owner = weak.lock();
                    if (!owner) return;
                    auto taken = owner->waiting.take();
                    owner->context.TryCancel();
                    if (taken) std::move(*taken).complete_from_cancellation(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
                });
            }
            call->reader = connection.stub->PrepareUnaryCall(&call->context, query_method, call->request, &connection.queue);
            call->reader->StartCall();
            call->reader->Finish(&call->reply, &call->status, new std::shared_ptr<Call>(call));
        },
        asio::use_awaitable);
    co_return read_reply(connection.endpoint, status, call->reply);
}

Traffic pick_traffic(const command::QueryStatsResponse& reply) {
    Traffic traffic;
    for (const command::Stat& stat : reply.stat()) {
        const std::uint64_t value = stat.value() < 0 ? 0 : static_cast<std::uint64_t>(stat.value());
        if (stat.name() == uplink_counter) {
            traffic.uplink = value;
        } else if (stat.name() == downlink_counter) {
            traffic.downlink = value;
        }
    }
    return traffic;
}

}  // namespace stats

}  // namespace velmora
