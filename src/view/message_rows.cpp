#include "message_rows.h"

#include <adwaita.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "gobj.h"
#include "helpers.h"
#include "text.h"
#include "texts.h"

namespace {

constexpr const char* MAYBE_DELIVERED_ROW = "may already have been delivered";

// What a bound row widget shows, to rebind it when its row changes.
struct RowParts {
    GtkWidget* icon;
    GtkWidget* title;
    GtkWidget* from;
    GtkWidget* time;
    std::optional<Row> shown;
    Folder shown_folder = Folder::Inbox;
};

// The list items are plain GObjects standing for a place in the list, not
// for a message: switching folders keeps them (and the row widgets bound to
// them) and only rebinds, where new items would make the list view build
// every row widget anew. Inserting or removing rows inserts or removes
// items, so the list keeps its scroll anchor while a fetch adds mail.
struct RowsData {
    Folder folder = Folder::Inbox;
    std::vector<Row> rows;
    std::vector<GObject*> items;  // owned; made on first use
    std::set<GtkListItem*> bound;

    ~RowsData() {
        for (GObject* item : items)
            if (item) g_object_unref(item);
    }
};

}  // namespace

G_BEGIN_DECLS
#define LUMETRA_TYPE_MESSAGE_ROWS (lumetra_message_rows_get_type())
G_DECLARE_FINAL_TYPE(LumetraMessageRows, lumetra_message_rows, LUMETRA, MESSAGE_ROWS, GObject)
G_END_DECLS

struct _LumetraMessageRows {
    GObject parent_instance;
    RowsData* data;
};

static GType rows_item_type(GListModel*) { return G_TYPE_OBJECT; }

static guint rows_n_items(GListModel* model) {
    return guint(LUMETRA_MESSAGE_ROWS(model)->data->rows.size());
}

static gpointer rows_item(GListModel* model, guint position) {
    RowsData* data = LUMETRA_MESSAGE_ROWS(model)->data;
    if (position >= data->rows.size()) return nullptr;
    GObject*& item = data->items[position];
    if (!item) item = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    return g_object_ref(item);
}

static void rows_model_init(GListModelInterface* iface) {
    iface->get_item_type = rows_item_type;
    iface->get_n_items = rows_n_items;
    iface->get_item = rows_item;
}

G_DEFINE_FINAL_TYPE_WITH_CODE(LumetraMessageRows, lumetra_message_rows, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, rows_model_init))

static void lumetra_message_rows_finalize(GObject* object) {
    delete LUMETRA_MESSAGE_ROWS(object)->data;
    G_OBJECT_CLASS(lumetra_message_rows_parent_class)->finalize(object);
}

static void lumetra_message_rows_class_init(LumetraMessageRowsClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = lumetra_message_rows_finalize;
}

static void lumetra_message_rows_init(LumetraMessageRows* self) { self->data = new RowsData; }

namespace view {

// Binds a row widget again when the row at its place changed.
void rebind_if_changed(GtkListItem* item, GListModel* model);

GListModel* message_rows_new() {
    return G_LIST_MODEL(g_object_new(LUMETRA_TYPE_MESSAGE_ROWS, nullptr));
}

bool message_rows_set(GListModel* model, Folder folder, const std::vector<Row>& rows) {
    RowsData* data = LUMETRA_MESSAGE_ROWS(model)->data;
    const std::vector<Row>& old = data->rows;
    if (folder == data->folder && rows == old) return false;
    const std::size_t limit = std::min(old.size(), rows.size());
    std::size_t head = 0;
    std::size_t tail = 0;
    if (folder != data->folder) {
        head = limit;  // keep the places, rebind what they show
    } else {
        while (head < limit && old[head].id == rows[head].id) ++head;
        while (tail < limit - head && old[old.size() - 1 - tail].id == rows[rows.size() - 1 - tail].id) ++tail;
    }
    const std::size_t removed = old.size() - head - tail;
    const std::size_t added = rows.size() - head - tail;
    auto first = data->items.begin() + std::ptrdiff_t(head);
    std::for_each(first, first + std::ptrdiff_t(removed), [](GObject* item) {
        if (item) g_object_unref(item);
    });
    data->items.erase(first, first + std::ptrdiff_t(removed));
    data->items.insert(data->items.begin() + std::ptrdiff_t(head), added, nullptr);
    data->folder = folder;
    // Splice in the changed stretch; a fetch tick copies one row, not all.
    auto kept = data->rows.erase(data->rows.begin() + std::ptrdiff_t(head),
                                 data->rows.begin() + std::ptrdiff_t(head + removed));
    data->rows.insert(kept, rows.begin() + std::ptrdiff_t(head), rows.begin() + std::ptrdiff_t(head + added));
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (i < head || i >= head + added)
            if (data->rows[i] != rows[i]) data->rows[i] = rows[i];
    if (removed || added) g_list_model_items_changed(model, guint(head), guint(removed), guint(added));
    // Rows whose place stayed but whose content changed are rebound here;
    // the list view rebinds only places that are new to it.
    const std::vector<GtkListItem*> bound(data->bound.begin(), data->bound.end());
    for (GtkListItem* item : bound) rebind_if_changed(item, model);
    return true;
}

Folder message_rows_folder(GListModel* model) { return LUMETRA_MESSAGE_ROWS(model)->data->folder; }

const Row* message_rows_at(GListModel* model, guint position) {
    RowsData* data = LUMETRA_MESSAGE_ROWS(model)->data;
    return position < data->rows.size() ? &data->rows[position] : nullptr;
}

std::optional<guint> message_rows_find(GListModel* model, std::string_view id) {
    const std::vector<Row>& rows = LUMETRA_MESSAGE_ROWS(model)->data->rows;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].id == id) return guint(i);
    return std::nullopt;
}

