#include "quillhost/service/tray/StatusNotifier.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/Environment.h"
#include "platform/FileSystem.h"

namespace velm {

namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// How long the bus may take to answer whether a watcher is there.
constexpr int kBusTimeoutMs = 2000;

// A session bus is there to be asked (GIO would otherwise try to start one).
bool SessionBusNamed() {
    const auto address = GetEnvironmentValue("DBUS_SESSION_BUS_ADDRESS");
    if (address && !address->empty()) {
        return true;
    }
    const auto runtime = GetEnvironmentValue("XDG_RUNTIME_DIR");
    return runtime && !runtime->empty() && FileExists(*runtime + "/bus");
}

}  // namespace

bool StatusNotifierWatcherPresent() {
    if (!SessionBusNamed()) {
        return false;
    }
    // A connection of its own, closed again: the process's shared session connection is left to
    // the indicator library, which must not find it half torn down.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    return present;
}

struct TStatusNotifierIcon::TState {
    // The process's shared session connection, made before the indicator asks for it.
    GDBusConnection* bus = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(int)> chosen;
    // What each menu item's signal carries: the state and the item's id.
    struct TItem {
        TState* state;
        int id;
    };
    std::vector<std::unique_ptr<TItem>> items;
};

TStatusNotifierIcon::TStatusNotifierIcon(const std::string& iconFolder, const std::string& iconName,
                                         const std::string& title,
                                         const std::vector<TTrayMenuItem>& items,
                                         std::function<void(int)> chosen)
    : state_(std::make_unique<TState>()) {
    state_->chosen = std::move(chosen);
    // The indicator library asks for the connection in the background and may meet it still
    // missing: made here first, it is there when asked for.
    state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    state_->indicator =
        app_indicator_new_with_path("velm-quillhost", iconName.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconFolder.c_str());
    app_indicator_set_title(state_->indicator, title.c_str());
    state_->menu = gtk_menu_new();
    g_object_ref_sink(state_->menu);
    for (const TTrayMenuItem& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.Caption.c_str());
        state_->items.push_back(
            std::make_unique<TState::TItem>(TState::TItem{state_.get(), item.Id}));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                             auto* chosenItem = static_cast<TState::TItem*>(data);
                             chosenItem->state->chosen(chosenItem->id);
                         }),
                         state_->items.back().get());
        gtk_menu_shell_append(GTK_MENU_SHELL(state_->menu), entry);
    }
    gtk_widget_show_all(state_->menu);
    app_indicator_set_menu(state_->indicator, GTK_MENU(state_->menu));
    app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

TStatusNotifierIcon::~TStatusNotifierIcon() {
    app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(state_->indicator);
    gtk_widget_destroy(state_->menu);
    g_object_unref(state_->menu);
    if (state_->bus != nullptr) {
        g_object_unref(state_->bus);
    }
}

}  // namespace velm
