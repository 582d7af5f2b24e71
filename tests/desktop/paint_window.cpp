// A window for the capture tests, drawn with plain XCB so that every pixel
// is known: tovi-test-paint-window WIDTH HEIGHT X Y opens a top-level window
// of that size at (X, Y) on $DISPLAY painted in four quadrants of the
// colours below, prints its window id once it is shown, and then obeys
// lines on standard input, answering each with "ok" once the server has
// done it:
//   resize W H   move X Y   unmap   map   flash (all white)   paint
//   animate on|off (a new shade every 16 ms)   warp X Y (the pointer)
//   title TEXT (sets _NET_WM_NAME, UTF-8)   untitled (removes both titles)
//   backing (the quadrants become the window's background as well)
//   close (withdraws the window, waits until the window manager has let it
//   go, destroys it and ends the program)
// The window manager may still be busy with an ended window whose id the
// server hands out again to a later client (it reuses a departed client's
// id range); its late requests then land on the new window. So the id is
// printed only once the window is viewable at the size asked for, and a
// closed window is destroyed only once the window manager is done with it.
// Without a compositing manager, a part of the window that another window
// uncovers shows its background until the client has repainted it; with
// "backing" the server itself fills it with the quadrants at once, so a
// single frame read just after a picker closed over it is still whole.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

// The quadrants' colours as 0xRRGGBB: top left (R, G, B) = (30, 20, 10),
// so its bytes in a BGRX image are 10, 20, 30.
constexpr uint32_t kQuadrants[4] = {0x1e140a, 0xc86432, 0x20a040, 0x3040f0};

xcb_connection_t* g_conn = nullptr;
xcb_window_t g_window = 0;
xcb_gcontext_t g_gc = 0;
uint16_t g_width = 0;
uint16_t g_height = 0;
bool g_white = false;
bool g_animate = false;
bool g_backing = false;
uint8_t g_depth = 0;
uint32_t g_shade = 0;

void fill(xcb_drawable_t target, uint32_t pixel, int16_t x, int16_t y, uint16_t w, uint16_t h) {
  xcb_change_gc(g_conn, g_gc, XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t r{x, y, w, h};
  xcb_poly_fill_rectangle(g_conn, target, g_gc, 1, &r);
}

void fill_quadrants(xcb_drawable_t target) {
  const uint16_t half_w = g_width / 2;
  const uint16_t half_h = g_height / 2;
  fill(target, kQuadrants[0], 0, 0, half_w, half_h);
  fill(target, kQuadrants[1], static_cast<int16_t>(half_w), 0, g_width - half_w, half_h);
  fill(target, kQuadrants[2], 0, static_cast<int16_t>(half_h), half_w, g_height - half_h);
  fill(target, kQuadrants[3], static_cast<int16_t>(half_w), static_cast<int16_t>(half_h), g_width - half_w,
       g_height - half_h);
}

// Makes a pixmap of the quadrants at the window's size its background (the
// server keeps the pixmap as long as the window uses it).
void set_backing() {
  const xcb_pixmap_t pixmap = xcb_generate_id(g_conn);
  xcb_create_pixmap(g_conn, g_depth, pixmap, g_window, g_width, g_height);
  fill_quadrants(pixmap);
  xcb_change_window_attributes(g_conn, g_window, XCB_CW_BACK_PIXMAP, &pixmap);
  xcb_free_pixmap(g_conn, pixmap);
}

void paint() {
  if (g_white) {
    fill(g_window, 0xffffff, 0, 0, g_width, g_height);
  } else if (g_animate) {
    fill(g_window, ((g_shade & 0xff) << 16) | ((g_shade * 3 & 0xff) << 8) | (g_shade * 7 & 0xff), 0, 0, g_width,
         g_height);
  } else {
    fill_quadrants(g_window);
  }
  xcb_flush(g_conn);
}

// A round trip: everything sent before it has been done by the server.
void round_trip() { free(xcb_get_input_focus_reply(g_conn, xcb_get_input_focus(g_conn), nullptr)); }

void handle_events() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(g_conn)) {
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_EXPOSE) paint();
    if (type == XCB_CONFIGURE_NOTIFY) {
      auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(event);
      if (c->window == g_window) {
        g_width = c->width;
        g_height = c->height;
      }
    }
    free(event);
  }
}

