#include "session_events.hpp"

namespace velmora::connection {

void emit_session_event(const EventSender& events, SessionEvent event) {
    // A closed channel means the manager stopped listening; the session carries on regardless.
    (void)events.send(std::move(event));
}

void emit_engine_stage(const EventSender& events, EngineStage stage) {
    emit_session_event(events, SessionEvent::Stage{std::move(stage)});
}

ReportStage stage_reporter(EventSender events) {
    return [events = std::move(events)](EngineStage stage) { emit_engine_stage(events, std::move(stage)); };
}

}  // namespace velmora::connection
