#pragma once
/// Drag-and-drop of files onto the web view, delivered to the page with the files' real paths.

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "convert/records.h"

namespace ov::shell {

/// The event name of drag-and-drop reports.
inline constexpr std::string_view drag_drop_event = "ov://drag-drop";

/// Takes over drags of files (text/uri-list from another program) on one widget and reports
/// them as `{ "type": "enter" | "over" | "leave" | "drop", "paths": [...], "position":
/// { "x", "y" } }`; `paths` holds the dropped files' paths on "enter" and "drop", [] otherwise.
/// Drags that start inside the page stay the page's own. Main thread only.
class DragDrop {
 public:
  using Sink = std::function<void(const convert::Json& payload)>;
  DragDrop(GtkWidget* widget, Sink sink);
  ~DragDrop();
  DragDrop(const DragDrop&) = delete;
  DragDrop& operator=(const DragDrop&) = delete;

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info, guint time,
                      gpointer self);
  static gboolean on_deferred_leave(gpointer self);

  bool takes(GdkDragContext* context) const;
  void send(const char* type, const std::vector<std::string>& paths, int x, int y);
  void reset();

  GtkWidget* widget_;
  Sink sink_;
  std::vector<gulong> handlers_;
  GdkAtom uri_list_;
  // The drag being followed, if any.
  GdkDragContext* drag_ = nullptr;
  bool entered_ = false;      // "enter" was sent (the paths have arrived)
  bool drop_pending_ = false; // dropped before the paths arrived
  bool leaving_ = false;      // a "leave" that a drop may still turn out to be
  guint leave_source_ = 0;
  std::vector<std::string> paths_;
  int x_ = 0, y_ = 0;
};

}  // namespace ov::shell