std::string message_row_name(Folder folder, std::string_view id) {
    return fmt::format("{}|{}", int(folder), id);
}

namespace {

constexpr std::size_t SUBJECT_MAX = 400;

// A row laid out as an action row (prefix icon, one-line title, two caption
// suffixes), built from plain boxes and labels: the list view makes a few
// hundred of them at a time, and an AdwActionRow costs ten times as much.
void setup_row(GtkListItem* item, const std::function<void(const std::string&)>* activated) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_size_request(row, -1, 34);
    gtk_widget_set_margin_top(row, 8);
    gtk_widget_set_margin_bottom(row, 8);
    gtk_widget_set_margin_start(row, 12);
    gtk_widget_set_margin_end(row, 12);
    auto* parts = new RowParts{gtk_image_new(), gtk_label_new(""), label("", "caption"), label("", "caption numeric"), {}, {}};
    gtk_label_set_xalign(GTK_LABEL(parts->title), 0);
    no_inserted_hyphens(GTK_LABEL(parts->title));
    gtk_label_set_ellipsize(GTK_LABEL(parts->title), PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(GTK_LABEL(parts->title), TRUE);
    gtk_widget_set_hexpand(parts->title, TRUE);
    // Marks stacked on a letter of a stranger's subject stay in the row.
    gtk_widget_set_overflow(parts->title, GTK_OVERFLOW_HIDDEN);
    gtk_widget_set_overflow(row, GTK_OVERFLOW_HIDDEN);
    // The time column is as wide in every row: a date takes less than 16
    // of the widest characters, and so does "unknown date".
    gtk_label_set_width_chars(GTK_LABEL(parts->time), 16);
    for (GtkWidget* part : {parts->icon, parts->title, parts->from, parts->time}) {
        gtk_widget_set_valign(part, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(row), part);
    }
    g_object_set_data_full(G_OBJECT(row), "lumetra-parts", parts, [](gpointer p) { delete static_cast<RowParts*>(p); });
    // One click opens the row, as in a list box; the list view itself
    // activates only on Enter and double clicks.
    GtkGesture* click = gtk_gesture_click_new();
    connect<void(GtkGestureClick*, int, double, double)>(
        click, "pressed", [activated, row](GtkGestureClick*, int presses, double, double) {
            if (presses == 1) (*activated)(gtk_widget_get_name(row));
        });
    gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(click));
    gtk_list_item_set_child(item, row);
}

// A label's paragraph takes its direction from its first strong character,
// and Pango counts a direction override as one even inside an isolate: a
// mark of the row's own direction goes first, so that no stranger's text
// turns the row's labels around (and their ellipses with them).
const char* row_mark(GtkWidget* label) {
    return gtk_widget_get_direction(label) == GTK_TEXT_DIR_RTL ? "\u200F" : "\u200E";
}
std::string in_row_direction(GtkWidget* label, const std::string& isolated_text) {
    return row_mark(label) + isolated_text;
}

