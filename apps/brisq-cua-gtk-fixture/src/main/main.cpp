// "CUA Synthetic Fixture": an editable rich text area holding the marker given
// on the command line, a one-line note field, a "Copies" spin button, a list of
// four planets (or of ROWS numbered ones, scrolled), and a status label that
// tells whether the last paste carried bold styling. Pastes read HTML first,
// then Markdown, then plain text. With --gallery, a progress bar standing
// still, a combo box showing an icon and a name, and an icon view of three
// files whose second is selected from the start; opening an icon says so in
// the status label.
//   brisq-cua-gtk-fixture MARKER [--unnamed] [--rows ROWS] [--gallery]
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "rich_paste.h"

namespace {

struct Fixture {
  std::string marker;
  bool unnamed = false;  // a window without an accessible name, as some applications' windows are
  int rows = 0;          // 0: the four planets
  bool gallery = false;
  bool churn = false;
  int changes = 0;  // made by the churn buttons, for fresh names
  GtkListStore* rows_store = nullptr;
  GtkWidget* note = nullptr;
  GtkWidget* extras = nullptr;
  GtkTextView* view = nullptr;
  GtkLabel* status = nullptr;
  GtkTextTag* bold = nullptr;
};

std::optional<std::string> clipboard_target(GtkClipboard* clipboard, const char* target) {
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
  if (data == nullptr) return std::nullopt;
  const int length = gtk_selection_data_get_length(data);
  std::optional<std::string> out;
  if (length >= 0) out.emplace(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), length);
  gtk_selection_data_free(data);
  return out;
}

std::optional<fixture::Pasted> clipboard_content(GtkClipboard* clipboard) {
  if (auto html = clipboard_target(clipboard, "text/html")) return fixture::from_html(*html);
  if (auto md = clipboard_target(clipboard, "text/markdown")) return fixture::from_markdown(*md);
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (text == nullptr) return std::nullopt;
  fixture::Pasted plain{text, false};
  g_free(text);
  return plain;
}

void on_paste(GtkTextView* view, gpointer user) {
  auto* f = static_cast<Fixture*>(user);
  g_signal_stop_emission_by_name(view, "paste-clipboard");
  const auto pasted = clipboard_content(gtk_widget_get_clipboard(GTK_WIDGET(view), GDK_SELECTION_CLIPBOARD));
  if (!pasted) return;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  gtk_text_buffer_delete_selection(buffer, TRUE, TRUE);
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_mark(buffer, &at, gtk_text_buffer_get_insert(buffer));
  if (pasted->bold) {
    gtk_text_buffer_insert_with_tags(buffer, &at, pasted->text.c_str(), -1, f->bold, nullptr);
  } else {
    gtk_text_buffer_insert(buffer, &at, pasted->text.c_str(), -1);
  }
  gtk_label_set_text(f->status, pasted->bold ? "Rich: bold" : "Rich: plain");
}

void on_item_activated(GtkIconView* view, GtkTreePath* path, gpointer user) {
  auto* f = static_cast<Fixture*>(user);
  GtkTreeIter iter;
  gchar* name = nullptr;
  if (!gtk_tree_model_get_iter(gtk_icon_view_get_model(view), &iter, path)) return;
  gtk_tree_model_get(gtk_icon_view_get_model(view), &iter, 0, &name, -1);
  gtk_label_set_text(f->status, (std::string("Opened: ") + (name != nullptr ? name : "")).c_str());
  g_free(name);
}

