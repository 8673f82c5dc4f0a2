// The tray icon through the StatusNotifierItem protocol: a session bus of the test's own
// (dbus-daemon) with a minimal StatusNotifierWatcher, and the tray program on a private X display.
// The test reads the icon's name, title, picture folder and menu over the bus, as a desktop panel
// does, and picks "Выход" through the menu's bus interface.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "quillhost/service/tray/TrayForm.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbDisplay.h"

namespace velm {
namespace {

using namespace std::chrono_literals;

// A session bus daemon for the test binary; its address is exported before anything connects.
class TBusEnvironment : public ::testing::Environment {
  public:
    // Every failure leaves a skipReason instead of failing the run, and the test checks it first.
    // The runtime directory is private to this binary. The daemon writes its bus address as the
    // first line of its standard output, which a pipe carries back to this process.
    void SetUp() override {
        display_ = std::make_unique<test::XvfbDisplay>();
        if (!display_->Ready()) {
            skipReason = display_->Why();
            return;
        }
        SetEnvironmentValue("GDK_BACKEND", "x11");
        SetEnvironmentValue("NO_AT_BRIDGE", "1");
        runtime_ = std::make_unique<test::TempDir>();
        SetEnvironmentValue("XDG_RUNTIME_DIR", runtime_->Path());
        int fds[2];
        if (::pipe(fds) != 0) {
            skipReason = "no pipe";
            return;
        }
        pid_ = ::fork();
        // In the child. PR_SET_PDEATHSIG sends the daemon SIGTERM if this process dies without
        // TearDown. If exec fails, _exit closes the pipe and the parent reads an empty address.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::dup2(fds[1], STDOUT_FILENO);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--print-address", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string address;
        pollfd wait{fds[0], POLLIN, 0};
        char c = 0;
        // Reads one character at a time until the newline. Each read waits up to 10 s, and a
        // timeout, end-of-file or error ends the loop early.
        while (::poll(&wait, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            address += c;
        }
        ::close(fds[0]);
        if (address.empty()) {
            skipReason = "dbus-daemon did not start (package dbus-daemon)";
            return;
        }
        SetEnvironmentValue("DBUS_SESSION_BUS_ADDRESS", address);
    }
    // Stops the bus daemon and waits for it before the display goes away.
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        display_.reset();
    }
    // Empty when both the display and the bus daemon started.
    static inline std::string skipReason;

  private:
    std::unique_ptr<test::XvfbDisplay> display_;
    std::unique_ptr<test::TempDir> runtime_;
    pid_t pid_ = -1;
};

const auto* const kBus = ::testing::AddGlobalTestEnvironment(new TBusEnvironment());

// The interface served by TWatcher. OnCall handles both methods and OnGet handles the three
// properties.
constexpr char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/>"
    "</method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/>"
    "</method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// The least a watcher does: owns its name, takes registrations and says a host is there.
class TWatcher {
  public:
    // Opens its own connection to the test's bus, serves the watcher object, then asks for the
    // well-known watcher name. If any step fails, why_ gets the error and the constructor stops
    // there.
    TWatcher() {
        GError* error = nullptr;
        const auto address = GetEnvironmentValue("DBUS_SESSION_BUS_ADDRESS").value_or("");
        // A message-bus connection: it authenticates and registers with the daemon, which gives it
        // a unique name and lets it own well-known names.
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus_ == nullptr) {
            why_ = error->message;
            g_clear_error(&error);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &TWatcher::OnCall, &TWatcher::OnGet, nullptr, {}};
        // `this` is the user data of both callbacks, so the watcher must outlive any call
        // dispatched on this connection.
        g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // With flags 0, the name is requested without queueing options; only a failed call sets
        // why_.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) {
            why_ = error->message;
            g_clear_error(&error);
            return;
        }
        g_variant_unref(reply);
    }
    ~TWatcher() {
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    const std::string& Why() const { return why_; }
    // The bus name and object path of the item that registered; empty until one has.
    std::pair<std::string, std::string> Item() const {
        std::lock_guard lock(mutex_);
        return item_;
    }

  private:
    // Every method gets an empty reply, RegisterStatusNotifierHost included; only an item
    // registration is recorded.
    static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<TWatcher*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            // "&s" borrows the string from parameters, so it is copied into item_ before the call
            // returns.
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(self->mutex_);
            // An item names its object path, or its bus name with the default path.
            self->item_ =
                service[0] == '/'
                    ? std::make_pair(std::string(sender), std::string(service))
                    : std::make_pair(std::string(service), std::string("/StatusNotifierItem"));
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Always reports a registered host, so the item behaves as if a panel were present.
    // RegisteredStatusNotifierItems lists the item as name and path joined, and is empty until a
    // registration arrives.
    static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError**, gpointer data) {
        auto* self = static_cast<TWatcher*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
        }
        if (g_strcmp0(property, "ProtocolVersion") == 0) {
            return g_variant_new_int32(0);
        }
        std::lock_guard lock(self->mutex_);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        if (!self->item_.first.empty()) {
            g_variant_builder_add(&items, "s", (self->item_.first + self->item_.second).c_str());
        }
        return g_variant_builder_end(&items);
    }

    GDBusConnection* bus_ = nullptr;
    std::string why_;
    mutable std::mutex mutex_;
    std::pair<std::string, std::string> item_;
};

