/*
 * Serves the stats gRPC service over the proxy's shared traffic counters, with test-only
 * misbehaviour read from the parsed document. start_stats_service reads that misbehaviour and
 * builds one NamedCounters, optionally with a SteadyGrowth on the first outbound tag. It then
 * builds one Service as function statics and starts a gRPC server on them. Each call first applies
 * the configured delay and failure, then takes a fresh read from NamedCounters, which tops up the
 * growth and subtracts each name's reset baseline under one mutex. A reset only raises that
 * baseline; nothing here lowers the shared counters.
 */
#include "stats_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "stats_command.grpc.pb.h"

namespace standin {

namespace {

namespace command = xray::app::stats::command;
using Clock = std::chrono::steady_clock;

// Test-only settings from the "standin.stats" key. The defaults (no delay, no failure, no growth)
// leave the service behaving normally.
struct StatsMisbehaviour {
    std::chrono::milliseconds delay{0};
    std::optional<grpc::Status> failure;
    std::uint64_t grow_uplink = 0;    // bytes a second
    std::uint64_t grow_downlink = 0;
};

// Names the offending key on standard error, then ends the process with code 2 at once, without
// running atexit handlers or static destructors.
[[noreturn]] void bad_key(const std::string& what) {
    std::fprintf(stderr, "standin: bad \"standin.stats\" key: %s\n", what.c_str());
    std::_Exit(2);
}

// A missing or non-object "standin", or a missing "stats", yields the defaults. A present key of
// the wrong type, or a "fail" without "code", throws a json exception that ends the process
// through bad_key.
StatsMisbehaviour read_stats_misbehaviour(const nlohmann::json& parsed) {
    StatsMisbehaviour out;
    if (!parsed.is_object() || !parsed.contains("standin") || !parsed.at("standin").is_object()) return out;
    const auto& standin = parsed.at("standin");
    if (!standin.contains("stats")) return out;
    const auto& stats = standin.at("stats");
    try {
        // Zero or negative values are accepted here; misbehave sleeps only for a positive delay.
        if (stats.contains("delay_ms")) out.delay = std::chrono::milliseconds(stats.at("delay_ms").get<std::int64_t>());
        if (stats.contains("fail")) {
            const auto& fail = stats.at("fail");
            // The number is taken as the numeric gRPC status code, e.g. 14 gives UNAVAILABLE. A
            // missing "message" gives an empty one.
            out.failure = grpc::Status(static_cast<grpc::StatusCode>(fail.at("code").get<int>()),
                                       fail.value("message", std::string()));
        }
        if (stats.contains("grow_per_second")) {
            const auto& grow = stats.at("grow_per_second");
            // A missing direction stays 0. Growth is only set up when at least one rate is above
            // 0.
            out.grow_uplink = grow.value("uplink", std::uint64_t{0});
            out.grow_downlink = grow.value("downlink", std::uint64_t{0});
        }
    } catch (const nlohmann::json::exception& e) {
        bad_key(e.what());
    }
    return out;
}

// Growth without traffic, brought up to date at every read: the counters then hold exactly
// rate × time since the start, so two reads measure the rate over the time between them rather
// than over however many steps a background thread happened to make on a loaded machine.
class SteadyGrowth {
public:
    // The clock starts when the service is started, so nothing is owed until time has passed.
    SteadyGrowth(std::string tag, std::uint64_t uplink, std::uint64_t downlink)
        : tag_(std::move(tag)), uplink_(uplink), downlink_(downlink), started_(Clock::now()) {}

    // Adds only the difference between what rate × elapsed time owes now and what was added
    // before. E.g. at 1000 B/s, a read at 2.5 s adds 2500 and a read at 4.0 s adds 1500 more, 4000
    // in all. Truncation applies to the total, so fractions of a byte are never lost between
    // reads.
    void catch_up(TrafficCounters& counters) {
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        const auto due_up = static_cast<std::uint64_t>(seconds * static_cast<double>(uplink_));
        const auto due_down = static_cast<std::uint64_t>(seconds * static_cast<double>(downlink_));
        // The steady clock never goes back, so each due total is at least the previous one and
        // these differences cannot wrap.
        counters.add_uplink(tag_, due_up - added_up_);
        counters.add_downlink(tag_, due_down - added_down_);
        added_up_ = due_up;
        added_down_ = due_down;
    }

private:
    std::string tag_;
    std::uint64_t uplink_;    // bytes a second
    std::uint64_t downlink_;
    Clock::time_point started_;
    // Totals already handed to the counters, kept to turn the due totals into increments.
    std::uint64_t added_up_ = 0;
    std::uint64_t added_down_ = 0;
};

// The counters as the service names them. A reset does not touch the proxy's own counters: it
// moves the point each counter is read from.
class NamedCounters {
public:
    // Keeps references to the counters and the settings, so both must outlive this object.
    NamedCounters(TrafficCounters& counters, const StatsSettings& settings, std::optional<SteadyGrowth> growth)
        : counters_(counters), settings_(settings), growth_(std::move(growth)) {}

