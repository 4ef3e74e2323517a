// Helpers for the connection manager's tests: private XDG folders, pumping the main context until
// something holds, and recorders for log lines, notifications and the manager's signals.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glib-object.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "../temp_dir.hpp"
#include "connection.hpp"

namespace velmora::testing {

// Runs the default main context until `done` holds; false when `limit` passed first.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs whatever is ready on the default main context for `span`.
inline void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

// The string property `property` of every item of `model`, "(null)" for a null one.
inline std::vector<std::string> texts(GListModel* model, const char* property) {
    std::vector<std::string> out;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
        auto* item = g_list_model_get_item(model, i);
        gchar* value = nullptr;
        g_object_get(item, property, &value, nullptr);
        out.emplace_back(value ? value : "(null)");
        g_free(value);
        g_object_unref(item);
    }
    return out;
}

// Every log line of the process, as "level logger: message".
class LogRecorder {
public:
    static LogRecorder& instance() {
        static LogRecorder recorder;
        return recorder;
    }
    std::vector<std::string> lines() const {
        const std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    void clear() {
        const std::lock_guard lock(sink_->lines_mutex);
        sink_->lines.clear();
    }
    // Lines that contain `part`.
    std::vector<std::string> matching(const std::string& part) const {
        std::vector<std::string> out;
        for (auto& line : lines()) {
            if (line.find(part) != std::string::npos) out.push_back(line);
        }
        return out;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const std::lock_guard lock(lines_mutex);
            lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                            std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                            std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };

    // Installed before any module logger exists: those copy the default logger's sinks.
    LogRecorder() : sink_(std::make_shared<Sink>()) {
        auto logger = std::make_shared<spdlog::logger>("recorder", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    std::shared_ptr<Sink> sink_;
};

// A home of its own for one test: profiles, state and the engine folder live under it.
class PrivateHome {
public:
    PrivateHome() {
        set("HOME", dir_.path());
        set("XDG_CONFIG_HOME", dir_ / "config");
        set("XDG_DATA_HOME", dir_ / "data");
        set("XDG_CACHE_HOME", dir_ / "cache");
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path profiles_file() const { return dir_ / "config/velmora/profiles.json"; }
    std::filesystem::path core_dir() const { return dir_ / "data/velmora/core"; }

private:
    static void set(const char* name, const std::filesystem::path& value) {
        std::filesystem::create_directories(value);
        ::setenv(name, value.c_str(), 1);
    }
    TempDir dir_;
};

// The names of the properties notified on `object`, in order, with the value each had then.
class NotifyRecorder {
public:
    explicit NotifyRecorder(gpointer object) : object_(G_OBJECT(g_object_ref(object))) {
        handler_ = g_signal_connect(object_, "notify", G_CALLBACK(+[](GObject* o, GParamSpec* pspec, gpointer self) {
                                        static_cast<NotifyRecorder*>(self)->record(o, pspec);
                                    }),
                                    this);
    }
    ~NotifyRecorder() {
        g_signal_handler_disconnect(object_, handler_);
        g_object_unref(object_);
    }
    NotifyRecorder(const NotifyRecorder&) = delete;
    NotifyRecorder& operator=(const NotifyRecorder&) = delete;

    // "name=value" for every notification, in order.
    const std::vector<std::string>& events() const { return events_; }
    // The values notified for one property, in order.
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.starts_with(name + "=")) out.push_back(e.substr(name.size() + 1));
        }
        return out;
    }
    void clear() { events_.clear(); }

private:
    void record(GObject* object, GParamSpec* pspec) {
        GValue value = G_VALUE_INIT;
        g_value_init(&value, pspec->value_type);
        g_object_get_property(object, pspec->name, &value);
        std::string text;
        if (G_VALUE_HOLDS_STRING(&value)) {
            text = g_value_get_string(&value) ? g_value_get_string(&value) : "(null)";
        } else if (G_VALUE_HOLDS_BOOLEAN(&value)) {
            text = g_value_get_boolean(&value) ? "true" : "false";
        } else {
            GValue as_text = G_VALUE_INIT;
            g_value_init(&as_text, G_TYPE_STRING);
            if (g_value_transform(&value, &as_text)) text = g_value_get_string(&as_text);
            g_value_unset(&as_text);
        }
        g_value_unset(&value);
        events_.push_back(std::string(pspec->name) + "=" + text);
    }

    GObject* object_;
    gulong handler_ = 0;
    std::vector<std::string> events_;
};

// The signals of a manager, in the order they were emitted.
class SignalRecorder {
public:
    explicit SignalRecorder(VelmoraConnectionManager* manager) : manager_(manager) {
        ids_.push_back(g_signal_connect(manager, "failed", G_CALLBACK(+[](VelmoraConnectionManager*, gpointer self) {
                                            static_cast<SignalRecorder*>(self)->events.push_back("failed");
                                        }),
                                        this));
        ids_.push_back(g_signal_connect(manager, "log-line",
                                        G_CALLBACK(+[](VelmoraConnectionManager*, const char* line, gpointer self) {
                                            static_cast<SignalRecorder*>(self)->events.push_back(std::string("log-line:") + line);
                                        }),
                                        this));
        ids_.push_back(g_signal_connect(manager, "access-event",
                                        G_CALLBACK(+[](VelmoraConnectionManager*, access::AccessEvent* event, gpointer self) {
                                            static_cast<SignalRecorder*>(self)->events.push_back("access-event:" + event->target);
                                        }),
                                        this));
        ids_.push_back(g_signal_connect(
            manager, "notification",
            G_CALLBACK(+[](VelmoraConnectionManager*, const char* title, const char* body, gboolean error, gpointer self) {
                static_cast<SignalRecorder*>(self)->events.push_back(std::string("notification:") + title + "|" + body +
                                                                     (error ? "|error" : "|ok"));
            }),
            this));
    }
    ~SignalRecorder() {
        for (auto id : ids_) g_signal_handler_disconnect(manager_, id);
    }
    std::vector<std::string> events;

private:
    VelmoraConnectionManager* manager_;
    std::vector<gulong> ids_;
};

// Holds the store read of a manager made with `hook()` back until `release`, so that a test acts
// while the read is under way. Released at the latest when the gate goes; a read never waits more
// than 30 s for it.
class ReadGate {
public:
    ReadGate() = default;
    ReadGate(const ReadGate&) = delete;
    ReadGate& operator=(const ReadGate&) = delete;
    ~ReadGate() { release(); }
    std::function<void()> hook() const {
        return [opened = opened_] { opened.wait_for(std::chrono::seconds(30)); };
    }
    void release() {
        if (std::exchange(released_, true)) return;
        open_.set_value();
    }

private:
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
    bool released_ = false;
};

// A manager made in a private home, released at the end of the test after its saves are written.
class ManagerHandle {
public:
    explicit ManagerHandle(ManagerOptions options = {}) : manager_(ConnectionManager::create(std::move(options))) {}
    // A manager that reads its store on the runtime, as the application makes it.
    struct Loading {};
    explicit ManagerHandle(Loading, ManagerOptions options = {})
        : manager_(ConnectionManager::create_loading(std::move(options))) {}
    ~ManagerHandle() {
        ConnectionManager::of(manager_).finish_saving();
        g_object_unref(manager_);
    }
    ManagerHandle(const ManagerHandle&) = delete;
    ManagerHandle& operator=(const ManagerHandle&) = delete;

    VelmoraConnectionManager* object() const { return manager_; }
    ConnectionManager* operator->() const { return &ConnectionManager::of(manager_); }
    ConnectionManager& operator*() const { return ConnectionManager::of(manager_); }

    std::string text(const char* property) const {
        gchar* value = nullptr;
        g_object_get(manager_, property, &value, nullptr);
        std::string out = value ? value : "(null)";
        g_free(value);
        return out;
    }
    bool flag(const char* property) const {
        gboolean value = FALSE;
        g_object_get(manager_, property, &value, nullptr);
        return value != FALSE;
    }

private:
    VelmoraConnectionManager* manager_;
};

}  // namespace velmora::testing
