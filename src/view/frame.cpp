// The window frame: header bar, the three splits, the sidebar, the bottom
// bar, the position link of the two vertical splits and the layout timers.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "compat.h"
#include "helpers.h"
#include "pages.h"
#include "sizing.h"
#include "wiring.h"

namespace view {

GtkWindow* new_window() {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "lumetra");
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 640);
    return GTK_WINDOW(window);
}

namespace {

using runtime::Sender;

void append(GtkWidget* box, GtkWidget* child) { gtk_box_append(GTK_BOX(box), child); }

GtkWidget* sidebar_top(LumetraWidgets& w, const Sender& sender) {
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(top, 6);
    gtk_widget_set_margin_start(top, 6);
    gtk_widget_set_margin_end(top, 6);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
    GtkWidget* fetch = icon_label_button("mail-send-receive-symbolic", "Fetch", "accent");
    on_click(fetch, sender, Message::FetchPressed{});
    GtkWidget* write = icon_label_button("mail-message-new-symbolic", "Write", "");
    on_click(write, sender, Message::ComposePressed{});
    w.fetch_button = make<GtkButton>(fetch);
    w.write_button = make<GtkButton>(write);
    append(buttons, fetch);
    append(buttons, write);
    append(top, buttons);

    GtkWidget* folders = pages::sidebar_list("Folders");
    const std::pair<const char*, const char*> rows[] = {{"Inbox", "folder-download-symbolic"},
                                                        {"Requests", "contact-new-symbolic"},
                                                        {"Sent", "mail-send-symbolic"},
                                                        {"Drafts", "document-edit-symbolic"}};
    for (std::size_t i = 0; i < 4; ++i) {
        auto [row, count] = nav_row(rows[i].second, rows[i].first);
        gtk_list_box_append(GTK_LIST_BOX(folders), row);
        w.count_labels[i] = make<GtkLabel>(count);
        if (i == 3) {
            gtk_widget_set_visible(row, FALSE);
            w.drafts_row = make<GtkListBoxRow>(row);
        }
    }
    connect<void(GtkListBox*, GtkListBoxRow*)>(folders, "row-activated", [sender](GtkListBox*, GtkListBoxRow* row) {
        if (auto message = folder_row_activated(gtk_list_box_row_get_index(row))) sender.post(std::move(*message));
    });
    w.folder_list = make<GtkListBox>(folders);
    append(top, folders);

    GtkWidget* spacer = gtk_label_new("");
    gtk_widget_set_vexpand(spacer, TRUE);
    append(top, spacer);

    GtkWidget* settings = pages::sidebar_list("Settings");
    gtk_list_box_append(GTK_LIST_BOX(settings), nav_row("preferences-system-symbolic", "Settings").first);
    connect<void(GtkListBox*, GtkListBoxRow*)>(settings, "row-activated", [sender](GtkListBox*, GtkListBoxRow*) {
        sender.post(Message::Goto{Page::Settings});
    });
    w.settings_list = make<GtkListBox>(settings);
    append(top, settings);
    return top;
}

GtkWidget* sidebar_bottom(LumetraWidgets& w, const Sender& sender) {
    GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_margin_start(bottom, 6);
    gtk_widget_set_margin_end(bottom, 6);
    gtk_widget_set_margin_bottom(bottom, 6);

    GtkWidget* identity = gtk_button_new();
    gtk_widget_add_css_class(identity, "card");
    gtk_widget_set_halign(identity, GTK_ALIGN_FILL);
    gtk_widget_set_margin_top(identity, 6);
    GtkWidget* identity_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(identity_box, TRUE);
    gtk_widget_set_margin_top(identity_box, 8);
    gtk_widget_set_margin_bottom(identity_box, 8);
    gtk_widget_set_margin_start(identity_box, 12);
    append(identity_box, label("you", "caption"));
    GtkWidget* address = label("", "mono heading");
    gtk_label_set_ellipsize(GTK_LABEL(address), PANGO_ELLIPSIZE_END);
    w.own_address = make<GtkLabel>(address);
    append(identity_box, address);
    gtk_button_set_child(GTK_BUTTON(identity), identity_box);
    // Named by what it shows; the render adds the address.
    gtk_accessible_update_property(GTK_ACCESSIBLE(identity), GTK_ACCESSIBLE_PROPERTY_LABEL, "you", -1);
    on_click(identity, sender, Message::OwnSelected{});
    append(bottom, identity);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* caption = label("contacts", "caption");
    gtk_widget_set_hexpand(caption, TRUE);
    gtk_widget_set_valign(caption, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(caption, 12);
    append(header, caption);
    GtkWidget* import_menu = pages::icon_menu_button("list-add-symbolic", "Import a pliv:// address");
    GtkWidget* popover = gtk_popover_new();
    GtkWidget* list = gtk_list_box_new();
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_set_size_request(list, 320, -1);
    gtk_widget_set_margin_top(list, 6);
    gtk_widget_set_margin_bottom(list, 6);
    gtk_widget_set_margin_start(list, 6);
    gtk_widget_set_margin_end(list, 6);
    GtkWidget* entry = adw_entry_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(entry), "Import a pliv:// address");
    GtkWidget* import = icon_label_button("document-open-symbolic", "Import", "accent");
    gtk_widget_set_valign(import, GTK_ALIGN_CENTER);
    adw_entry_row_add_suffix(ADW_ENTRY_ROW(entry), import);
    on_text_changed(entry, sender, [](std::string text) -> Message { return Message::ContactImportChanged{std::move(text)}; });
    on_entry_activated(entry, sender, Message::ContactImportPressed{});
    on_click(import, sender, Message::ContactImportPressed{});
    gtk_list_box_append(GTK_LIST_BOX(list), entry);
    gtk_popover_set_child(GTK_POPOVER(popover), list);
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(import_menu), popover);
    append(header, import_menu);
    append(bottom, header);

    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_widget_set_vexpand(scroller, TRUE);
    GtkWidget* contacts = pages::sidebar_list("Contacts");
    connect<void(GtkListBox*, GtkListBoxRow*)>(contacts, "row-activated", [sender](GtkListBox*, GtkListBoxRow* row) {
        sender.post(Message::ContactSelected{gtk_widget_get_name(GTK_WIDGET(row))});
    });
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), contacts);
    w.contacts_list = make<GtkListBox>(contacts);
    append(bottom, scroller);
    return bottom;
}