// The widgets whose accessibility GTK 3 gets partly wrong: a progress bar that
// stands still, a combo box named by its first text column (an icon name), and
// an icon view whose item selected before the view is laid out never says it
// is showing.
GtkWidget* gallery(Fixture* f) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* progress = gtk_progress_bar_new();
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress), 0.5);
  gtk_box_pack_start(GTK_BOX(row), progress, FALSE, FALSE, 0);

  GtkListStore* people = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
  for (const char* name : {"Otto", "Anna"}) {
    GtkTreeIter iter;
    gtk_list_store_append(people, &iter);
    gtk_list_store_set(people, &iter, 0, "emblem-default-symbolic", 1, name, -1);
  }
  GtkWidget* combo = gtk_combo_box_new_with_model(GTK_TREE_MODEL(people));
  g_object_unref(people);
  GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
  gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(combo), icon, FALSE);
  gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(combo), icon, "icon-name", 0);
  GtkCellRenderer* text = gtk_cell_renderer_text_new();
  gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(combo), text, TRUE);
  gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(combo), text, "text", 1);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  gtk_box_pack_start(GTK_BOX(row), combo, FALSE, FALSE, 0);

  GtkListStore* files = gtk_list_store_new(1, G_TYPE_STRING);
  for (const char* name : {"Documents", "Music", "notes.txt"}) {
    GtkTreeIter iter;
    gtk_list_store_append(files, &iter);
    gtk_list_store_set(files, &iter, 0, name, -1);
  }
  GtkWidget* icons = gtk_icon_view_new_with_model(GTK_TREE_MODEL(files));
  g_object_unref(files);
  gtk_icon_view_set_text_column(GTK_ICON_VIEW(icons), 0);
  gtk_icon_view_set_columns(GTK_ICON_VIEW(icons), 3);
  GtkTreePath* second = gtk_tree_path_new_from_indices(1, -1);
  gtk_icon_view_select_path(GTK_ICON_VIEW(icons), second);
  gtk_tree_path_free(second);
  g_signal_connect(icons, "item-activated", G_CALLBACK(on_item_activated), f);
  gtk_box_pack_start(GTK_BOX(row), icons, TRUE, TRUE, 0);
  return row;
}

// A list view (a container that manages its descendants): rows of two cells,
// the four planets or `count` numbered ones in a scrolled window.
GtkWidget* planet_list(Fixture* f, int count) {
  GtkListStore* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
  f->rows_store = store;
  auto add = [&](const std::string& name, const std::string& order) {
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    gtk_list_store_set(store, &iter, 0, name.c_str(), 1, order.c_str(), -1);
  };
  const char* planets[] = {"Mercury", "Venus", "Earth", "Mars"};
  for (int i = 0; i < (count > 0 ? count : 4); ++i) {
    add(count > 0 ? "Planet " + std::to_string(i + 1) : planets[i], std::to_string(i + 1));
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  const char* titles[] = {"Planet", "Order"};
  for (int column = 0; column < 2; ++column) {
    gtk_tree_view_append_column(GTK_TREE_VIEW(view),
                                gtk_tree_view_column_new_with_attributes(titles[column], gtk_cell_renderer_text_new(),
                                                                         "text", column, nullptr));
  }
  if (count == 0) return view;
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scroller, -1, 200);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  return scroller;
}

// The churn buttons: each changes the tree in its own way.
void add_row(GtkButton*, gpointer user) {
  auto* f = static_cast<Fixture*>(user);
  GtkTreeIter iter;
  gtk_list_store_append(f->rows_store, &iter);
  const std::string name = "Added " + std::to_string(++f->changes);
  gtk_list_store_set(f->rows_store, &iter, 0, name.c_str(), 1, "0", -1);
}

void remove_row(GtkButton*, gpointer user) {
  auto* f = static_cast<Fixture*>(user);
  GtkTreeIter iter;
  if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(f->rows_store), &iter)) gtk_list_store_remove(f->rows_store, &iter);
}

void rename_status(GtkButton*, gpointer user) {
  auto* f = static_cast<Fixture*>(user);
  gtk_label_set_text(f->status, ("Status " + std::to_string(++f->changes)).c_str());
}

void toggle_note(GtkButton*, gpointer user) {
  auto* f = static_cast<Fixture*>(user);
  gtk_widget_set_visible(f->note, !gtk_widget_get_visible(f->note));
}

void add_button(GtkButton*, gpointer user) {
  auto* f = static_cast<Fixture*>(user);
  GtkWidget* extra = gtk_button_new_with_label(("Extra " + std::to_string(++f->changes)).c_str());
  gtk_box_pack_start(GTK_BOX(f->extras), extra, FALSE, FALSE, 0);
  gtk_widget_show(extra);
}

