/*
 * Builds widgets from the program's style words, keeps label text free of hyphens Pango would
 * insert, moves text out of buffers and into markup, and paints QR codes. label splits its style
 * text on Unicode white space and hands each word to add_style_word, which maps it to CSS classes.
 * Every label it makes passes through no_inserted_hyphens, so tooltip_as_written gets hyphen-free
 * tooltips just by building them with label. set_qr encodes at level M, tries to raise the level
 * within the same version, then paints the modules into an RGBA buffer that becomes a texture.
 */
#include "helpers.h"

#include <qrencode.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "gobj.h"
#include "texts.h"

namespace view {

namespace {

// Unicode White_Space, as the style texts are split.
bool is_white_space(gunichar c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The remaining White_Space characters are the contiguous block U+2000 to U+200A.
            return c >= 0x2000 && c <= 0x200A;
    }
}

void add_style_word(GtkWidget* widget, const std::string& word) {
    // Each program word maps to one or more CSS classes; "caption" adds two, and an unknown word
    // is added as a class unchanged.
    auto add = [widget](const char* cls) { gtk_widget_add_css_class(widget, cls); };
    if (word == "dim") add("dim-label");
    else if (word == "mono") add("monospace");
    else if (word == "title") add("title-1");
    else if (word == "subtitle") add("title-4");
    else if (word == "caption") { add("caption"); add("dim-label"); }
    else if (word == "heading") add("heading");
    else if (word == "numeric") add("numeric");
    else add(word.c_str());
}

}  // namespace

GtkWidget* label(std::string_view text, std::string_view style) {
    GtkWidget* widget = gtk_label_new(std::string(text).c_str());
    std::string word;
    const char* p = style.data();
    const char* end = style.data() + style.size();
    // Walks the style text one UTF-8 character at a time, so a multibyte space such as U+3000
    // splits words the same way an ASCII space does.
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        if (!next) next = end;
        // Bytes that are not valid UTF-8 yield -1 or -2 and are kept as part of the current word
        // rather than splitting it.
        gunichar c = g_utf8_get_char_validated(p, next - p);
        if (c != gunichar(-1) && c != gunichar(-2) && is_white_space(c)) {
            // Consecutive spaces flush nothing, because the word is already empty; "caption
            // numeric" still gives classes caption, dim-label and numeric.
            if (!word.empty()) add_style_word(widget, std::exchange(word, {}));
        } else {
            word.append(p, next);
        }
        p = next;
    }
    // The last word has no space after it to flush it.
    if (!word.empty()) add_style_word(widget, word);
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    // A stranger's text may stack hundreds of marks on one letter: what a
    // label draws stays inside it.
    gtk_widget_set_overflow(widget, GTK_OVERFLOW_HIDDEN);
    no_inserted_hyphens(GTK_LABEL(widget));
    return widget;
}

void no_inserted_hyphens(GtkLabel* label) {
    PangoAttrList* given = gtk_label_get_attributes(label);
    // Copying keeps any attributes the label already has; pango_attr_list_change then replaces an
    // existing insert-hyphens setting instead of stacking a second one.
    PangoAttrList* attrs = given ? pango_attr_list_copy(given) : pango_attr_list_new();
    pango_attr_list_change(attrs, pango_attr_insert_hyphens_new(FALSE));  // the whole text
    // The label takes its own reference to the list, so ours is dropped right after.
    gtk_label_set_attributes(label, attrs);
    pango_attr_list_unref(attrs);
}

