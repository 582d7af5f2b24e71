/*
 * Orders the scripts sent to pages and the steps that end the loop. A tab with an entry in
 * held_scripts collects its scripts there; without one they go to its web view. The loop quits
 * only once the capture slots are empty, so code that empties a slot has to call
 * end_run_if_settled afterwards.
 */
#include "desktop/event_loop_state.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tovi {

void run_script_in_tab(EventLoopState& loop, TabId tab, const std::string& script) {
  if (auto held = loop.held_scripts.find(tab); held != loop.held_scripts.end()) {
    held->second.push_back(script);
    return;
  }
  const Tab* found = find_tab(loop.windows, tab);
  if (!found) return;
  webkit_web_view_evaluate_javascript(found->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void hold_scripts_until_ready(EventLoopState& loop, TabId tab) { loop.held_scripts.try_emplace(tab); }

void page_ready(EventLoopState& loop, TabId tab) {
  // Taken out of the map first: run_script_in_tab would otherwise find the entry and append to the
  // very list being walked.
  auto held = loop.held_scripts.extract(tab);
  if (held.empty()) return;
  for (const std::string& script : held.mapped()) run_script_in_tab(loop, tab, script);
}

void quit_event_loop(EventLoopState& loop) {
  end_event_queue(loop.proxy);
  gtk_main_quit();
}

void end_run(EventLoopState& loop) {
  loop.ending = true;
  if (loop.held_capture) stop_capture_session(loop.held_capture->capture);
  end_run_if_settled(loop);
}

void end_run_if_settled(EventLoopState& loop) {
  if (!loop.ending || loop.held_capture || loop.finalizing || loop.quit) return;
  loop.quit = true;
  quit_event_loop(loop);
}

}  // namespace tovi