void bind_row(GtkListItem* item, GListModel* model) {
    GtkWidget* row = gtk_list_item_get_child(item);
    const guint position = gtk_list_item_get_position(item);
    const Row* data = message_rows_at(model, position);
    if (!data || !row) return;
    RowsData* rows = LUMETRA_MESSAGE_ROWS(model)->data;
    rows->bound.insert(item);
    auto* parts = static_cast<RowParts*>(g_object_get_data(G_OBJECT(row), "lumetra-parts"));
    parts->shown = *data;
    parts->shown_folder = rows->folder;
    gtk_widget_set_name(row, message_row_name(rows->folder, data->id).c_str());
    // A draft whose earlier send may have reached its recipient says so in
    // its row, not only on the note line that the next note replaces.
    const char* icon = data->maybe_delivered ? "dialog-warning-symbolic"
                       : data->unread        ? "mail-unread-symbolic"
                                             : "mail-read-symbolic";
    gtk_image_set_from_icon_name(GTK_IMAGE(parts->icon), icon);
    // Setting a tooltip, even the same or none, costs a rebind much of its
    // time: only a change is set.
    const char* tip = data->maybe_delivered ? MAYBE_DELIVERED_ROW : nullptr;
    if (g_strcmp0(gtk_widget_get_tooltip_text(parts->icon), tip) != 0) gtk_widget_set_tooltip_text(parts->icon, tip);
    // One line shows a few hundred characters at most; laying out more
    // only costs time.
    const std::string_view written = data->subject.empty() ? "(no subject)" : std::string_view(data->subject);
    const std::string subject = shorten(shown(written), SUBJECT_MAX);
    // The subject shows as the detail title does (free_text_line), the
    // sender (a draft's recipient) as an address (cut_sender); both are
    // isolated, so that neither can reorder the row's own parts, such as its
    // ellipsis. The subject ends the line: a flag at its end stays whole.
    const char* mark = row_mark(parts->title);
    const std::string escaped =
        escape(in_row_direction(parts->title, isolated_at_line_end(free_text_line(written, SUBJECT_MAX), mark)));
    gtk_label_set_markup(GTK_LABEL(parts->title),
                         data->unread ? fmt::format("<b>{}</b>", escaped).c_str() : escaped.c_str());
    const std::string name = data->maybe_delivered ? fmt::format("{} ({})", subject, MAYBE_DELIVERED_ROW) : subject;
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
    // The list view's own item widget is what the accessibility tree lists.
    if (GtkWidget* holder = gtk_widget_get_parent(row))
        gtk_accessible_update_property(GTK_ACCESSIBLE(holder), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
    if (data->unread) gtk_widget_remove_css_class(row, "dim-label");
    else gtk_widget_add_css_class(row, "dim-label");
    gtk_label_set_text(GTK_LABEL(parts->from), in_row_direction(parts->from, cut_sender(data->from)).c_str());
    gtk_label_set_text(GTK_LABEL(parts->time), sealed_minute(data->at).value_or(UNKNOWN_DATE).c_str());
}

void unbind_row(GtkListItem* item, GListModel* model) {
    LUMETRA_MESSAGE_ROWS(model)->data->bound.erase(item);
}

}  // namespace

void rebind_if_changed(GtkListItem* item, GListModel* model) {
    GtkWidget* row = gtk_list_item_get_child(item);
    const Row* data = message_rows_at(model, gtk_list_item_get_position(item));
    if (!row || !data) return;
    auto* parts = static_cast<RowParts*>(g_object_get_data(G_OBJECT(row), "lumetra-parts"));
    if (parts->shown != *data || parts->shown_folder != LUMETRA_MESSAGE_ROWS(model)->data->folder) bind_row(item, model);
}

GtkWidget* message_list_new(GListModel* model, std::function<void(const std::string& name)> activated) {
    auto* on_activate = new std::function<void(const std::string&)>(std::move(activated));
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    connect<void(GtkSignalListItemFactory*, GtkListItem*)>(
        factory, "setup", [on_activate](GtkSignalListItemFactory*, GtkListItem* item) { setup_row(item, on_activate); });
    connect<void(GtkSignalListItemFactory*, GtkListItem*)>(
        factory, "bind", [model](GtkSignalListItemFactory*, GtkListItem* item) { bind_row(item, model); });
    connect<void(GtkSignalListItemFactory*, GtkListItem*)>(
        factory, "unbind", [model](GtkSignalListItemFactory*, GtkListItem* item) { unbind_row(item, model); });

    GtkSingleSelection* selection = gtk_single_selection_new(G_LIST_MODEL(g_object_ref(model)));
    gtk_single_selection_set_autoselect(selection, FALSE);
    gtk_single_selection_set_can_unselect(selection, TRUE);
    gtk_single_selection_set_selected(selection, GTK_INVALID_LIST_POSITION);
    GtkWidget* list = gtk_list_view_new(GTK_SELECTION_MODEL(selection), factory);
    // The activation callback lives as long as the list view.
    g_object_set_data_full(G_OBJECT(list), "lumetra-activated", on_activate,
                           [](gpointer p) { delete static_cast<std::function<void(const std::string&)>*>(p); });
    connect<void(GtkListView*, guint)>(list, "activate", [on_activate, model](GtkListView*, guint position) {
        if (const Row* row = message_rows_at(model, position))
            (*on_activate)(message_row_name(LUMETRA_MESSAGE_ROWS(model)->data->folder, row->id));
    });
    return list;
}

void message_list_select(GtkListView* list, std::optional<guint> position) {
    auto* selection = GTK_SINGLE_SELECTION(gtk_list_view_get_model(list));
    const guint wanted = position.value_or(GTK_INVALID_LIST_POSITION);
    if (gtk_single_selection_get_selected(selection) != wanted) gtk_single_selection_set_selected(selection, wanted);
}

}  // namespace view
