// What one logger writes while a test looks.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace velmora::testing {

// Keeps the lines in memory; read while other threads may still log.
class CapturedLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        const std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        text_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

// Adds a sink to `logger` for as long as it lives. Loggers are process-wide: a sink left behind by
// a test that ended early (a failed ASSERT returns from the test body) would take the next test's
// lines, so the destructor takes it out whichever way the test ends, and the lines live with the
// sink, never on the test's stack.
class LogCapture {
public:
    explicit LogCapture(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { std::erase(logger_->sinks(), std::shared_ptr<spdlog::sinks::sink>(sink_)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return sink_->text(); }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CapturedLines> sink_ = std::make_shared<CapturedLines>();
};

}  // namespace velmora::testing
