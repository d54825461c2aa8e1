#include "sizing.h"

namespace view {

std::optional<int> PaneSizing::take(const LayoutReading& now) {
    if (!now.mapped || now.window_height <= 0 || now.pane_height <= 0) {
        last_.reset();
        return std::nullopt;
    }
    const bool steady = now.laid_out && last_ && last_->laid_out && last_->window_height == now.window_height &&
                        last_->pane_height == now.pane_height;
    last_ = now;
    if (steady || ++readings_ >= patience_) return now.pane_height;
    return std::nullopt;
}

LayoutReading read_layout(GtkWindow* window, GtkStack* list_pane, GtkPaned* mail_split, GtkPaned* sidebar_split,
                          bool link_settled) {
    GtkWidget* pane = GTK_WIDGET(list_pane);
    LayoutReading r;
    r.mapped = gtk_widget_get_mapped(GTK_WIDGET(window));
    r.window_height = gtk_widget_get_height(GTK_WIDGET(window));
    r.pane_height = gtk_widget_get_height(pane);
    r.laid_out = link_settled;
    if (gtk_widget_get_mapped(pane)) {
        // The list pane is the mail split's start child: once laid out it is
        // exactly as tall as the split's position.
        r.laid_out = r.laid_out && gtk_paned_get_position(mail_split) == r.pane_height;
    } else if (r.pane_height == 0 && gtk_widget_get_height(GTK_WIDGET(sidebar_split)) != 0) {
        // Before the mail page was first shown (onboarding, sign-up) the list
        // pane has no height: the sidebar split's position stands in for it,
        // since the link gives the list pane that height, so the sidebar is
        // usable there and keeps its width when the mail page comes.
        const int linked = gtk_paned_get_position(sidebar_split);
        if (linked > 1) r.pane_height = linked;  // 1 until the split was laid out
    }
    return r;
}

}  // namespace view
