/*
 * Carries out the window table's decisions on real GTK windows: it creates tab strips, places and
 * hides views, and moves or closes tabs and windows. Most changes edit the table first and then
 * call refresh_window, which lays out the views and sends the tab list to the strip. The strip
 * answers through posted events, not by direct calls. A visible strip needs its view before
 * layout, so create_tab_strip runs before a change that would show it. Entry and tab pointers lead
 * into the table's maps and die when their element is erased.
 */
#include "desktop/window_tabs.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "desktop/page_reply.h"
#include "desktop/web_view_glue.h"

namespace tovi {

namespace {

// The strip page: one row of tabs, a "+" button and a drag area. It sends
// {action, id, keyboard} through window.ipc.postMessage and takes the tab
// list through window.toviTabs.
constexpr const char kStripPage[] = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><meta name="color-scheme" content="light dark">
<style>
html,body{margin:0;height:100%;overflow:hidden;background:#0a0a0c;color:#e8e9ec;font:12px "Segoe UI","Microsoft YaHei UI",sans-serif}
body{display:flex;align-items:center;gap:4px;padding:0 6px;box-sizing:border-box}
#tabs{display:flex;gap:4px;overflow-x:auto;scrollbar-width:none;min-width:0}
#tabs::-webkit-scrollbar{display:none}
.tab{display:flex;align-items:center;height:28px;width:150px;min-width:72px;max-width:190px;flex:0 1 150px;border-radius:5px;background:#17171b;padding-left:8px;box-sizing:border-box;cursor:default}
.tab:hover{background:#202026}.tab[aria-selected=true]{background:#25252b}
.label{flex:1;overflow:hidden;white-space:nowrap;text-overflow:ellipsis}
button{border:0;background:transparent;color:inherit;border-radius:5px;padding:0}
button:hover{background:#32323a}
button:focus-visible,.tab:focus-visible{outline:2px solid #e50914;outline-offset:-2px}
.close{width:24px;height:24px;font-size:15px}
#new{width:24px;height:26px;font-size:17px}
#drag{flex:1;min-width:28px;height:100%}
</style></head><body>
<div id="tabs" role="tablist" aria-label="工作区标签页"></div>
<button id="new" aria-label="新建素材库标签页" title="新建素材库标签页">+</button>
<div id="drag"></div>
<script>
(function(){
var list=document.getElementById('tabs'),ids=[];
function send(action,id,keyboard){var m={action:action,keyboard:!!keyboard};if(id!==undefined)m.id=id;window.ipc.postMessage(JSON.stringify(m));}
window.toviTabs=function(tabs){
var hadFocus=list.contains(document.activeElement);list.textContent='';ids=[];var selected=null;
tabs.forEach(function(t){ids.push(t.id);var item=document.createElement('div');item.className='tab';item.setAttribute('role','tab');
item.setAttribute('aria-selected',t.selected?'true':'false');item.tabIndex=t.selected?0:-1;item.title=t.title;item.dataset.id=t.id;
var label=document.createElement('span');label.className='label';label.textContent=t.title;item.appendChild(label);
var close=document.createElement('button');close.className='close';close.textContent='×';close.title='关闭 '+t.title;close.setAttribute('aria-label','关闭 '+t.title);
close.addEventListener('click',function(e){e.stopPropagation();send('close',t.id);});item.appendChild(close);
item.addEventListener('click',function(){send('select',t.id);});
item.addEventListener('keydown',function(e){var i=ids.indexOf(t.id),n=ids.length,to=null;
if(e.key==='Delete'){send('close',t.id);e.preventDefault();return;}
if(e.key==='ArrowLeft')to=ids[(i+n-1)%n];else if(e.key==='ArrowRight')to=ids[(i+1)%n];else if(e.key==='Home')to=ids[0];else if(e.key==='End')to=ids[n-1];
if(to!==null){send('select',to,true);e.preventDefault();}});
list.appendChild(item);if(t.selected)selected=item;});
if(selected){if(hadFocus)selected.focus();selected.scrollIntoView({block:'nearest',inline:'nearest'});}};
document.getElementById('new').addEventListener('click',function(){send('new');});
document.getElementById('drag').addEventListener('mousedown',function(e){if(e.button===0)send('drag');});
})();
</script></body></html>
)HTML";

// The part of each window that holds its views: a GtkLayout, whose own
// size never follows its children, so the window can shrink freely.
GtkWidget* view_container(GtkWidget* window) { return gtk_bin_get_child(GTK_BIN(window)); }

// Null means the window has left the table. The pointer stays valid while other windows come and
// go, but not after this window's entry is erased.
WindowEntry* entry_of(EventLoopState& loop, WindowId window) {
  auto it = loop.windows.windows.find(window);
  return it == loop.windows.windows.end() ? nullptr : &it->second;
}

// Accepts null, so error paths can pass on a tab's view without checking it.
void destroy_view(WebKitWebView* view) {
  if (view) gtk_widget_destroy(GTK_WIDGET(view));
}

// `bounds` is in logical pixels. The child must already be in this container, because
// gtk_layout_move does not add it. GtkLayout sizes a child by its request, so the size request is
// what sets the view's size.
void place(GtkWidget* container, GtkWidget* child, const ViewBounds& bounds) {
  gtk_layout_move(GTK_LAYOUT(container), child, bounds.x, bounds.y);
  gtk_widget_set_size_request(child, bounds.width, bounds.height);
  gtk_widget_show(child);
}

// What the strip's callbacks need to know. The strip view owns it through its object data, and
// `loop` is a plain pointer that has to outlive the view.
struct StripBinding {
  EventLoopState* loop;
  WindowId window;
  WebKitWebView* view;
};

void strip_message_received(WebKitWebView* view, const std::string& text, void* data) {
  auto* binding = static_cast<StripBinding*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // A message counts only while the view shows the strip page itself.
  if (!uri || !is_strip_address(uri)) return;
  auto action = parse_strip_message(text);
  // The window id comes from the binding, not from the message, so a strip can act only on behalf
  // of its own window. Posting lets the bridge callback return before a close can destroy the view
  // it came from.
  if (action) post_event(binding->loop->proxy, UserEvent(user_event::TabStripMessage{*action, binding->window}));
}

// Reports Loaded from the native side, since parse_strip_message does not produce it. Tab lists
// sent before this point may have found no window.toviTabs, so this is the moment from which a
// push can succeed.
void strip_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* binding = static_cast<StripBinding*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event != WEBKIT_LOAD_FINISHED || !uri || !is_strip_address(uri)) return;
  post_event(binding->loop->proxy,
             UserEvent(user_event::TabStripMessage{TabStripAction{TabStripAction::Kind::Loaded}, binding->window}));
}

void answer_strip_request(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Other views of the same web context can also ask for this scheme; only one carrying the mark
  // from create_tab_strip gets the page.
  const bool is_strip = view && g_object_get_data(G_OBJECT(view), "tovi-strip") != nullptr;
  const bool ok = is_strip && uri && is_strip_address(uri);
  // Anything refused gets an empty body along with the 404.
  const std::string body = ok ? std::string(kStripPage) : std::string();
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, ok ? 200 : 404, nullptr);
  if (ok) {
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/html; charset=utf-8");
    // The page's style and script are both inline, so the policy has to allow inline code;
    // everything else falls under 'none'. An external script, image or font added to the page
    // would not load.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'");
    // The response takes ownership of the headers, so they are not freed below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  // The request is answered within the callback, so unlike queue_tovi_request no extra reference
  // is taken, and none is released.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// The id is the widget's address, so it identifies a window only while that widget exists; an id
// kept longer must be looked up in the table again.
WindowId window_id_of(GtkWidget* window) { return static_cast<WindowId>(reinterpret_cast<uintptr_t>(window)); }

GtkWidget* window_of(const EventLoopState& loop, WindowId window) {
  auto it = loop.windows.windows.find(window);
  return it == loop.windows.windows.end() ? nullptr : it->second.window;
}

// Has to be done for the context that create_tab_strip uses, before the first strip loads its
// address.
void register_tab_strip_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "tovi-tabs", answer_strip_request, nullptr, nullptr);
}

// Makes the strip at most once per window: when one exists, the call succeeds and changes nothing.
// The new strip starts hidden, and layout_window shows it when the plan has room for it.
Status create_tab_strip(EventLoopState& loop, WindowId window) {
  WindowEntry* entry = entry_of(loop, window);
  if (!entry) return UserError("标签页窗口已关闭");
  if (entry->strip) return {};
  // The view does not exist yet, but the bridge needs its data pointer now, so `view` is filled in
  // after creation.
  auto* binding = new StripBinding{&loop, window, nullptr};
  WebKitWebView* view = new_bridged_web_view(loop.workspace_context, strip_message_received, binding);
  if (!view) {
    delete binding;
    return UserError("无法打开窗口标签栏", {"WebKitWebView"});
  }
  binding->view = view;
  GtkWidget* widget = GTK_WIDGET(view);
  // The mark must be set before the load below, or answer_strip_request answers the strip's own
  // page with 404.
  g_object_set_data(G_OBJECT(view), "tovi-strip", GINT_TO_POINTER(1));
  // From here the view frees the binding, so later code must not delete it.
  g_object_set_data_full(G_OBJECT(view), "tovi-strip-binding", binding,
                         [](gpointer p) { delete static_cast<StripBinding*>(p); });
  g_signal_connect(view, "load-changed", G_CALLBACK(strip_load_changed), binding);
  keep_view_on_pages(view, is_strip_address);
  gtk_layout_put(GTK_LAYOUT(view_container(entry->window)), widget, 0, 0);
  gtk_widget_hide(widget);
  webkit_web_view_load_uri(view, "tovi-tabs://strip/index.html");
  entry->strip = view;
  return {};
}

// Applies plan_layout to one window. A window that is no longer in the table counts as success, so
// callers may refresh after a close.
Status layout_window(EventLoopState& loop, WindowId window) {
  WindowEntry* entry = entry_of(loop, window);
  if (!entry) return {};
  GtkWidget* container = view_container(entry->window);
  // GTK's scale factor is a whole number, so strip and band heights convert back exactly. At scale
  // 2 a container of 400 × 300 is planned as 800 × 600, and a tab at {0, 68, 800, 532} is placed
  // at {0, 34, 400, 266}.
  const int scale = gtk_widget_get_scale_factor(entry->window);
  GtkAllocation allocation;
  gtk_widget_get_allocation(container, &allocation);
  // GTK sizes are logical; the plan works in physical pixels as the
  // table's rules are written, and the result is scaled back.
  const int w = allocation.width * scale;
  const int h = allocation.height * scale;
  // Callers that make the strip visible must have called create_tab_strip before this point.
  if (strip_visible(*entry) && !entry->strip) return UserError("窗口缺少标签栏");
  const WindowLayout plan = plan_layout(loop.windows, *entry, w, h, scale);
  auto logical = [scale](ViewBounds b) {
    // Whole-number division can turn a size of 1 into 0 at scale 2, so it is raised to 1 again.
    return ViewBounds{b.x / scale, b.y / scale, std::max(b.width / scale, 1), std::max(b.height / scale, 1)};
  };
  if (entry->strip) {
    if (plan.strip) {
      place(container, GTK_WIDGET(entry->strip), logical(*plan.strip));
    } else {
      gtk_widget_hide(GTK_WIDGET(entry->strip));
    }
  }
  for (const auto& [id, bounds] : plan.tabs) {
    // `at` finds each id, because plan_layout leaves out ids without a tab.
    GtkWidget* view = GTK_WIDGET(loop.windows.tabs.at(id).view);
    if (bounds) {
      place(container, view, logical(*bounds));
    } else {
      gtk_widget_hide(view);
    }
  }
  return {};
}

// A window without a strip has nothing to update and counts as success.
Status push_tabs_to_strip(EventLoopState& loop, WindowId window) {
  WindowEntry* entry = entry_of(loop, window);
  if (!entry || !entry->strip) return {};
  // The `?.` makes the call do nothing while the page has not yet defined toviTabs.
  const std::string script = "window.toviTabs?.(" + to_compact(strip_tabs_json(loop.windows, *entry)) + ");";
  // No callback is given, so an error inside the script is not reported here. The -1 says the
  // script text is null-terminated.
  webkit_web_view_evaluate_javascript(entry->strip, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Status refresh_window(EventLoopState& loop, WindowId window) {
  WindowEntry* entry = entry_of(loop, window);
  // Other windows take the title of their selected tab; the main window's title is left alone.
  if (entry && window != loop.windows.main_window && entry->selected) {
    if (const Tab* tab = find_tab(loop.windows, *entry->selected))
      gtk_window_set_title(GTK_WINDOW(entry->window), tab->title.c_str());
  }
  // If the layout fails, the strip is not sent a new list and the error goes to the caller.
  TOVI_TRY(layout_window(loop, window));
  return push_tabs_to_strip(loop, window);
}

// Also brings back a hidden or minimized window: it shows the window and its container, restores
// it, raises it, and then gives the keyboard to the selected page.
void focus_window(EventLoopState& loop, WindowId window) {
  WindowEntry* entry = entry_of(loop, window);
  if (!entry) return;
  GtkWindow* native = GTK_WINDOW(entry->window);
  gtk_widget_show(entry->window);
  gtk_widget_show(view_container(entry->window));
  gtk_window_deiconify(native);
  gtk_window_present(native);
  if (entry->selected) {
    if (const Tab* tab = find_tab(loop.windows, *entry->selected)) gtk_widget_grab_focus(GTK_WIDGET(tab->view));
  }
}

// Hides without destroying, so the table entry, tabs and pages remain and focus_window can show
// them again.
void hide_main_window(EventLoopState& loop) {
  if (GtkWidget* main = window_of(loop, loop.windows.main_window)) gtk_widget_hide(main);
}

Status select_tab(EventLoopState& loop, TabId tab, bool keyboard) {
  const Tab* found = find_tab(loop.windows, tab);
  if (!found) return UserError("标签页已关闭");
  WindowEntry* entry = entry_of(loop, found->window);
  if (!entry) return UserError("标签页窗口已关闭");
  const WindowId window = found->window;
  entry->selected = tab;
  TOVI_TRY(refresh_window(loop, window));
  if (!keyboard) {
    focus_window(loop, window);
    return {};
  }
  // After a keyboard selection the focus stays in the strip, so the next arrow key still reaches
  // it. The window is not raised in this case.
  if (entry->strip) gtk_widget_grab_focus(GTK_WIDGET(entry->strip));
  return {};
}

// Takes over the tab's view: on failure before the tab enters the table, the view is destroyed
// here. The view must already be in the window's container, because the layout only moves it.
Status insert_tab(EventLoopState& loop, TabId id, Tab tab) {
  WindowEntry* entry = entry_of(loop, tab.window);
  if (!entry) {
    destroy_view(tab.view);
    return UserError("标签页窗口已关闭");
  }
  // One tab in the order means this insert makes two, which shows the strip in Auto mode. The
  // strip is made before the table changes, so a failure leaves the window's tabs as they were.
  if (entry->order.size() == 1 || entry->tab_bar == TabBarMode::Shown) {
    auto strip = create_tab_strip(loop, tab.window);
    if (!strip) {
      destroy_view(tab.view);
      return strip;
    }
  }
  const bool had_tabs = !entry->order.empty();
  entry->order.push_back(id);
  // Joining other tabs ends a Hidden setting, so the strip appears and the new tab can be reached.
  // A first tab leaves the mode as it is.
  if (had_tabs) entry->tab_bar = TabBarMode::Auto;
  loop.windows.tabs.emplace(id, std::move(tab));
  return select_tab(loop, id, false);
}

Status toggle_tab_bar(EventLoopState& loop, TabId tab) {
  const Tab* found = find_tab(loop.windows, tab);
  if (!found) return UserError("标签页已关闭");
  const WindowId window = found->window;
  WindowEntry* entry = entry_of(loop, window);
  if (!entry) return UserError("标签页窗口已关闭");
  // The toggle goes by what is visible, not by the mode: Auto with one tab becomes Shown, and Auto
  // with three becomes Hidden.
  const bool show = !strip_visible(*entry);
  if (show) TOVI_TRY(create_tab_strip(loop, window));
  entry->tab_bar = show ? TabBarMode::Shown : TabBarMode::Hidden;
  return refresh_window(loop, window);
}

// Returns whether the run should end, which handle_close_request acts on. Keeping the main window
// in the tray only hides it and returns false.
bool close_window(EventLoopState& loop, WindowId window, bool keep_main_in_tray) {
  const bool is_main = window == loop.windows.main_window;
  if (keep_main_in_tray && is_main) {
    hide_main_window(loop);
    return false;
  }
  for (auto it = loop.windows.tabs.begin(); it != loop.windows.tabs.end();) {
    if (it->second.window == window) {
      destroy_view(it->second.view);
      // erase returns the next element, so the loop goes on without using the erased iterator.
      it = loop.windows.tabs.erase(it);
    } else {
      ++it;
    }
  }
  auto entry = loop.windows.windows.find(window);
  if (entry != loop.windows.windows.end()) {
    GtkWidget* native = entry->second.window;
    // The entry goes before the widget is destroyed, so a lookup made by a handler during the
    // destruction no longer finds the window.
    loop.windows.windows.erase(entry);
    gtk_widget_destroy(native);
  }
  // Closing the main window ends the run even while other windows are open.
  return is_main || loop.windows.windows.empty();
}

void handle_close_request(EventLoopState& loop, WindowId window) {
  loop.share_registrations.erase(window);
  if (loop.snapshot_picker && tab_window(loop.windows, loop.snapshot_picker->reply.tab) == window) {
    // Answered before its page goes, so a page that stays (a main window
    // kept in the tray) is not left waiting.
    const ReplyTarget target = loop.snapshot_picker->reply;
    // `target` is a copy because this reset destroys the picker it came from.
    loop.snapshot_picker.reset();
    run_script_in_tab(loop, target.tab, send_reply(target.request_id, Json(), std::nullopt));
  }
  if (close_window(loop, window, loop.tray)) end_run(loop);
}

// Closing the last tab closes its window, and the result then has close_window's meaning: true
// when the run should end.
bool close_tab(EventLoopState& loop, TabId tab, bool keep_main_in_tray) {
  const Tab* found = find_tab(loop.windows, tab);
  if (!found) return false;
  const WindowId window = found->window;
  WindowEntry* entry = entry_of(loop, window);
  if (!entry) return false;
  if (entry->order.size() == 1) return close_window(loop, window, keep_main_in_tray);
  destroy_view(found->view);
  // `found` is invalid after this erase, so the steps below use only the id and the window number
  // copied earlier.
  loop.windows.tabs.erase(tab);
  // Picks the next selection, which refresh_window and focus_window then show.
  remove_tab_from_order(*entry, tab);
  (void)refresh_window(loop, window);
  focus_window(loop, window);
  return false;
}

// Does nothing for the main window, which may stay without tabs, or for a window that still holds
// one.
void drop_empty_window(EventLoopState& loop, WindowId window) {
  if (window == loop.windows.main_window) return;
  auto entry = loop.windows.windows.find(window);
  if (entry == loop.windows.windows.end() || !entry->second.order.empty()) return;
  GtkWidget* native = entry->second.window;
  loop.windows.windows.erase(entry);
  gtk_widget_destroy(native);
}

// Moves the view first, then both orders, then refreshes both windows. The moved tab becomes the
// target's selection, and the source picks a neighbour through remove_tab_from_order.
Status move_tab_to_window(EventLoopState& loop, TabId tab, WindowId target) {
  auto found = loop.windows.tabs.find(tab);
  if (found == loop.windows.tabs.end()) return UserError("标签页已关闭");
  const WindowId source = found->second.window;
  if (source == target) return {};
  WindowEntry* target_entry = entry_of(loop, target);
  if (!target_entry) return UserError("目标窗口已关闭");
  // Done before anything moves, so a failure leaves the tab in its old window. An empty target
  // will hold a single tab and gets no strip here.
  if (!target_entry->order.empty()) TOVI_TRY(create_tab_strip(loop, target));

  // Re-parenting keeps the view, and with it the page and its scripts,
  // alive: the reference held across the move stops the old container
  // from destroying it.
  GtkWidget* view = GTK_WIDGET(found->second.view);
  GtkWidget* from = gtk_widget_get_parent(view);
  g_object_ref(view);
  if (from) gtk_container_remove(GTK_CONTAINER(from), view);
  gtk_layout_put(GTK_LAYOUT(view_container(target_entry->window)), view, 0, 0);
  g_object_unref(view);
  found->second.window = target;

  WindowEntry* source_entry = entry_of(loop, source);
  if (!source_entry) return UserError("来源窗口已关闭");
  remove_tab_from_order(*source_entry, tab);
  target_entry = entry_of(loop, target);
  if (!target_entry) return UserError("目标窗口已关闭");
  const bool had_tabs = !target_entry->order.empty();
  target_entry->order.push_back(tab);
  target_entry->selected = tab;
  // As in insert_tab, a window that gains a further tab goes back to Auto, so its strip shows.
  if (had_tabs) target_entry->tab_bar = TabBarMode::Auto;

  source_entry = entry_of(loop, source);
  if (!source_entry || !source_entry->order.empty() || source == loop.windows.main_window) {
    // The source still has tabs or is the main window, so it stays open and needs its new
    // selection shown.
    TOVI_TRY(refresh_window(loop, source));
  } else {
    drop_empty_window(loop, source);
  }
  return refresh_window(loop, target);
}

Status merge_all_windows(EventLoopState& loop, TabId requesting) {
  // The ids are collected before the first move, so changing the table does not disturb the loop.
  // The first failure ends the merge, and tabs moved by then stay in the main window.
  for (TabId id : merge_order(loop.windows)) TOVI_TRY(move_tab_to_window(loop, id, loop.windows.main_window));
  // Each move selects the tab it moved, so the requesting tab is selected again at the end.
  return select_tab(loop, requesting, false);
}

void start_window_drag(EventLoopState& loop, WindowId window) {
  if (GtkWidget* native = window_of(loop, window)) drag_window_from_pointer(native);
}

void drag_window_from_pointer(GtkWidget* native) {
  GdkDisplay* display = gtk_widget_get_display(native);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0;
  int y = 0;
  // These are screen coordinates, which gtk_window_begin_move_drag expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // A press reaches us through the page, late on a busy machine. Once its
  // button is up, a move begun now would have the window manager drag the
  // window after a pointer nobody holds, with the pointer and keyboard
  // grabbed until the next click or key, which it takes for itself: the
  // next Escape or click never reaches the program.
  GdkWindow* own = gtk_widget_get_window(native);
  if (!own) return;
  GdkModifierType held{};
  gdk_device_get_state(pointer, own, nullptr, &held);
  // The button tested must be the one passed to the drag call below, here button 1.
  if ((held & GDK_BUTTON1_MASK) == 0) return;
  // The press may still hold a grab for this program; it is released so that the window manager
  // can take the pointer for the move.
  gdk_seat_ungrab(seat);
  gtk_window_begin_move_drag(GTK_WINDOW(native), 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace tovi
