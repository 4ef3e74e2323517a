/*
 * Feeds lines of optionally tagged text into a GtkTextView, writing them to the buffer at most
 * once per frame while the view is mapped and keeping only the last `max_lines` lines. `append`
 * collects text in `pending_` along with tag spans given as character offsets from the start of
 * `pending_`. `flush` inserts that text at the end of the buffer, applies the shifted tags, trims
 * old lines and schedules a scroll to the bottom. While the view is unmapped, lines wait until it
 * is mapped or until `max_lines` of them are pending. After `detach`, every call that reaches the
 * view does nothing.
 */
#include "line_feed.hpp"

namespace velmora::app {

namespace {

// Runs at idle, after layout has grown `upper` to fit the new text. With upper 1000 and page size
// 200 the value becomes 800, which is the bottom. A window destroyed in the meantime is skipped
// through the weak reference.
gboolean scroll_to_end_idle(gpointer data) {
    auto* ref = static_cast<GWeakRef*>(data);
    if (GObject* object = static_cast<GObject*>(g_weak_ref_get(ref))) {
        GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(object));
        gtk_adjustment_set_value(adjustment,
                                 gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment));
        g_object_unref(object);
    }
    return G_SOURCE_REMOVE;
}

void free_weak_ref(gpointer data) {
    auto* ref = static_cast<GWeakRef*>(data);
    g_weak_ref_clear(ref);
    g_free(ref);
}

}  // namespace

void scroll_to_end(GtkScrolledWindow* scrolled) {
    auto* ref = g_new0(GWeakRef, 1);
    g_weak_ref_init(ref, scrolled);
    // The destroy notify frees the weak reference whether or not the scrolled window still exists.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, scroll_to_end_idle, ref, free_weak_ref);
}

LineFeed::LineFeed(GtkTextView* view, GtkScrolledWindow* scrolled, std::size_t max_lines)
    : view_(view), scrolled_(scrolled), max_lines_(max_lines) {
    // Lines queued while the view was hidden are written as soon as it is shown.
    map_handler_ = g_signal_connect(view_, "map", G_CALLBACK(&LineFeed::on_map), this);
}

void LineFeed::on_map(GtkWidget*, gpointer self) { static_cast<LineFeed*>(self)->flush(); }

LineFeed::~LineFeed() { detach(); }

void LineFeed::detach() {
    if (tick_ != 0 && view_) gtk_widget_remove_tick_callback(GTK_WIDGET(view_), tick_);
    if (map_handler_ != 0 && view_) g_signal_handler_disconnect(view_, map_handler_);
    // The ids and pointers are zeroed, so a second call, including the one from the destructor,
    // touches nothing.
    tick_ = 0;
    map_handler_ = 0;
    view_ = nullptr;
    scrolled_ = nullptr;
}

void LineFeed::set_text(std::string_view text) {
    if (!view_) return;
    // Pending lines are dropped so that they do not land after the new text. A tick already queued
    // then finds nothing to flush.
    pending_.clear();
    spans_.clear();
    pending_chars_ = 0;
    pending_lines_ = 0;
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view_), text.data(), static_cast<int>(text.size()));
    trim();
    scroll_to_end(scrolled_);
}

void LineFeed::append(std::vector<Piece> line) {
    if (!view_) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view_);
    // A newline separates a line only from text already in the buffer or pending. For buffer "a"
    // and a piece "b", `pending_` becomes "\nb" and b's span is 1–2.
    if (pending_chars_ > 0 || gtk_text_buffer_get_char_count(buffer) > 0) {
        pending_ += '\n';
        ++pending_chars_;
    }
    for (Piece& piece : line) {
        // The buffer takes UTF-8 only; anything else is shown with replacement characters.
        if (!g_utf8_validate(piece.text.data(), static_cast<gssize>(piece.text.size()), nullptr)) {
            g_autofree char* valid = g_utf8_make_valid(piece.text.data(), static_cast<gssize>(piece.text.size()));
            piece.text = valid;
        }
        const std::size_t chars = g_utf8_strlen(piece.text.data(), static_cast<gssize>(piece.text.size()));
        // Spans count characters, not bytes, because buffer offsets count characters.
        if (piece.tag && chars > 0) spans_.push_back({pending_chars_, pending_chars_ + chars, piece.tag});
        pending_ += piece.text;
        pending_chars_ += chars;
    }
    ++pending_lines_;
    if (pending_lines_ >= max_lines_) {
        // More than the view keeps: write now, so that waiting lines never grow beyond its size.
        flush();
    } else if (gtk_widget_get_mapped(GTK_WIDGET(view_)) && tick_ == 0) {
        // At most one tick is queued at a time. While the view is unmapped, the map handler does
        // the flushing instead.
        tick_ = gtk_widget_add_tick_callback(GTK_WIDGET(view_), &LineFeed::on_tick, this, nullptr);
    }
}

gboolean LineFeed::on_tick(GtkWidget*, GdkFrameClock*, gpointer data) {
    auto* self = static_cast<LineFeed*>(data);
    // `tick_` is cleared before the flush so that the next `append` can queue a new tick.
    // Returning REMOVE makes each tick run once.
    self->tick_ = 0;
    self->flush();
    return G_SOURCE_REMOVE;
}

void LineFeed::flush() {
    if (!view_ || pending_lines_ == 0) return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view_);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // Span offsets are shifted by the character count already in the buffer: with base 10, span
    // 1–2 tags offsets 11–12. Each tag name must exist in the buffer's tag table.
    const int base = gtk_text_iter_get_offset(&end);
    gtk_text_buffer_insert(buffer, &end, pending_.data(), static_cast<int>(pending_.size()));
    for (const Span& span : spans_) {
        GtkTextIter from, to;
        gtk_text_buffer_get_iter_at_offset(buffer, &from, base + static_cast<int>(span.start));
        gtk_text_buffer_get_iter_at_offset(buffer, &to, base + static_cast<int>(span.end));
        gtk_text_buffer_apply_tag_by_name(buffer, span.tag, &from, &to);
    }
    pending_.clear();
    spans_.clear();
    pending_chars_ = 0;
    pending_lines_ = 0;
    trim();
    scroll_to_end(scrolled_);
}

void LineFeed::trim() {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view_);
    const int lines = gtk_text_buffer_get_line_count(buffer);
    if (lines <= static_cast<int>(max_lines_)) return;
    GtkTextIter start, cut;
    gtk_text_buffer_get_start_iter(buffer, &start);
    gtk_text_buffer_get_iter_at_line(buffer, &cut, lines - static_cast<int>(max_lines_));
    gtk_text_buffer_delete(buffer, &start, &cut);
}

std::string LineFeed::text() {
    // The flush comes first so that the returned text includes lines still pending.
    flush();
    if (!view_) return {};
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view_);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    g_autofree char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    return text;
}

}  // namespace velmora::app