// A panel's view of the item, on a connection of its own (sync calls, from a thread other than
// the one that serves the item).
class TPanel {
  public:
    // Errors are dropped. If the connection fails, bus_ stays null, Call returns null, and every
    // query comes back empty.
    TPanel(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {
        const auto address = GetEnvironmentValue("DBUS_SESSION_BUS_ADDRESS").value_or("");
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~TPanel() {
        if (bus_ != nullptr) {
            g_object_unref(bus_);
        }
    }
    // A property of the item as text (strings and object paths); empty when it cannot be read.
    std::string Property(const char* name) {
        GVariant* reply = Call(path_, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (reply == nullptr) {
            return {};
        }
        GVariant* value = nullptr;
        // Unpacks the reply tuple into the contained variant, which needs its own unref.
        g_variant_get(reply, "(v)", &value);
        std::string text;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
            text = g_variant_get_string(value, nullptr);
        }
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }
    // The top-level items of the menu: id and label.
    std::vector<std::pair<int, std::string>> MenuItems(const std::string& menu) {
        std::vector<std::pair<int, std::string>> items;
        GVariant* reply = Call(menu, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
        if (reply == nullptr) {
            return items;
        }
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* properties = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            properties = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &label)) {
                items.emplace_back(id, label);
            }
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return items;
    }
    // Sends a "clicked" event with int32 0 as data and timestamp 0. The reply is dropped, since it
    // may never come.
    void Click(const std::string& menu, int id) {
        GVariant* reply = Call(menu, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }

  private:
    // A 5 s timeout per call; errors are not reported and show as a null reply.
    GVariant* Call(const std::string& path, const char* interface, const char* method,
                   GVariant* parameters) {
        if (bus_ == nullptr) {
            return nullptr;
        }
        return g_dbus_connection_call_sync(bus_, name_.c_str(), path.c_str(), interface, method,
                                           parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                           nullptr, nullptr);
    }

    GDBusConnection* bus_ = nullptr;
    std::string name_;
    std::string path_;
};

// The ui is created before the watcher exists; the item finds the watcher once Run starts, which
// the panel thread waits for.
TEST(StatusNotifierTest, TheIconRegistersWithTheWatcherAndItsMenuEndsTheProgram) {
    if (!TBusEnvironment::skipReason.empty()) {
        GTEST_SKIP() << TBusEnvironment::skipReason;
    }
    auto ui = TTrayServiceUi::Create();
    ASSERT_NE(ui, nullptr);
    TWatcher watcher;
    ASSERT_TRUE(watcher.Why().empty()) << watcher.Why();
    std::vector<std::string> log;
    // The ui writes one log line, which names the tray kind that it chose.
    ui->SetLog([&log](const std::string& line) { log.push_back(line); });

    TTrayKind kind = TTrayKind::NotShown;
    std::atomic<bool> panelDone{false};
    std::string title, iconName, iconFolder, status;
    std::vector<std::pair<int, std::string>> items;
    bool clicked = false;
    std::thread panelThread;
    int ticks = 0;
    // The text passed to Run becomes the item's Title.
    ui->Run("Сервис ЭП VELM 1.0.2.15", [&] {
        ++ticks;
        // Only the first tick records the tray kind and starts the panel. Every later tick only
        // checks the bounds.
        if (ticks == 1) {
            kind = ui->TrayKind();
            // The panel works from a thread of its own while this loop serves the item.
            panelThread = std::thread([&] {
                // Polls the watcher every 20 ms for up to 10 s. Without a registration, the panel
                // reads nothing and the expectations below fail.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (watcher.Item().first.empty() &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(20ms);
                }
                const auto [name, path] = watcher.Item();
                if (!name.empty()) {
                    TPanel panel(name, path);
                    title = panel.Property("Title");
                    iconName = panel.Property("IconName");
                    iconFolder = panel.Property("IconThemePath");
                    status = panel.Property("Status");
                    const std::string menu = panel.Property("Menu");
                    items = panel.MenuItems(menu);
                    for (const auto& [id, label] : items) {
                        if (label == "Выход") {
                            // The reply may be lost with the program that the click ends: what
                            // counts is that Run ends (below).
                            panel.Click(menu, id);
                            clicked = true;
                        }
                    }
                }
                panelDone = true;
            });
        }
        // Without the click (the item never registered, or the menu failed) the loop ends
        // after a bound and the expectations below say what was missing.
        if (panelDone && ticks > 300) {
            ui->Exit();
        }
        if (ticks > 400) {
            ui->Exit();
        }
    });
    // Joined after Run returns. The panel's results are read only after this join, which orders
    // its writes before the reads.
    if (panelThread.joinable()) {
        panelThread.join();
    }
    EXPECT_EQ(kind, TTrayKind::StatusNotifierItem);
    EXPECT_FALSE(watcher.Item().first.empty()) << "the icon did not register with the watcher";
    EXPECT_EQ(title, "Сервис ЭП VELM 1.0.2.15");
    EXPECT_EQ(iconName, "velm-quillhost");
    EXPECT_TRUE(FileExists(iconFolder + "/velm-quillhost.svg")) << iconFolder;
    EXPECT_EQ(status, "Active");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].second, "Забыть пароли и разрешения");
    EXPECT_EQ(items[1].second, "Выход");
    EXPECT_TRUE(clicked);
    // Fewer than 300 ticks shows that the menu click, not a bound, ended Run.
    EXPECT_LT(ticks, 300) << "Run did not end through the menu";
    // Exactly one line is logged, and it names the tray kind.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("StatusNotifierItem"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace velm
