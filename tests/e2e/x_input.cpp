// Real X input for the end-to-end tests (XTest), as a user would give it:
//
//   ov_x_input drag <x> <y> drop|leave <path>...
//     A small GTK window offers the files as text/uri-list and drags them onto a point of the
//     screen. There it prints "ready" and waits for a line on standard input (so the caller
//     can see the drag arrive first), moves a little more, then drops the files there
//     ("drop") or moves away again and releases over itself ("leave").
//   ov_x_input type <window title> <text>
//     Waits for a window with that title, gives it the keyboard focus and types the text
//     ("\e" alone stands for Escape), then Return.
//   ov_x_input close <window title>
//     Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

struct Plan {
  std::vector<std::string> uris;
  std::vector<std::pair<int, int>> moves;  // pointer positions, one per step
  std::size_t press_at = 0;                // step after which the button goes down
  std::size_t step = 0;
  std::size_t pause_at = 0;                // step before which it waits for standard input
  bool data_given = false;
  bool ended = false;
  bool accepted = false;
  Display* display = nullptr;
};

void drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
  auto* plan = static_cast<Plan*>(p);
  std::vector<gchar*> uris;
  for (auto& u : plan->uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
  plan->data_given = true;
}

void drag_end(GtkWidget*, GdkDragContext*, gpointer p) { static_cast<Plan*>(p)->ended = true; }

gboolean drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) { return TRUE; }

gboolean finish(gpointer p) {
  (void)p;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean tick(gpointer p);

gboolean resume(GIOChannel* channel, GIOCondition, gpointer p) {
  gchar* line = nullptr;
  g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  g_free(line);
  g_timeout_add(40, tick, p);
  return G_SOURCE_REMOVE;
}

gboolean tick(gpointer p) {
  auto* plan = static_cast<Plan*>(p);
  if (plan->step == plan->pause_at && plan->pause_at != 0) {
    plan->pause_at = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), resume, plan);
    g_io_channel_unref(in);
    return G_SOURCE_REMOVE;
  }
  if (plan->step < plan->moves.size()) {
    auto [x, y] = plan->moves[plan->step];
    XTestFakeMotionEvent(plan->display, -1, x, y, CurrentTime);
    if (plan->step == plan->press_at) XTestFakeButtonEvent(plan->display, 1, True, CurrentTime);
    XFlush(plan->display);
    ++plan->step;
    return G_SOURCE_CONTINUE;
  }
  XTestFakeButtonEvent(plan->display, 1, False, CurrentTime);
  XFlush(plan->display);
  g_timeout_add(1500, finish, plan);
  return G_SOURCE_REMOVE;
}

gboolean start(gpointer p) {
  g_timeout_add(40, tick, p);
  return G_SOURCE_REMOVE;
}

Window find_window(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    XWindowAttributes attrs;
    if (match && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

// Opens the display and waits up to ten seconds for a viewable window titled `title`; says on
// standard error what is missing when either is not there.
bool open_window(const std::string& title, Display*& d, Window& w) {
  d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display\n");
    return false;
  }
  w = 0;
  for (int i = 0; i < 200 && !w; ++i) {
    w = find_window(d, DefaultRootWindow(d), title);
    if (!w) usleep(50000);
  }
  if (!w) {
    std::fprintf(stderr, "no window titled \"%s\"\n", title.c_str());
    return false;
  }
  return true;
}

void press(Display* d, KeySym ks) {
  const KeyCode code = XKeysymToKeycode(d, ks);
  const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != ks;
  const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  XFlush(d);
  usleep(30000);
}

int type_into(const std::string& title, const std::string& text) {
  Display* d = nullptr;
  Window w = 0;
  if (!open_window(title, d, w)) return 1;
  usleep(500000);  // let it settle (draw, grab the focus chain)
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  usleep(200000);
  if (text == "\\e") {
    press(d, XK_Escape);
  } else {
    for (char c : text) {
      const char s[2] = {c, 0};
      KeySym ks = XStringToKeysym(s);
      switch (c) {
        case '/': ks = XK_slash; break;
        case '.': ks = XK_period; break;
        case '-': ks = XK_minus; break;
        case '_': ks = XK_underscore; break;
        case ' ': ks = XK_space; break;
        default: break;
      }
      if (ks == NoSymbol) {
        std::fprintf(stderr, "cannot type %c\n", c);
        return 1;
      }
      press(d, ks);
    }
    usleep(300000);
    press(d, XK_Return);
  }
  XCloseDisplay(d);
  return 0;
}

int close_window(const std::string& title) {
  Display* d = nullptr;
  Window w = 0;
  if (!open_window(title, d, w)) return 1;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "type" && argc == 4) return type_into(argv[2], argv[3]);
  if (verb == "close" && argc == 3) return close_window(argv[2]);
  if (verb != "drag" || argc < 6) {
    std::fprintf(stderr, "usage: ov_x_input drag <x> <y> drop|leave <path>... | type <title> <text> | close <title>\n");
    return 2;
  }
  ++argv;
  --argc;
  gtk_init(&argc, &argv);
  const int tx = std::atoi(argv[1]), ty = std::atoi(argv[2]);
  const std::string mode = argv[3];
  Plan plan;
  plan.display = gdk_x11_get_default_xdisplay();
  for (int i = 4; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) {
      std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
      return 2;
    }
    plan.uris.emplace_back(uri);
    g_free(uri);
  }

  // Without a window manager the window goes exactly where it is put.
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  const int w = 160, h = 120, wx = screen.width - w - 10, wy = screen.height - h - 10;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  gtk_window_move(GTK_WINDOW(window), wx, wy);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(drag_data_get), &plan);
  g_signal_connect(box, "drag-end", G_CALLBACK(drag_end), &plan);
  g_signal_connect(box, "drag-failed", G_CALLBACK(drag_failed), &plan);
  gtk_widget_show_all(window);

  // Press on the source, pass the drag threshold, travel to the target, linger there.
  const int sx = wx + w / 2, sy = wy + h / 2;
  plan.moves.push_back({sx, sy});
  plan.press_at = 0;
  for (int i = 1; i <= 4; ++i) plan.moves.push_back({sx - 5 * i, sy - 5 * i});
  const int fx = sx - 20, fy = sy - 20;
  for (int i = 1; i <= 20; ++i) plan.moves.push_back({fx + (tx - fx) * i / 20, fy + (ty - fy) * i / 20});
  for (int i = 1; i <= 10; ++i) plan.moves.push_back({tx + i, ty + i});
  plan.pause_at = plan.moves.size();
  for (int i = 1; i <= 5; ++i) plan.moves.push_back({tx + 10 - 2 * i, ty + 10 - 2 * i});
  if (mode == "leave") {
    // Back over the source, where nothing accepts the drop.
    for (int i = 1; i <= 20; ++i) plan.moves.push_back({tx + (sx - tx) * i / 20, ty + (sy - ty) * i / 20});
  } else if (mode != "drop") {
    std::fprintf(stderr, "mode must be drop or leave\n");
    return 2;
  }
  g_timeout_add(500, start, &plan);
  gtk_main();
  if (!plan.data_given) {
    std::fprintf(stderr, "the target never asked for the files\n");
    return 1;
  }
  return 0;
}
