// The in-app capture picker on the private display of
// tests/desktop/with_display.sh, answered as a user would: xdotool types a
// window's title and presses Return, presses Escape, or the window manager
// closes the dialog; the owner window goes, or another thread cancels. In
// every case the answer runs once, on the UI thread, after the dialog was
// opened.
#include "desktop/capture_picker.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/capture_targets.h"
#include "tests/desktop/capture/paint_window.h"
#include "tests/desktop/desktop_program.h"

namespace tovi {
namespace {

using test::eventually;
using test::PaintWindow;

constexpr const char* kTitle = "选择要截图的窗口或屏幕";

// What the picker answered, and where.
struct Answers {
  int calls = 0;
  std::optional<CaptureItem> item;
  std::thread::id thread;
  bool during_open = false;
};

// Runs what GTK has to do now, without waiting.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The id of the window the window manager lists with this title (xdotool's
// spelling), or empty.
std::string listed_window(const std::string& title) {
  for (const auto& [id, name] : test::listed_windows())
    if (name == title) return std::to_string(std::stoul(id, nullptr, 16));
  return "";
}

// The picker's dialog among this process's windows, or null.
GtkWidget* picker_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (GTK_IS_DIALOG(w->data) && title && std::string(title) == kTitle) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

// The first widget of this type under `widget`, or null.
GtkWidget* find_child(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_child(GTK_WIDGET(c->data), type);
  g_list_free(children);
  return found;
}

// Finds the dialog on a thread of its own, as a user's eyes would, makes it
// the active window and does `steps` in it (xdotool commands, one each: a
// "type" takes every argument after it); notes the window the dialog is
// transient for.
struct UserAtThePicker {
  std::string transient_for;
  bool found = false;
  std::thread thread;

  explicit UserAtThePicker(std::vector<std::vector<std::string>> steps) {
    thread = std::thread([this, steps = std::move(steps)] {
      const std::string id = first_line(test::run_process({"xdotool", "search", "--sync", "--name", kTitle}).out);
      if (id.empty()) return;
      found = true;
      transient_for = test::run_process({"xprop", "-id", id, "WM_TRANSIENT_FOR"}).out;
      test::run_process({"xdotool", "windowactivate", "--sync", id});
      for (const auto& step : steps) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), step.begin(), step.end());
        test::run_process(argv);
      }
    });
  }
  ~UserAtThePicker() {
    if (thread.joinable()) thread.join();
  }
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
};

class CapturePickerDisplayTest : public ::testing::Test {
 protected:
  GtkWidget* owner = nullptr;
  std::string owner_id;  // as xprop spells it
  PaintWindow alpha;
  PaintWindow beta;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::optional<CapturePickerRef> picker;

  void SetUp() override {
    if (!test::display_available()) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
    static const bool gtk_ready = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(gtk_ready);
    ASSERT_NO_FATAL_FAILURE(test::open_paint_window(alpha, 200, 150, 700, 40));
    ASSERT_NO_FATAL_FAILURE(alpha.command("title alpha window"));
    ASSERT_NO_FATAL_FAILURE(test::open_paint_window(beta, 200, 150, 700, 300));
    ASSERT_NO_FATAL_FAILURE(beta.command("title beta window"));
    owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(owner), "picker owner");
    gtk_window_set_default_size(GTK_WINDOW(owner), 400, 300);
    g_object_add_weak_pointer(G_OBJECT(owner), reinterpret_cast<gpointer*>(&owner));
    gtk_widget_show_all(owner);
    ASSERT_TRUE(eventually([&] {
      pump();
      const std::string id = listed_window("picker owner");
      if (id.empty()) return false;
      std::ostringstream hex;
      hex << "0x" << std::hex << std::stoul(id);
      owner_id = hex.str();
      return true;
    }));
  }
  void TearDown() override {
    if (picker) cancel_capture_picker(*picker);
    pump();
    if (owner) gtk_widget_destroy(owner);
    pump();
  }

  void open() {
    answers->during_open = false;
    auto seen = answers;
    auto opening = std::make_shared<bool>(true);
    Result<CapturePickerRef> opened =
        open_capture_picker(owner, kTitle, [seen, opening](std::optional<CaptureItem> item) {
          ++seen->calls;
          seen->item = std::move(item);
          seen->thread = std::this_thread::get_id();
          seen->during_open = seen->during_open || *opening;
        });
    *opening = false;
    ASSERT_TRUE(opened.ok()) << opened.error().joined();
    picker = std::move(opened).value();
  }

  // Pumps until the picker has answered.
  bool answered() {
    return eventually([&] {
      pump();
      return answers->calls > 0;
    });
  }

  // The answer ran once, on this (the UI) thread, not inside the open,
  // and stays the only one: a later cancel and everything GTK still has
  // to do add none. The dialog is gone.
  void expect_one_answer_and_no_dialog() {
    EXPECT_EQ(answers->calls, 1);
    EXPECT_EQ(answers->thread, std::this_thread::get_id());
    EXPECT_FALSE(answers->during_open);
    cancel_capture_picker(*picker);
    std::thread([&] { cancel_capture_picker(*picker); }).join();
    pump();
    EXPECT_EQ(answers->calls, 1);
    EXPECT_EQ(picker_dialog(), nullptr);
    EXPECT_TRUE(eventually([&] {
      pump();
      return listed_window(kTitle).empty();
    }));
  }

  void wait_for_dialog_listed() {
    ASSERT_TRUE(eventually([&] {
      pump();
      return !listed_window(kTitle).empty();
    }));
  }
};