void flood(GtkButton*, gpointer user) {
  auto* f = static_cast<Fixture*>(user);
  for (int i = 0; i < 300; ++i) {
    gtk_label_set_text(f->status, ("Flood " + std::to_string(++f->changes)).c_str());
    GtkWidget* label = gtk_label_new(("Flood " + std::to_string(++f->changes)).c_str());
    gtk_box_pack_start(GTK_BOX(f->extras), label, FALSE, FALSE, 0);
    gtk_widget_show(label);
  }
}

GtkWidget* churn(Fixture* f) {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  const std::pair<const char*, GCallback> buttons[] = {
      {"Add row", G_CALLBACK(add_row)},         {"Remove row", G_CALLBACK(remove_row)},
      {"Rename status", G_CALLBACK(rename_status)}, {"Toggle note", G_CALLBACK(toggle_note)},
      {"Add button", G_CALLBACK(add_button)},   {"Flood", G_CALLBACK(flood)},
  };
  for (const auto& [label, handler] : buttons) {
    GtkWidget* b = gtk_button_new_with_label(label);
    g_signal_connect(b, "clicked", handler, f);
    gtk_box_pack_start(GTK_BOX(row), b, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
  // Scrolled, so that a flood of labels does not grow the window past the screen.
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scroller, -1, 80);
  f->extras = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_container_add(GTK_CONTAINER(scroller), f->extras);
  gtk_box_pack_start(GTK_BOX(column), scroller, FALSE, FALSE, 0);
  return column;
}

void on_activate(GtkApplication* app, gpointer user) {
  auto* f = static_cast<Fixture*>(user);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "CUA Synthetic Fixture");
  if (f->unnamed) atk_object_set_name(gtk_widget_get_accessible(window), "");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 320);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Paste target"), FALSE, FALSE, 0);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* view = gtk_text_view_new();
  f->view = GTK_TEXT_VIEW(view);
  gtk_text_view_set_wrap_mode(f->view, GTK_WRAP_WORD_CHAR);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(f->view);
  f->bold = gtk_text_buffer_create_tag(buffer, "bold", "weight", PANGO_WEIGHT_BOLD, nullptr);
  gtk_text_buffer_set_text(buffer, f->marker.c_str(), -1);
  g_signal_connect(view, "paste-clipboard", G_CALLBACK(on_paste), f);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
  GtkWidget* status = gtk_label_new("Rich: plain");
  f->status = GTK_LABEL(status);
  gtk_box_pack_start(GTK_BOX(box), status, FALSE, FALSE, 0);
  // A second field, so a click can move the focus away from the text area and back.
  GtkWidget* note = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(note), "Note");
  gtk_box_pack_start(GTK_BOX(box), note, FALSE, FALSE, 0);
  // A number with a range, for values set and stepped through the accessibility layer.
  GtkWidget* copies = gtk_spin_button_new_with_range(1, 10, 1);
  gtk_widget_set_tooltip_text(copies, "Copies");
  gtk_box_pack_start(GTK_BOX(box), copies, FALSE, FALSE, 0);
  f->note = note;
  gtk_box_pack_start(GTK_BOX(box), planet_list(f, f->rows), FALSE, FALSE, 0);
  if (f->churn) gtk_box_pack_start(GTK_BOX(box), churn(f), FALSE, FALSE, 0);
  if (f->gallery) gtk_box_pack_start(GTK_BOX(box), gallery(f), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
}

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  if (argc > 1) fixture.marker = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--unnamed") fixture.unnamed = true;
    if (option == "--gallery") fixture.gallery = true;
    if (option == "--churn") fixture.churn = true;
    if (option == "--rows" && i + 1 < argc) fixture.rows = std::max(0, std::atoi(argv[++i]));
  }
  // One fixture per run: a second start is its own window, not a message to the first.
  GtkApplication* app = gtk_application_new("org.brisq.cua.fixture", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &fixture);
  const int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
