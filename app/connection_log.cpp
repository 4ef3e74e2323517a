// The engine's recent log lines and access events, and the boxed type that carries an access event
// through a signal.
#include "connection.hpp"
#include "connection_private.hpp"

namespace {
velmora::access::AccessEvent* copy_event(velmora::access::AccessEvent* event) { return new velmora::access::AccessEvent(*event); }
void free_event(velmora::access::AccessEvent* event) { delete event; }
}  // namespace

// The box is the event itself.
using VelmoraAccessEventBox = velmora::access::AccessEvent;
G_DEFINE_BOXED_TYPE(VelmoraAccessEventBox, velmora_access_event_box, copy_event, free_event)

namespace velmora {

void ConnectionManager::push_log_line(const std::string& line) {
    if (auto event = access::parse_line(line)) {
        if (access_events_.size() >= max_access_events) access_events_.pop_front();
        access_events_.push_back(*event);
        g_assert(borrows_ == 0);
        g_signal_emit(self_, connection_detail::signals[connection_detail::SIGNAL_ACCESS_EVENT], 0, &*event);
    }
    if (log_lines_.size() >= max_log_lines) log_lines_.pop_front();
    log_lines_.push_back(line);
    g_assert(borrows_ == 0);
    // The signal gets its own copy: a handler may clear the stored lines.
    const std::string copy = line;
    g_signal_emit(self_, connection_detail::signals[connection_detail::SIGNAL_LOG_LINE], 0, copy.c_str());
}

}  // namespace velmora