TEST_F(CapturePickerDisplayTest, TypingAWindowsTitleAndReturnPicksThatWindow) {
  EXPECT_EQ(gdk_capture_display_name(), test::display_name());
  struct Case {
    PaintWindow* window;
    const char* title;  // set before the picker opens, if any
    const char* typed;
  };
  const Case cases[] = {
      {&beta, nullptr, "beta window"},
      {&alpha, nullptr, "ALPHA"},  // any part of the title, in either case
      // xdotool types characters missing from the keyboard map through a
      // key it remaps for a moment, which GTK may read after the remap is
      // undone; so a Chinese title is found by its Latin part.
      {&beta, "画板乙 gamma", "gamma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    if (c.title) {
      ASSERT_NO_FATAL_FAILURE(c.window->command(std::string("title ") + c.title));
    }
    answers = std::make_shared<Answers>();
    UserAtThePicker user({{"type", "--delay", "60", c.typed}, {"key", "Return"}});
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(answered());
    user.thread.join();
    EXPECT_TRUE(user.found);
    EXPECT_NE(user.transient_for.find("# " + owner_id + "\n"), std::string::npos) << user.transient_for;
    ASSERT_TRUE(answers->item.has_value());
    EXPECT_EQ(answers->item->window, c.window->window);
    EXPECT_EQ(answers->item->display, test::display_name());
    EXPECT_TRUE(answers->item->monitor.empty());
    expect_one_answer_and_no_dialog();
  }
}

TEST_F(CapturePickerDisplayTest, EscapeOrTheWindowManagersCloseAnswersNone) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> steps;  // after the dialog is made active
  };
  const Case cases[] = {
      {"Escape", {{"key", "Escape"}}},
      // Typing starts the search; the first Escape ends it, the second the picker.
      {"Escape after typing", {{"type", "alph"}, {"key", "Escape"}, {"key", "Escape"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers = std::make_shared<Answers>();
    UserAtThePicker user(c.steps);
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(answered());
    EXPECT_FALSE(answers->item.has_value());
    expect_one_answer_and_no_dialog();
  }
  // The close button, through the window manager.
  answers = std::make_shared<Answers>();
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(wait_for_dialog_listed());
  std::thread close([] { test::run_process({"wmctrl", "-c", kTitle}); });
  ASSERT_TRUE(answered());
  close.join();
  EXPECT_FALSE(answers->item.has_value());
  expect_one_answer_and_no_dialog();
}

TEST_F(CapturePickerDisplayTest, ClosingTheOwnerAnswersNone) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(wait_for_dialog_listed());
  gtk_widget_destroy(owner);
  ASSERT_TRUE(answered());
  EXPECT_EQ(owner, nullptr);
  EXPECT_FALSE(answers->item.has_value());
  expect_one_answer_and_no_dialog();
}

TEST_F(CapturePickerDisplayTest, ACancelFromAnotherThreadClosesThePickerOnTheUiThread) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(wait_for_dialog_listed());
  // While the UI thread is not in the main loop, the other thread could
  // take the main context; the dialog must still be closed by the UI
  // thread, once it runs the loop again.
  std::thread([p = *picker] { cancel_capture_picker(p); }).join();
  EXPECT_NE(picker_dialog(), nullptr);
  EXPECT_EQ(answers->calls, 0);
  ASSERT_TRUE(answered());
  EXPECT_FALSE(answers->item.has_value());
  expect_one_answer_and_no_dialog();

  // And while the UI thread runs the loop; the reference is dropped there too.
  answers = std::make_shared<Answers>();
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(wait_for_dialog_listed());
  std::thread other([p = std::exchange(picker, std::nullopt)]() mutable {
    cancel_capture_picker(*p);
    p.reset();
  });
  ASSERT_TRUE(answered());
  other.join();
  EXPECT_FALSE(answers->item.has_value());
  EXPECT_EQ(answers->calls, 1);
  EXPECT_EQ(answers->thread, std::this_thread::get_id());
  pump();
  EXPECT_EQ(answers->calls, 1);
  EXPECT_EQ(picker_dialog(), nullptr);
}