GtkWidget* bottom_bar(LumetraWidgets& w, const Sender& sender) {
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_add_css_class(bar, "toolbar");
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_visible(spinner, FALSE);
    w.spinner = make<GtkSpinner>(spinner);
    append(bar, spinner);
    GtkWidget* note = label("", "caption");
    gtk_widget_set_hexpand(note, TRUE);
    // A note may name a stranger's address of any length: it keeps to one
    // line of the window, its whole text in the tooltip (render).
    gtk_label_set_ellipsize(GTK_LABEL(note), PANGO_ELLIPSIZE_MIDDLE);
    w.note_label = make<GtkLabel>(note);
    append(bar, note);
    GtkWidget* cancel = gtk_button_new_with_label("Cancel");
    gtk_widget_set_visible(cancel, FALSE);
    on_click(cancel, sender, Message::FetchCancelled{});
    w.cancel_button = make<GtkButton>(cancel);
    append(bar, cancel);
    return bar;
}

// Keeps the two vertical splits at one position. A move of either one (a
// drag, a set from code, or the toolkit clamping it to its start child's
// minimum while it is allocated) is followed by the other from an idle
// callback, since a split set during allocation would be drawn without one.
// The callback reads both splits afresh and puts them at the position nearest
// to the one that moved that both can take; when their ranges do not meet,
// only the other split moves, as near as it can get. Writes of the link
// itself are not followed, and it writes only positions inside the ranges
// the toolkit last gave, so the pair settles within a frame or two whatever
// the minimums of their children: an echo or a clamp never schedules an
// endless chain of cross-sets.
class PositionLink : public std::enable_shared_from_this<PositionLink> {
  public:
    PositionLink(GtkPaned* a, GtkPaned* b) : a_(a), b_(b) {}

