// Small helpers over the GObject C API: an owning reference, signal handlers
// from C++ lambdas, main-loop timers and emptying a list box.
#pragma once

#include <gtk/gtk.h>

#include <type_traits>
#include <utility>

namespace view {

// One strong reference to a GObject. Taking a pointer sinks a floating
// reference (a freshly made widget) or adds one (anything already owned), so
// every Ref owns exactly one reference whatever it was given.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : ptr_(object) {
        if (ptr_) g_object_ref_sink(ptr_);
    }
    Ref(const Ref& other) : ptr_(other.ptr_) {
        if (ptr_) g_object_ref(ptr_);
    }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() {
        if (ptr_) g_object_unref(ptr_);
    }

    // Adopts a reference that the caller already owns (a "transfer full"
    // result such as gdk_memory_texture_new).
    static Ref adopt(T* object) {
        Ref r;
        r.ptr_ = object;
        return r;
    }

    T* get() const { return ptr_; }
    GtkWidget* widget() const { return GTK_WIDGET(ptr_); }
    operator T*() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

// make<GtkLabel>(gtk_label_new("x")): a Ref of the widget type from a
// constructor that returns GtkWidget*.
template <class T>
Ref<T> make(GtkWidget* widget) {
    return Ref<T>(reinterpret_cast<T*>(widget));
}

namespace detail {
template <class Sig>
struct Slot;
template <class R, class... A>
struct Slot<R(A...)> {
    template <class F>
    static R call(A... args, gpointer data) {
        return (*static_cast<F*>(data))(args...);
    }
    template <class F>
    static void destroy(gpointer data, GClosure*) {
        delete static_cast<F*>(data);
    }
};
}  // namespace detail

// Attaches a lambda to a signal. Sig is the signal's C signature without the
// trailing user data, e.g. void(GtkButton*). The lambda (and whatever it
// captures, such as a sender clone) lives until the handler is disconnected,
// which the toolkit does when the instance is finalised.
template <class Sig, class F>
gulong connect(gpointer instance, const char* signal, F f) {
    using Fn = std::decay_t<F>;
    auto* heap = new Fn(std::move(f));
    return g_signal_connect_data(instance, signal, G_CALLBACK((&detail::Slot<Sig>::template call<Fn>)), heap,
                                 &detail::Slot<Sig>::template destroy<Fn>, GConnectFlags(0));
}

namespace detail {
template <class F>
gboolean timer_tick(gpointer data) {
    return (*static_cast<F*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
template <class F>
void timer_free(gpointer data) {
    delete static_cast<F*>(data);
}
}  // namespace detail

// A main-loop timer of the default priority: calls f every interval_ms
// until f returns false.
template <class F>
guint every(guint interval_ms, F f) {
    using Fn = std::decay_t<F>;
    return g_timeout_add_full(G_PRIORITY_DEFAULT, interval_ms, &detail::timer_tick<Fn>, new Fn(std::move(f)),
                              &detail::timer_free<Fn>);
}

// Runs f once from the main loop when it is idle.
template <class F>
guint idle_once(F f) {
    auto wrapped = [f = std::move(f)]() mutable {
        f();
        return false;
    };
    using Fn = decltype(wrapped);
    return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &detail::timer_tick<Fn>, new Fn(std::move(wrapped)),
                           &detail::timer_free<Fn>);
}

}  // namespace view