void tooltip_as_written(GtkWidget* widget) {
    static constexpr const char* KEY = "lumetra-tooltip-as-written";
    // The data key marks the widget so a repeated call does not connect a second query-tooltip
    // handler.
    if (g_object_get_data(G_OBJECT(widget), KEY)) return;
    g_object_set_data(G_OBJECT(widget), KEY, GINT_TO_POINTER(1));
    connect<gboolean(GtkWidget*, int, int, gboolean, GtkTooltip*)>(
        widget, "query-tooltip", [](GtkWidget* w, int, int, gboolean, GtkTooltip* tooltip) -> gboolean {
            const char* text = gtk_widget_get_tooltip_text(w);
            // Returning FALSE shows no tooltip at all when the text is missing or empty.
            if (!text || !*text) return FALSE;
            // Built through label(), so the tooltip inherits overflow clipping and the hyphen-free
            // attributes; wrapping at word or character keeps long unbroken text within 60
            // characters' width.
            GtkWidget* shown = label(text, "");
            gtk_label_set_wrap(GTK_LABEL(shown), TRUE);
            gtk_label_set_wrap_mode(GTK_LABEL(shown), PANGO_WRAP_WORD_CHAR);
            gtk_label_set_max_width_chars(GTK_LABEL(shown), 60);
            gtk_tooltip_set_custom(tooltip, shown);
            return TRUE;
        });
}

void no_inserted_hyphens_within(GtkWidget* root) {
    // Depth-first over the whole subtree: the root itself, then each child in sibling order.
    if (GTK_IS_LABEL(root)) no_inserted_hyphens(GTK_LABEL(root));
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
        no_inserted_hyphens_within(child);
}

GtkWidget* icon_label_button(const char* icon, const char* label_text, std::string_view style) {
    // The empty label is replaced by the button-content child below; only that child shows text.
    GtkWidget* button = gtk_button_new_with_label("");
    if (style == "accent") gtk_widget_add_css_class(button, "suggested-action");
    else if (style == "danger") gtk_widget_add_css_class(button, "destructive-action");
    else if (style == "quiet") gtk_widget_add_css_class(button, "flat");
    else if (style == "pill") {
        // "pill" is the one style that adds two classes.
        gtk_widget_add_css_class(button, "pill");
        gtk_widget_add_css_class(button, "suggested-action");
    }
    GtkWidget* content = adw_button_content_new();
    g_object_set(content, "icon-name", icon, "label", label_text, nullptr);
    gtk_button_set_child(GTK_BUTTON(button), content);
    return button;
}

std::pair<GtkWidget*, GtkWidget*> nav_row(const char* icon, const char* label_text) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_top(box, 6);
    gtk_widget_set_margin_bottom(box, 6);
    gtk_widget_set_margin_start(box, 6);
    gtk_widget_set_margin_end(box, 6);
    gtk_box_append(GTK_BOX(box), gtk_image_new_from_icon_name(icon));
    GtkWidget* name = gtk_label_new(label_text);
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    gtk_widget_set_hexpand(name, TRUE);
    gtk_box_append(GTK_BOX(box), name);
    // The count label starts hidden; the caller receives it to fill in and show.
    GtkWidget* count = label("", "caption numeric");
    gtk_widget_set_visible(count, FALSE);
    gtk_box_append(GTK_BOX(box), count);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    // The row holds an image and two labels, so it is given its label text as one accessible name.
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, label_text, -1);
    return {row, count};
}

std::string buffer_text(GtkTextBuffer* buffer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // The returned copy is owned here and released with g_free when the unique_ptr goes out of
    // scope.
    std::unique_ptr<char, decltype(&g_free)> text(gtk_text_buffer_get_text(buffer, &start, &end, FALSE), g_free);
    return text ? std::string(text.get()) : std::string();
}

std::string escape(std::string_view raw) {
    // Escaping passes a NUL or a broken sequence through, and the markup
    // would then be cut or refused whole.
    const std::string text = shown(raw);
    std::unique_ptr<char, decltype(&g_free)> escaped(g_markup_escape_text(text.data(), gssize(text.size())),
                                                     g_free);
    // The std::string copy is made before the unique_ptr frees the escaped buffer.
    return escaped.get();
}

