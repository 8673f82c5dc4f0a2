// What the toolkit does not reach on GTK: the scroll bars of a multi-line text, and the functions
// a window offers in its title bar.
#include <gtk/gtk.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "client/ui/wx/WxApp.h"

namespace velm {

namespace {

// A multi-line text is a text view inside a scrolled window; the handle is the scrolled window.
GtkScrolledWindow* ScrolledWindowOf(const wxTextCtrl& text) {
    GtkWidget* widget = text.GetHandle();
    if (widget == nullptr || !GTK_IS_SCROLLED_WINDOW(widget)) {
        return nullptr;
    }
    return GTK_SCROLLED_WINDOW(widget);
}

constexpr char kFunctionsKey[] = "velm-wm-functions";

void ApplyFunctions(GtkWidget* widget, gpointer) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window != nullptr) {
        gdk_window_set_functions(window, static_cast<GdkWMFunction>(GPOINTER_TO_INT(
                                             g_object_get_data(G_OBJECT(widget), kFunctionsKey))));
    }
}

}  // namespace

void LimitTitleBarFunctions(wxTopLevelWindow& window) {
    int functions = GDK_FUNC_MOVE;
    if (window.HasFlag(wxCLOSE_BOX)) {
        functions |= GDK_FUNC_CLOSE;
    }
    if (window.HasFlag(wxMINIMIZE_BOX)) {
        functions |= GDK_FUNC_MINIMIZE;
    }
    if (window.HasFlag(wxMAXIMIZE_BOX)) {
        functions |= GDK_FUNC_MAXIMIZE;
    }
    if (window.HasFlag(wxRESIZE_BORDER)) {
        functions |= GDK_FUNC_RESIZE;
    }
    GtkWidget* widget = window.GetHandle();
    g_object_set_data(G_OBJECT(widget), kFunctionsKey, GINT_TO_POINTER(functions));
    // Set when the window gets its X window, after the toolkit's own settings and before the
    // window manager first sees it (a change while shown would make it place the window anew).
    g_signal_connect_after(widget, "realize", G_CALLBACK(ApplyFunctions), nullptr);
    if (gtk_widget_get_realized(widget)) {
        ApplyFunctions(widget, nullptr);
    }
}

void KeepVerticalScrollBar(wxTextCtrl& text) {
    if (GtkScrolledWindow* scrolled = ScrolledWindowOf(text)) {
        gtk_scrolled_window_set_overlay_scrolling(scrolled, FALSE);
        gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
    }
}

bool VerticalScrollBarShown(const wxTextCtrl& text) {
    GtkScrolledWindow* scrolled = ScrolledWindowOf(text);
    if (scrolled == nullptr || gtk_scrolled_window_get_overlay_scrolling(scrolled)) {
        return false;
    }
    GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(scrolled);
    return bar != nullptr && gtk_widget_get_mapped(bar) && gtk_widget_get_allocated_width(bar) > 1;
}

}  // namespace velm