    // Links the splits. The handlers hold the link, and through it both
    // splits, for the life of the window.
    static std::shared_ptr<PositionLink> between(GtkPaned* a, GtkPaned* b) {
        auto link = std::make_shared<PositionLink>(a, b);
        for (GtkPaned* paned : {a, b}) {
            connect<void(GObject*, GParamSpec*)>(paned, "notify::position", [link](GObject* source, GParamSpec*) {
                link->moved(GTK_PANED(source));
            });
        }
        return link;
    }

    // No cross-set is waiting: both splits are where the link leaves them.
    bool settled() const { return idle_ == 0; }

  private:
    struct Range {
        int min = 0, max = std::numeric_limits<int>::max();
    };

    void moved(GtkPaned* paned) {
        if (writing_) return;
        leader_ = paned;
        if (idle_ != 0 || gtk_paned_get_position(a_) == gtk_paned_get_position(b_)) return;
        idle_ = idle_once([link = shared_from_this()] {
            link->idle_ = 0;
            link->bring_along();
        });
    }

    void bring_along() {
        GtkPaned* leader = leader_ == b_.get() ? b_.get() : a_.get();
        GtkPaned* other = leader == a_.get() ? b_.get() : a_.get();
        const int wanted = gtk_paned_get_position(leader);
        if (gtk_paned_get_position(other) == wanted) return;
        const Range l = range(leader), o = range(other);
        const int low = std::max(l.min, o.min), high = std::min(l.max, o.max);
        if (low <= high) {
            const int common = std::clamp(wanted, low, high);
            write(leader, common);
            write(other, common);
        } else {
            write(other, std::clamp(wanted, o.min, o.max));
        }
    }

    // The positions the toolkit allows the split, as of its last allocation.
    // A split that is not on screen (the mail page while another page is
    // shown) has none: it takes any position and clamps it when it is shown,
    // which the link then follows.
    static Range range(GtkPaned* paned) {
        if (!gtk_widget_get_mapped(GTK_WIDGET(paned))) return {};
        Range r;
        g_object_get(paned, "min-position", &r.min, "max-position", &r.max, nullptr);
        return r.min <= r.max ? r : Range{};
    }

    void write(GtkPaned* paned, int position) {
        if (gtk_paned_get_position(paned) == position) return;
        writing_ = true;
        gtk_paned_set_position(paned, position);
        writing_ = false;
    }

    Ref<GtkPaned> a_, b_;
    GtkPaned* leader_ = nullptr;
    guint idle_ = 0;
    bool writing_ = false;
};

// Readings of the layout (50 ms apart) that a sizing may wait for it to
// settle before it takes the list pane's height as it is.
constexpr int SETTLE_READINGS = 40;

// The sidebar's width follows the list pane's height: once when the window
// first has its size, and 200 ms after every change of the window's height.
// Each sizing reads the layout every 50 ms and takes the height once it has
// settled (PaneSizing), since the link moves the mail split from an idle
// callback and the toolkit lays the move out a frame later: a start starved
// of CPU reads the pane's first, small height for several ticks.
void start_layout_timers(LumetraWidgets& w, GtkPaned* outer, GtkPaned* sidebar_split, GtkPaned* mail_split,
                         std::shared_ptr<PositionLink> link) {
    Ref<GtkPaned> outer_ref(outer), sidebar(sidebar_split), mail(mail_split);
    Ref<GtkStack> list_stack = w.list_stack;
    Ref<GtkWindow> window = w.window;
    auto read = [window, list_stack, sidebar, mail, link] {
        return read_layout(window, list_stack, mail, sidebar, link->settled());
    };
    // Reads the layout every 50 ms and sizes the outer split once it has
    // settled.
    auto size_outer = [outer_ref, read] {
        every(50, [outer_ref, read, sizing = PaneSizing(SETTLE_READINGS)]() mutable {
            const std::optional<int> height = sizing.take(read());
            if (height) gtk_paned_set_position(outer_ref, *height);
            return !height;
        });
    };
    size_outer();
    every(250, [size_outer, window, sidebar, mail, last = 0]() mutable {
        // A closed window has no layout left to follow.
        if (!gtk_widget_get_mapped(window.widget())) return true;
        const int height = gtk_widget_get_height(window.widget());
        const int previous = std::exchange(last, height);
        if (previous != 0 && previous != height) {
            gtk_paned_set_position(sidebar, 1);
            gtk_paned_set_position(mail, 1);
            every(200, [size_outer] {
                size_outer();
                return false;
            });
        }
        return true;
    });
}

}  // namespace

}  // namespace view

