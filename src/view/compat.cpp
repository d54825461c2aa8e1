#include "compat.h"

#include <string>

namespace compat {

GtkWidget* toolbar_view_new(GtkWidget* content, GtkWidget* bottom_bar) {
    gtk_widget_set_vexpand(content, TRUE);
#if ADW_CHECK_VERSION(1, 4, 0)
    GtkWidget* view = adw_toolbar_view_new();
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), content);
    adw_toolbar_view_add_bottom_bar(ADW_TOOLBAR_VIEW(view), bottom_bar);
    return view;
#else
    GtkWidget* view = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Drawn as a toolbar view's bottom bar (see install_styles): its own
    // background under a shade line, and the height of a bar with a button
    // whether or not one is shown, so the note line never sits on the page.
    gtk_widget_add_css_class(bottom_bar, "lumetra-bottom-bar");
    gtk_box_append(GTK_BOX(view), content);
    gtk_box_append(GTK_BOX(view), bottom_bar);
    return view;
#endif
}

#if !ADW_CHECK_VERSION(1, 4, 0)
static GtkSpinButton* spin_button_of(GtkWidget* row) {
    return GTK_SPIN_BUTTON(g_object_get_data(G_OBJECT(row), "lumetra-spin"));
}
#endif

GtkWidget* spin_row_new(double lower, double upper, double step, const char* title, const char* subtitle) {
#if ADW_CHECK_VERSION(1, 4, 0)
    GtkWidget* row = adw_spin_row_new_with_range(lower, upper, step);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
    return row;
#else
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
    GtkWidget* spin = gtk_spin_button_new_with_range(lower, upper, step);
    gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), spin);
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), spin);
    g_object_set_data(G_OBJECT(row), "lumetra-spin", spin);
    return row;
#endif
}

double spin_row_value(GtkWidget* row) {
#if ADW_CHECK_VERSION(1, 4, 0)
    return adw_spin_row_get_value(ADW_SPIN_ROW(row));
#else
    return gtk_spin_button_get_value(spin_button_of(row));
#endif
}

void spin_row_set_value(GtkWidget* row, double value) {
#if ADW_CHECK_VERSION(1, 4, 0)
    adw_spin_row_set_value(ADW_SPIN_ROW(row), value);
#else
    gtk_spin_button_set_value(spin_button_of(row), value);
#endif
}

GObject* spin_row_value_source(GtkWidget* row) {
#if ADW_CHECK_VERSION(1, 4, 0)
    return G_OBJECT(row);
#else
    return G_OBJECT(spin_button_of(row));
#endif
}

GtkWidget* alert_dialog_new(GtkWindow* parent, const char* heading, const char* body) {
#if ADW_CHECK_VERSION(1, 5, 0)
    (void)parent;
    return adw_alert_dialog_new(heading, body);
#else
    return adw_message_dialog_new(parent, heading, body);
#endif
}

void alert_dialog_add_response(GtkWidget* dialog, const char* id, const char* label,
                               AdwResponseAppearance appearance) {
#if ADW_CHECK_VERSION(1, 5, 0)
    adw_alert_dialog_add_response(ADW_ALERT_DIALOG(dialog), id, label);
    adw_alert_dialog_set_response_appearance(ADW_ALERT_DIALOG(dialog), id, appearance);
#else
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), id, label);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), id, appearance);
#endif
}

void alert_dialog_set_close_response(GtkWidget* dialog, const char* id) {
#if ADW_CHECK_VERSION(1, 5, 0)
    adw_alert_dialog_set_close_response(ADW_ALERT_DIALOG(dialog), id);
#else
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), id);
#endif
}

void alert_dialog_set_default_response(GtkWidget* dialog, const char* id) {
#if ADW_CHECK_VERSION(1, 5, 0)
    adw_alert_dialog_set_default_response(ADW_ALERT_DIALOG(dialog), id);
#else
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), id);
#endif
}

namespace {

// A dialog opens with the keyboard on its first focusable widget, and moves
// it to the default response only from another response: a child that takes
// the keyboard (a text view) would keep it, away from where it is in a
// dialog without one. Runs after the dialog's own map, which places it.
void answer_first(GtkWidget* focus, GtkWidget* extra, GtkWidget* answer) {
    if (focus && extra && answer && (focus == extra || gtk_widget_is_ancestor(focus, extra)))
        gtk_widget_grab_focus(answer);
}

}  // namespace

void alert_dialog_set_extra_child(GtkWidget* dialog, GtkWidget* child) {
#if ADW_CHECK_VERSION(1, 5, 0)
    adw_alert_dialog_set_extra_child(ADW_ALERT_DIALOG(dialog), child);
    g_signal_connect(dialog, "map", G_CALLBACK(+[](AdwDialog* d) {
                         answer_first(adw_dialog_get_focus(d), adw_alert_dialog_get_extra_child(ADW_ALERT_DIALOG(d)),
                                      adw_dialog_get_default_widget(d));
                     }),
                     nullptr);
#else
    adw_message_dialog_set_extra_child(ADW_MESSAGE_DIALOG(dialog), child);
    g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWindow* d) {
                         answer_first(gtk_window_get_focus(d), adw_message_dialog_get_extra_child(ADW_MESSAGE_DIALOG(d)),
                                      gtk_window_get_default_widget(d));
                     }),
                     nullptr);
#endif
}

void alert_dialog_present(GtkWidget* dialog, GtkWindow* parent) {
#if ADW_CHECK_VERSION(1, 5, 0)
    adw_dialog_present(ADW_DIALOG(dialog), GTK_WIDGET(parent));
#else
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Closing the main window ends the run; a dialog left open must not
    // keep it going.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
#endif
}

void alert_dialog_close(GtkWidget* dialog) {
#if ADW_CHECK_VERSION(1, 5, 0)
    adw_dialog_force_close(ADW_DIALOG(dialog));
#else
    gtk_window_destroy(GTK_WINDOW(dialog));
#endif
}

bool alert_dialog_is_open(GtkWidget* dialog) {
#if ADW_CHECK_VERSION(1, 5, 0)
    return gtk_widget_get_parent(dialog) != nullptr;
#else
    return gtk_widget_get_visible(dialog);
#endif
}

void install_styles(GdkDisplay* display) {
    if (!display || g_object_get_data(G_OBJECT(display), "lumetra-styles")) return;
    // The header lines' text view is drawn on its group's card, as a label
    // would be, not on a view's own background.
    std::string rules = "textview.lumetra-field-lines, textview.lumetra-field-lines > text"
                        " { background-color: transparent; }\n";
#if !ADW_CHECK_VERSION(1, 4, 0)
    rules += "button.flat.destructive-action { color: @destructive_color; }\n"
             ".lumetra-bottom-bar { min-height: 46px; background-color: @headerbar_bg_color;"
             " box-shadow: inset 0 1px @headerbar_shade_color; }";
#endif
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, rules.c_str(), -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(display), "lumetra-styles", provider, g_object_unref);
}

void list_box_remove_all(GtkListBox* list) {
#if GTK_CHECK_VERSION(4, 12, 0)
    gtk_list_box_remove_all(list);
#else
    while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, 0)) gtk_list_box_remove(list, GTK_WIDGET(row));
#endif
}

}  // namespace compat
