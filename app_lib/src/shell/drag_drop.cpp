/*
 * Turns GTK drag signals for file lists into "enter", "over", "leave" and "drop" events for the
 * sink. The paths arrive asynchronously: the first motion asks for them, `on_data` stores them and
 * sends "enter", and "over" or "leave" is sent only after that. A drop that comes before the data
 * waits for it, so the sink gets "enter" before "drop". One drag is followed at a time, and
 * `reset` ends it.
 */
#include "shell/drag_drop.h"

#include "shell/bridge.h"

namespace ov::shell {

DragDrop::DragDrop(GtkWidget* widget, Sink sink)
    : widget_(widget), sink_(std::move(sink)), uri_list_(gdk_atom_intern_static_string("text/uri-list")) {
  // Connected handlers run before the web view's own (the signals run last), so a file drag
  // handled here never reaches the page as a drop it would navigate to.
  handlers_.push_back(g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), this));
  handlers_.push_back(g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), this));
  handlers_.push_back(g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), this));
  handlers_.push_back(g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), this));
}

// The signals and the idle callback hold a bare `this`, so both must be gone before the object is.
DragDrop::~DragDrop() {
  for (auto h : handlers_) g_signal_handler_disconnect(widget_, h);
  if (leave_source_) g_source_remove(leave_source_);
  if (drag_) g_object_unref(drag_);
}

// A drag already being followed is accepted at once; a new one must come from elsewhere and offer
// a URI list.
bool DragDrop::takes(GdkDragContext* context) const {
  if (context == drag_) return true;
  // A drag that starts in the page is the page's own business.
  if (gtk_drag_get_source_widget(context) == widget_) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_) return true;
  return false;
}

void DragDrop::send(const char* type, const std::vector<std::string>& paths, int x, int y) {
  convert::Json payload = convert::Json::object();
  payload["type"] = type;
  payload["paths"] = paths;
  // A list of pairs that each start with a string becomes a JSON object, here {"x":..,"y":..}.
  payload["position"] = {{"x", x}, {"y", y}};
  sink_(payload);
}

// Leaves `leave_source_` alone: a pending idle callback finds `leaving_` false and does nothing
// but clear its own id.
void DragDrop::reset() {
  if (drag_) g_object_unref(drag_);
  drag_ = nullptr;
  entered_ = drop_pending_ = leaving_ = false;
  paths_.clear();
}

gboolean DragDrop::on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
  auto* self = static_cast<DragDrop*>(p);
  // FALSE passes the drag on to the web view's own handler.
  if (!self->takes(context)) return FALSE;
  self->leaving_ = false;
  self->x_ = x;
  self->y_ = y;
  if (context != self->drag_) {
    self->reset();
    // The reference keeps the context alive, so its address cannot be reused by another drag while
    // it is compared with `drag_`.
    self->drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
    // The paths come with the data; "enter" is sent when they arrive.
    gtk_drag_get_data(widget, context, self->uri_list_, time);
  } else if (self->entered_) {
    self->send("over", {}, x, y);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void DragDrop::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer p) {
  auto* self = static_cast<DragDrop*>(p);
  if (context != self->drag_) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends "drag-leave" just before "drag-drop" too: only a leave that no drop follows
  // is reported as one.
  self->leaving_ = true;
  // One idle callback is enough; a motion or drop before it runs clears `leaving_` and so cancels
  // the report.
  if (!self->leave_source_) self->leave_source_ = g_idle_add(on_deferred_leave, self);
}

gboolean DragDrop::on_deferred_leave(gpointer p) {
  auto* self = static_cast<DragDrop*>(p);
  // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep the destructor
  // from removing it again.
  self->leave_source_ = 0;
  if (self->leaving_ && self->drag_) {
    // A drag that left before its paths arrived was never announced, so it ends silently.
    if (self->entered_) self->send("leave", {}, self->x_, self->y_);
    self->reset();
  }
  return G_SOURCE_REMOVE;
}

gboolean DragDrop::on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
  auto* self = static_cast<DragDrop*>(p);
  if (!self->takes(context)) return FALSE;
  self->leaving_ = false;
  self->x_ = x;
  self->y_ = y;
  if (context != self->drag_) {
    self->reset();
    self->drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
  }
  // With the paths already here the drop is complete; they are sent before `reset` clears them.
  if (self->entered_) {
    self->send("drop", self->paths_, x, y);
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->reset();
  } else {
    // Set before the request, so `on_data` finds it however soon the data comes.
    self->drop_pending_ = true;
    gtk_drag_get_data(widget, context, self->uri_list_, time);
  }
  return TRUE;
}

void DragDrop::on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
                       guint time, gpointer p) {
  auto* self = static_cast<DragDrop*>(p);
  if (context != self->drag_) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  // Motion and drop may both have asked for the data; only the first arrival sends "enter". If no
  // URIs could be read, it goes out with an empty list.
  if (!self->entered_) {
    self->entered_ = true;
    self->paths_ = paths_from_uris(uris);
    self->send("enter", self->paths_, x, y);
  }
  if (self->drop_pending_) {
    // Uses the position `on_drop` stored, not the one that came with the data.
    self->send("drop", self->paths_, self->x_, self->y_);
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->reset();
  }
}

}  // namespace ov::shell
