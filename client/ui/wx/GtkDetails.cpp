// What the toolkit does not reach on GTK: the scroll bars of a multi-line text.
#include <gtk/gtk.h>
#include <wx/textctrl.h>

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

}  // namespace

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