TEST_F(CapturePickerDisplayTest, TheListShowsTheTargetsAndChooseNeedsASelection) {
  ASSERT_NO_FATAL_FAILURE(open());
  GtkWidget* dialog = picker_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(owner));
  EXPECT_TRUE(gtk_window_get_destroy_with_parent(GTK_WINDOW(dialog)));
  GtkWidget* tree = find_child(dialog, GTK_TYPE_TREE_VIEW);
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(gtk_tree_view_get_enable_search(GTK_TREE_VIEW(tree)));

  // The rows are what list_capture_targets finds, in its order.
  Result<X11Connection> x = open_capture_connection(test::display_name(), CapturePurpose::kSnapshot);
  ASSERT_TRUE(x.ok());
  Result<std::vector<CaptureTarget>> targets = list_capture_targets(*x, test::display_name());
  ASSERT_TRUE(targets.ok());
  std::vector<std::string> want;
  for (const CaptureTarget& t : *targets) want.push_back(t.label);
  std::vector<std::string> shown;
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(tree));
  GtkTreeIter iter;
  for (bool more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
    gchar* label = nullptr;
    gtk_tree_model_get(model, &iter, 0, &label, -1);
    shown.push_back(label ? label : "");
    g_free(label);
  }
  EXPECT_EQ(shown, want);
  // The paint windows in the order they came, then the owner; not the picker.
  std::vector<std::string> windows;
  for (const std::string& label : shown)
    if (label.rfind("窗口：", 0) == 0) windows.push_back(label);
  EXPECT_EQ(windows, (std::vector<std::string>{"窗口：alpha window", "窗口：beta window", "窗口：picker owner"}));
  const auto alpha_row = std::find(shown.begin(), shown.end(), "窗口：alpha window") - shown.begin();

  // "选择" is usable only while a row is selected, and picks that row.
  GtkWidget* choose = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(choose, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(choose)), "选择");
  EXPECT_TRUE(gtk_widget_has_default(choose));
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree));
  gtk_tree_selection_unselect_all(selection);
  EXPECT_FALSE(gtk_widget_get_sensitive(choose));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);  // as a stray Return would
  pump();
  EXPECT_EQ(answers->calls, 0);
  EXPECT_NE(picker_dialog(), nullptr);
  GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(alpha_row), -1);
  gtk_tree_selection_select_path(selection, path);
  gtk_tree_path_free(path);
  EXPECT_TRUE(gtk_widget_get_sensitive(choose));
  gtk_button_clicked(GTK_BUTTON(choose));
  EXPECT_EQ(answers->calls, 0);  // never inside GTK's own handling
  ASSERT_TRUE(answered());
  ASSERT_TRUE(answers->item.has_value());
  EXPECT_EQ(answers->item->window, alpha.window);
  expect_one_answer_and_no_dialog();

  // "取消" answers none.
  answers = std::make_shared<Answers>();
  ASSERT_NO_FATAL_FAILURE(open());
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(picker_dialog()), GTK_RESPONSE_CANCEL);
  ASSERT_NE(cancel, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "取消");
  gtk_button_clicked(GTK_BUTTON(cancel));
  ASSERT_TRUE(answered());
  EXPECT_FALSE(answers->item.has_value());
  expect_one_answer_and_no_dialog();
}

}  // namespace
}  // namespace tovi