    // Every counter that exists, by name, with its value since the last reset.
    std::map<std::string, std::uint64_t> read() {
        std::map<std::string, std::uint64_t> out;
        const std::lock_guard lock(mutex_);
        // Growth is applied under the same lock as the read, so two concurrent calls cannot add
        // the same increment twice. A tag appears only if the snapshot lists it, and each
        // direction only when its setting is on.
        if (growth_) growth_->catch_up(counters_);
        for (const auto& [tag, traffic] : counters_.snapshot()) {
            if (settings_.outbound_uplink) add(out, "outbound>>>" + tag + ">>>traffic>>>uplink", traffic.uplink);
            if (settings_.outbound_downlink) add(out, "outbound>>>" + tag + ">>>traffic>>>downlink", traffic.downlink);
        }
        return out;
    }

    void reset(const std::string& name, std::uint64_t read_value) {
        const std::lock_guard lock(mutex_);
        // Adds the value just returned, which is already net of the old baseline, rather than
        // replacing it. E.g. total 500, reset at 500 gives baseline 500. Total 800 then reads 300,
        // and resetting gives baseline 800.
        baseline_[name] += read_value;
    }

private:
    void add(std::map<std::string, std::uint64_t>& out, const std::string& name, std::uint64_t total) {
        const auto base = baseline_.find(name);
        // A name that was never reset has no baseline entry and reads as its full running total.
        out[name] = total - (base == baseline_.end() ? 0 : base->second);
    }

    TrafficCounters& counters_;
    const StatsSettings& settings_;
    std::optional<SteadyGrowth> growth_;
    std::mutex mutex_;
    // Per counter name, the amount already given out before resets. It only grows.
    std::map<std::string, std::uint64_t> baseline_;
};

std::int64_t as_int64(std::uint64_t value) {
    // Clamps because the reply's value field is signed, e.g. 2^64−1 becomes 2^63−1. The baseline
    // still records the unclamped value.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// Both calls go through misbehave first, so a configured failure returns before any counter is
// read or reset.
class Service final : public command::StatsService::Service {
public:
    Service(NamedCounters& counters, StatsMisbehaviour misbehaviour) : counters_(counters), misbehaviour_(std::move(misbehaviour)) {}

    grpc::Status QueryStats(grpc::ServerContext*, const command::QueryStatsRequest* request,
                            command::QueryStatsResponse* reply) override {
        if (auto failure = misbehave()) return *failure;
        for (const auto& [name, value] : counters_.read()) {
            // Plain substring match, and the empty pattern is found in every name. Iterating the
            // std::map gives the results sorted by name.
            if (name.find(request->pattern()) == std::string::npos) continue;
            auto* stat = reply->add_stat();
            stat->set_name(name);
            stat->set_value(as_int64(value));
            // Resets by exactly the value placed in the reply, so traffic that arrives after this
            // read counts toward the next one.
            if (request->reset()) counters_.reset(name, value);
        }
        return grpc::Status::OK;
    }

    grpc::Status GetStats(grpc::ServerContext*, const command::GetStatsRequest* request,
                          command::GetStatsResponse* reply) override {
        if (auto failure = misbehave()) return *failure;
        const auto all = counters_.read();
        const auto found = all.find(request->name());
        // A name whose direction is switched off in the settings is absent from the read too, and
        // gets the same NOT_FOUND.
        if (found == all.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, request->name() + " not found.");
        reply->mutable_stat()->set_name(found->first);
        reply->mutable_stat()->set_value(as_int64(found->second));
        if (request->reset()) counters_.reset(found->first, found->second);
        return grpc::Status::OK;
    }

private:
    std::optional<grpc::Status> misbehave() const {
        // Sleeps on the calling gRPC thread. The delay comes before the configured failure, so
        // failing calls are slow too.
        if (misbehaviour_.delay.count() > 0) std::this_thread::sleep_for(misbehaviour_.delay);
        return misbehaviour_.failure;
    }

    NamedCounters& counters_;
    const StatsMisbehaviour misbehaviour_;
};

}  // namespace

bool start_stats_service(const nlohmann::json& parsed, const Document& document, TrafficCounters& counters,
                         std::string& error) {
    const StatsSettings& settings = document.stats;
    // Returns true without starting anything when api.listen is unset or api.services lacks
    // "StatsService".
    if (!settings.api_listen) return true;
    if (std::find(settings.api_services.begin(), settings.api_services.end(), "StatsService") == settings.api_services.end()) {
        return true;
    }
    StatsMisbehaviour misbehaviour = read_stats_misbehaviour(parsed);
    std::optional<SteadyGrowth> growth;
    // Growth goes to the first outbound tag. With no outbounds it is dropped silently.
    if ((misbehaviour.grow_uplink > 0 || misbehaviour.grow_downlink > 0) && !document.outbound_tags.empty()) {
        growth.emplace(document.outbound_tags.front(), misbehaviour.grow_uplink, misbehaviour.grow_downlink);
    }
    // Everything lives until the process ends.
    static NamedCounters named(counters, settings, std::move(growth));
    static Service service(named, std::move(misbehaviour));
    grpc::ServerBuilder builder;
    int port = 0;
    // The builder writes the bound port into `port` when the server starts, and leaves 0 when the
    // address could not be bound, which the check below relies on.
    builder.AddListeningPort(*settings.api_listen, grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    static std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        error = "app/commander: failed to listen on " + *settings.api_listen;
        return false;
    }
    return true;
}

}  // namespace standin