LumetraWidgets LumetraWidgets::new_(GtkWindow* window, const runtime::Sender& sender) {
    using namespace view;
    LumetraWidgets w;
    w.window = Ref<GtkWindow>(window);
    compat::install_styles(gtk_widget_get_display(GTK_WIDGET(window)));

    GtkWidget* header = adw_header_bar_new();
    GtkWidget* title = adw_window_title_new("lumetra", "");
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title);
    w.window_title = make<AdwWindowTitle>(title);
    gtk_window_set_titlebar(window, header);

    // The main stack with its seven pages, in this order.
    GtkWidget* stack = gtk_stack_new();
    GtkPaned* mail_split = pages::mail(w, sender);
    gtk_stack_add_named(GTK_STACK(stack), GTK_WIDGET(mail_split), "mail");
    gtk_stack_add_named(GTK_STACK(stack), pages::compose(w, sender), "compose");
    gtk_stack_add_named(GTK_STACK(stack), pages::settings(w, sender), "settings");
    gtk_stack_add_named(GTK_STACK(stack), pages::onboard(sender), "onboard");
    gtk_stack_add_named(GTK_STACK(stack), pages::onboard_created(w, sender), "onboard-created");
    gtk_stack_add_named(GTK_STACK(stack), pages::onboard_restore(sender), "onboard-restore");
    gtk_stack_add_named(GTK_STACK(stack), pages::signup(w, sender), "signup");
    w.main_stack = make<GtkStack>(stack);
    GtkWidget* toolbar_view = compat::toolbar_view_new(stack, bottom_bar(w, sender));

    GtkWidget* sidebar_split = gtk_paned_new(GTK_ORIENTATION_VERTICAL);
    gtk_paned_set_position(GTK_PANED(sidebar_split), 1);
    gtk_paned_set_shrink_start_child(GTK_PANED(sidebar_split), FALSE);
    GtkWidget* top = sidebar_top(w, sender);
    gtk_paned_set_start_child(GTK_PANED(sidebar_split), top);
    // The linked splits meet where the sidebar's top ends, and the list pane
    // is never shorter: so the window's least height keeps room for the
    // detail pane below that line, and the splits can meet at every height.
    GtkSizeGroup* tops = gtk_size_group_new(GTK_SIZE_GROUP_VERTICAL);
    gtk_size_group_add_widget(tops, top);
    gtk_size_group_add_widget(tops, w.list_stack.widget());
    g_object_unref(tops);  // the widgets hold it
    gtk_paned_set_end_child(GTK_PANED(sidebar_split), sidebar_bottom(w, sender));

    GtkWidget* outer = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_paned_set_start_child(GTK_PANED(outer), sidebar_split);
    gtk_paned_set_end_child(GTK_PANED(outer), toolbar_view);
    gtk_paned_set_resize_start_child(GTK_PANED(outer), FALSE);
    // Neither side is ever cut: the window keeps the least width of the
    // sidebar and of the pages (the detail pane's action row among them).
    gtk_paned_set_shrink_start_child(GTK_PANED(outer), FALSE);
    gtk_paned_set_shrink_end_child(GTK_PANED(outer), FALSE);
    gtk_paned_set_position(GTK_PANED(outer), 1);
    gtk_window_set_child(window, outer);

    auto link = PositionLink::between(GTK_PANED(sidebar_split), mail_split);
    start_layout_timers(w, GTK_PANED(outer), GTK_PANED(sidebar_split), mail_split, std::move(link));
    return w;
}