// Asks again every second: a window manager that was still starting may
// have let the first map request go by, and mapping a mapped window does
// nothing.
bool wait_until_viewable() {
  for (int i = 0; i < 6000; ++i) {
    if (i > 0 && i % 100 == 0) {
      xcb_map_window(g_conn, g_window);
      xcb_flush(g_conn);
    }
    handle_events();
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(g_conn, xcb_get_window_attributes(g_conn, g_window), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    if (viewable) return true;
    usleep(10000);
  }
  return false;
}

// Asks for the window's size until the server has it: the window manager
// may have sized it otherwise (a late request meant for an ended window
// that had the same id).
bool wait_until_sized(uint16_t width, uint16_t height) {
  for (int i = 0; i < 6000; ++i) {
    handle_events();
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(g_conn, xcb_get_geometry(g_conn, g_window), nullptr);
    const bool sized = g && g->width == width && g->height == height;
    free(g);
    if (sized) {
      g_width = width;
      g_height = height;
      return true;
    }
    if (i % 100 == 0) {
      const uint32_t size[2] = {width, height};
      xcb_configure_window(g_conn, g_window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
      xcb_flush(g_conn);
    }
    usleep(10000);
  }
  return false;
}

xcb_atom_t atom(const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      g_conn, xcb_intern_atom(g_conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(r);
  return a;
}

// Whether the window manager has let the window go: it is a child of the
// root again and no longer in the manager's list of clients.
bool released_by_window_manager(xcb_window_t root, xcb_atom_t client_list) {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(g_conn, xcb_query_tree(g_conn, g_window), nullptr);
  const bool at_root = tree && tree->parent == root;
  free(tree);
  if (!at_root) return false;
  if (client_list == XCB_ATOM_NONE) return true;
  xcb_get_property_reply_t* list =
      xcb_get_property_reply(g_conn, xcb_get_property(g_conn, 0, root, client_list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
  bool listed = false;
  if (list && list->format == 32) {
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
    const int count = xcb_get_property_value_length(list) / 4;
    for (int i = 0; i < count; ++i) listed = listed || ids[i] == g_window;
  }
  free(list);
  return !listed;
}

// Withdraws the window and destroys it once the window manager is done
// with it (or after a minute), so that nothing it still sends can reach a
// later window given the same id.
void close_window() {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(g_conn)).data->root;
  const xcb_atom_t client_list = atom("_NET_CLIENT_LIST");
  xcb_unmap_window(g_conn, g_window);
  xcb_flush(g_conn);
  for (int i = 0; i < 6000 && !released_by_window_manager(root, client_list); ++i) {
    handle_events();
    usleep(10000);
  }
  xcb_destroy_window(g_conn, g_window);
  round_trip();
}

bool obey(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "close") {
    close_window();
    return false;
  }
  if (word == "resize") {
    uint32_t size[2] = {0, 0};
    in >> size[0] >> size[1];
    xcb_configure_window(g_conn, g_window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    g_width = static_cast<uint16_t>(size[0]);
    g_height = static_cast<uint16_t>(size[1]);
    if (g_backing) set_backing();
    round_trip();
    paint();
  } else if (word == "move") {
    int32_t at[2] = {0, 0};
    in >> at[0] >> at[1];
    xcb_configure_window(g_conn, g_window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
  } else if (word == "unmap") {
    xcb_unmap_window(g_conn, g_window);
  } else if (word == "map") {
    xcb_map_window(g_conn, g_window);
    xcb_flush(g_conn);
    wait_until_viewable();
    paint();
  } else if (word == "flash") {
    g_white = true;
    paint();
  } else if (word == "paint") {
    g_white = false;
    g_animate = false;
    paint();
  } else if (word == "animate") {
    std::string on;
    in >> on;
    g_animate = on == "on";
    paint();
  } else if (word == "title") {
    std::string text;
    std::getline(in >> std::ws, text);
    xcb_change_property(g_conn, XCB_PROP_MODE_REPLACE, g_window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(text.size()), text.data());
  } else if (word == "backing") {
    g_backing = true;
    set_backing();
  } else if (word == "untitled") {
    xcb_delete_property(g_conn, g_window, atom("_NET_WM_NAME"));
    xcb_delete_property(g_conn, g_window, XCB_ATOM_WM_NAME);
  } else if (word == "warp") {
    int16_t x = 0;
    int16_t y = 0;
    in >> x >> y;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(g_conn)).data->root;
    xcb_warp_pointer(g_conn, XCB_NONE, root, 0, 0, 0, 0, x, y);
  }
  round_trip();
  std::printf("ok\n");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT X Y\n", argv[0]);
    return 2;
  }
  g_width = static_cast<uint16_t>(std::atoi(argv[1]));
  g_height = static_cast<uint16_t>(std::atoi(argv[2]));
  const int16_t x = static_cast<int16_t>(std::atoi(argv[3]));
  const int16_t y = static_cast<int16_t>(std::atoi(argv[4]));
  const uint16_t asked_width = g_width;
  const uint16_t asked_height = g_height;
  int screen_number = 0;
  g_conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(g_conn)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(g_conn));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  g_depth = screen->root_depth;

  g_window = xcb_generate_id(g_conn);
  const uint32_t values[2] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(g_conn, XCB_COPY_FROM_PARENT, g_window, screen->root, x, y, g_width, g_height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const char* title = "tovi paint window";
  xcb_change_property(g_conn, XCB_PROP_MODE_REPLACE, g_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(std::strlen(title)), title);
  // WM_NORMAL_HINTS with a user-given position and size, so the window
  // manager puts the window where the test asked.
  uint32_t hints[18] = {};
  hints[0] = 1 | 2;  // USPosition | USSize
  hints[1] = static_cast<uint32_t>(x);
  hints[2] = static_cast<uint32_t>(y);
  hints[3] = g_width;
  hints[4] = g_height;
  xcb_change_property(g_conn, XCB_PROP_MODE_REPLACE, g_window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                      hints);
  g_gc = xcb_generate_id(g_conn);
  xcb_create_gc(g_conn, g_gc, g_window, 0, nullptr);
  xcb_map_window(g_conn, g_window);
  xcb_flush(g_conn);
  if (!wait_until_viewable()) {
    std::fprintf(stderr, "the window was never shown\n");
    return 1;
  }
  if (!wait_until_sized(asked_width, asked_height)) {
    std::fprintf(stderr, "the window never reached its size\n");
    return 1;
  }
  paint();
  round_trip();
  std::printf("%u\n", g_window);
  std::fflush(stdout);

  std::string pending;
  const int x_fd = xcb_get_file_descriptor(g_conn);
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {x_fd, POLLIN, 0}};
    const int ready = poll(fds, 2, g_animate ? 16 : 200);
    if (xcb_connection_has_error(g_conn)) return 1;
    handle_events();
    if (g_animate && ready == 0) {
      ++g_shade;
      paint();
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        close_window();
        break;
      }
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!obey(line)) {
          xcb_disconnect(g_conn);
          return 0;
        }
      }
    }
  }
  xcb_disconnect(g_conn);
  return 0;
}
