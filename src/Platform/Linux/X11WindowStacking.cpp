#include "Platform/Linux/X11WindowStacking.h"

#include "Support/Log.h"

#include <QRect>
#include <QSocketNotifier>
#include <cstdlib>
#include <set>
#include <xcb/xcb.h>

namespace mirelo {

namespace {
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
} // namespace

struct X11WindowStacking::Private {
    QByteArray displayName;
    QList<quintptr> windows;
    // Other programs' override-redirect windows, shown, that cover one of ours entirely: a
    // screen locker or a screen saver, never raised over.
    std::set<xcb_window_t> coveringWindows;
    xcb_connection_t* connection = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    bool hasLoggedFailure = false;

    ~Private() { disconnect(); }

    bool isOurs(xcb_window_t window) const { return windows.contains(quintptr(window)); }

    bool connect() {
        int screenNumber = 0;
        connection = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
        if (xcb_connection_has_error(connection) != 0) {
            if (!hasLoggedFailure) {
                hasLoggedFailure = true;
                logLine(
                    QStringLiteral("⚠️ Overlay: cannot watch the window stacking (no X display); menus "
                                   "shown later may cover the companion"));
            }
            disconnect();
            return false;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        // Other clients may watch the root's children too; only redirection is exclusive.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, screens.data->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
        notifier =
            std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { drain(); });
        return true;
    }

    // Whether `window` covers one of ours entirely.
    bool coversOurs(xcb_window_t window) {
        std::unique_ptr<xcb_get_geometry_reply_t, FreeDeleter> geometry(
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
        if (!geometry) {
            return false;
        }
        const QRect area(geometry->x, geometry->y, geometry->width, geometry->height);
        for (const quintptr own : windows) {
            std::unique_ptr<xcb_get_geometry_reply_t, FreeDeleter> ours(
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, xcb_window_t(own)), nullptr));
            if (ours && area.contains(QRect(ours->x, ours->y, ours->width, ours->height))) {
                return true;
            }
        }
        return false;
    }

    void disconnect() {
        coveringWindows.clear();
        notifier.reset();
        if (connection != nullptr) {
            xcb_disconnect(connection);
            connection = nullptr;
        }
    }

    void drain() {
        bool coveredOurs = false;
        while (connection != nullptr) {
            std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(xcb_poll_for_event(connection));
            if (!event) {
                break;
            }
            switch (event->response_type & 0x7f) {
            case XCB_MAP_NOTIFY: {
                const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
                if (map->override_redirect != 0 && !isOurs(map->window)) {
                    coveredOurs = true;
                    if (coversOurs(map->window)) {
                        coveringWindows.insert(map->window);
                    }
                }
                break;
            }
            case XCB_UNMAP_NOTIFY:
                coveringWindows.erase(reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get())->window);
                break;
            case XCB_DESTROY_NOTIFY:
                coveringWindows.erase(
                    reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window);
                break;
            case XCB_CONFIGURE_NOTIFY: {
                const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
                coveredOurs = coveredOurs || (!isOurs(configure->window) && isOurs(configure->above_sibling));
                break;
            }
            default:
                // Errors of requests about our windows that are already gone end up here too.
                break;
            }
        }
        if (connection != nullptr && xcb_connection_has_error(connection) != 0) {
            disconnect();
            return;
        }
        // While a locker is shown, nothing of ours goes over it (nor over what it shows).
        if (coveredOurs && coveringWindows.empty()) {
            raise();
        }
    }

    void raise() {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        for (const quintptr window : windows) {
            xcb_configure_window(connection, xcb_window_t(window), XCB_CONFIG_WINDOW_STACK_MODE, &above);
        }
        xcb_flush(connection);
    }
};

X11WindowStacking::X11WindowStacking(QByteArray displayName)
    : d(std::make_unique<Private>()) {
    d->displayName = std::move(displayName);
}

X11WindowStacking::~X11WindowStacking() = default;

void X11WindowStacking::keepOnTop(const QList<quintptr>& windows) {
    d->windows = windows;
    if (windows.isEmpty()) {
        d->disconnect();
        return;
    }
    if (d->connection == nullptr) {
        d->connect();
    }
}

} // namespace mirelo