namespace {

// The one mode for the whole text that needs the fewest bits.
QRencodeMode compact_mode(std::string_view text) {
    static constexpr std::string_view alphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return QR_MODE_NUM;
    if (std::all_of(text.begin(), text.end(), [](char c) { return alphanumeric.find(c) != std::string_view::npos; }))
        return QR_MODE_AN;
    return QR_MODE_8;
}

// The code of the text at the level, in the given version or the smallest
// larger one that holds it (0: the smallest of all); null when none does.
QRcode* encode(std::string_view text, int version, QRecLevel level) {
    QRinput* input = QRinput_new2(version, level);
    if (!input) return nullptr;
    QRcode* code = nullptr;
    // Empty text appends nothing and encodes an empty input; QRinput_append returns 0 on success,
    // and on failure code stays null.
    if (text.empty() ||
        QRinput_append(input, compact_mode(text), int(text.size()),
                       reinterpret_cast<const unsigned char*>(text.data())) == 0)
        code = QRcode_encodeInput(input);
    QRinput_free(input);
    return code;
}

}  // namespace

void set_qr(GtkImage* image, std::string_view text) {
    // Version 0 lets the encoder choose the smallest version that holds the text at level M.
    QRcode* code = encode(text, 0, QR_ECLEVEL_M);
    if (!code) return;
    // H is tried before Q, so the highest level that still fits the same version replaces M; if
    // neither fits, the M code stays.
    for (QRecLevel level : {QR_ECLEVEL_H, QR_ECLEVEL_Q}) {
        QRcode* higher = encode(text, code->version, level);
        if (higher && higher->version == code->version) {
            QRcode_free(code);
            code = higher;
            break;
        }
        if (higher) QRcode_free(higher);
    }
    const int s = code->width;
    const int n = s + 8;
    // Width plus an 8-module quiet zone, scaled toward about 210 pixels: width 25 gives n 33,
    // scale 6, side 198; width 57 gives n 65, scale 3, side 195; width 177 gives n 185, 210/185 is
    // 1, clamped to 3, side 555.
    const int scale = std::clamp(210 / n, 3, 6);
    const int side = scale * n;
    const std::size_t stride = std::size_t(side) * 4;
    auto* pixels = static_cast<std::uint8_t*>(g_malloc(stride * std::size_t(side)));
    // Filling every byte with 255 makes the whole image opaque white, alpha included.
    std::fill_n(pixels, stride * std::size_t(side), std::uint8_t(255));
    for (int y = 0; y < s; ++y) {
        for (int x = 0; x < s; ++x) {
            // Bit 0 of each module byte marks a dark module; the +4 offsets leave the quiet zone
            // white.
            if (!(code->data[y * s + x] & 1)) continue;
            for (int py = (y + 4) * scale; py < (y + 5) * scale; ++py) {
                std::uint8_t* p = pixels + std::size_t(py) * stride + std::size_t((x + 4) * scale) * 4;
                // Only the colour channels are zeroed, so alpha stays 255.
                for (int px = 0; px < scale; ++px, p += 4) p[0] = p[1] = p[2] = 0;
            }
        }
    }
    QRcode_free(code);
    // The bytes object takes over the pixel buffer, and the texture holds its own reference, so
    // ours is released.
    GBytes* bytes = g_bytes_new_take(pixels, stride * std::size_t(side));
    GdkTexture* texture = gdk_memory_texture_new(side, side, GDK_MEMORY_R8G8B8A8, bytes, stride);
    g_bytes_unref(bytes);
    const int w = gdk_texture_get_width(texture);
    gtk_widget_set_size_request(GTK_WIDGET(image), w, w);
    // Size request and pixel size both follow the texture's width, so the code is drawn at its
    // exact pixel size, one square cell per module.
    gtk_image_set_pixel_size(image, w);
    gtk_image_set_from_paintable(image, GDK_PAINTABLE(texture));
    g_object_unref(texture);
}

void copy_text(const char* text) {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_clipboard_set_text(gdk_display_get_clipboard(display), text);
}

void name_icon_button(GtkWidget* button, const char* tooltip) {
    gtk_widget_set_tooltip_text(button, tooltip);
    // The tooltip text doubles as the accessible label, so sighted and screen-reader users get the
    // same name.
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, tooltip, -1);
}

}  // namespace view
