// The toolkit application around the root component: start-up, the window,
// rendering through the component's Display, and shutdown.
#include <cstdio>
#include <cstdlib>

#include "helpers.h"
#include "widgets.h"

namespace view {

namespace {

constexpr const char* APPLICATION_ID = "org.lumetra.Lumetra";

// The window as the component's display. Once the window is closing nothing
// is rendered any more: its widgets are being torn down.
class WindowDisplay final : public runtime::Display {
  public:
    void render(Lumetra& model, const runtime::Sender& sender) override {
        if (closing || !widgets) return;
        view::render(model, *widgets, sender);
    }

    void copy_to_clipboard(const std::string& text) override {
        copy_text(text.c_str());
    }

    std::optional<LumetraWidgets> widgets;
    bool closing = false;
};

struct App {
    std::filesystem::path dir;
    runtime::Component component;
    WindowDisplay display;
    GtkWindow* window = nullptr;
};

void start_up(GtkApplication* application, App* app) {
    app->window = new_window();
    gtk_window_set_application(app->window, application);
    g_signal_connect_swapped(app->window, "close-request", G_CALLBACK(+[](App* a) -> gboolean {
                                 a->display.closing = true;
                                 return FALSE;
                             }),
                             app);
    auto started = Lumetra::init(app->dir);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        std::exit(1);
    }
    app->display.widgets.emplace(LumetraWidgets::new_(app->window, app->component.sender()));
    // Starts the first operations and renders once, so the first page shows
    // before any input.
    app->component.start(std::move(started->model), app->display, std::move(started->ops));
}

}  // namespace

void run(const std::filesystem::path& dir, int argc, char** argv) {
    gtk_init();
    adw_init();
    AdwApplication* application = adw_application_new(APPLICATION_ID, G_APPLICATION_DEFAULT_FLAGS);
    App app;
    app.dir = dir;
    g_signal_connect(application, "startup", G_CALLBACK(+[](GtkApplication* a, App* state) { start_up(a, state); }),
                     &app);
    g_signal_connect(application, "activate", G_CALLBACK(+[](GtkApplication*, App* state) {
                         if (state->window) gtk_window_present(state->window);
                     }),
                     &app);
    g_application_run(G_APPLICATION(application), argc, argv);
    app.display.closing = true;
    // The sender goes dead before the widgets go: a handler that fires while
    // the tree is torn down posts into nothing.
    app.component.shutdown();
    app.display.widgets.reset();
    g_object_unref(application);
}

}  // namespace view
