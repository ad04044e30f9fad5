#include "Platform/Linux/X11WindowStacking.h"

#include "Support/Log.h"

#include <QRect>
#include <QSocketNotifier>
#include <algorithm>
#include <cstdlib>
#include <vector>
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
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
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
        root = screens.data->root;
        // Other clients may watch the root's children too; only redirection is exclusive.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
        notifier =
            std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { drain(); });
        return true;
    }

    void disconnect() {
        notifier.reset();
        if (connection != nullptr) {
            xcb_disconnect(connection);
            connection = nullptr;
        }
    }

    void drain() {
        bool restackNeeded = false;
        while (connection != nullptr) {
            std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(xcb_poll_for_event(connection));
            if (!event) {
                break;
            }
            switch (event->response_type & 0x7f) {
            case 0:
                // A restack relative to a window that went away in the meantime fails: look again.
                restackNeeded =
                    restackNeeded || reinterpret_cast<const xcb_generic_error_t*>(event.get())->major_code ==
                                         XCB_CONFIGURE_WINDOW;
                break;
            case XCB_MAP_NOTIFY: {
                const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
                // Ours mapped or raised by another path (showing the overlay) may now be over a locker.
                restackNeeded = restackNeeded || map->override_redirect != 0 || isOurs(map->window);
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
                restackNeeded =
                    restackNeeded || isOurs(configure->window) || isOurs(configure->above_sibling);
                break;
            }
            default:
                break;
            }
        }
        if (connection != nullptr && xcb_connection_has_error(connection) != 0) {
            disconnect();
            return;
        }
        if (restackNeeded) {
            restack();
        }
    }

    template <typename Reply> using Owned = std::unique_ptr<Reply, FreeDeleter>;

    // Puts ours where they belong in the stacking as the server has it now, not as the events
    // read so far tell: under the lowest locker shown (another program's override-redirect
    // window covering one of ours entirely: a screen locker or screen saver, and whatever it
    // shows above itself), otherwise above every other window. Each restack is relative to a
    // sibling, so a locker mapped after the look still ends up above ours.
    void restack() {
        Owned<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
        if (!tree) {
            return;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        // Where ours are in the stacking, bottom to top.
        std::vector<int> ourIndexes;
        std::vector<xcb_get_window_attributes_cookie_t> attributeCookies(static_cast<std::size_t>(count));
        std::vector<xcb_get_geometry_cookie_t> geometryCookies(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            if (!isOurs(children[i])) {
                attributeCookies[std::size_t(i)] = xcb_get_window_attributes(connection, children[i]);
            }
            geometryCookies[std::size_t(i)] = xcb_get_geometry(connection, children[i]);
        }
        std::vector<QRect> geometries(static_cast<std::size_t>(count));
        std::vector<bool> shownOverrideRedirect(static_cast<std::size_t>(count), false);
        for (int i = 0; i < count; ++i) {
            const auto index = std::size_t(i);
            if (!isOurs(children[i])) {
                Owned<xcb_get_window_attributes_reply_t> attributes(
                    xcb_get_window_attributes_reply(connection, attributeCookies[index], nullptr));
                shownOverrideRedirect[index] = attributes && attributes->override_redirect != 0 &&
                                               attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            } else {
                ourIndexes.push_back(i);
            }
            Owned<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(connection, geometryCookies[index], nullptr));
            if (geometry) {
                geometries[index] = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
            }
        }
        if (ourIndexes.empty()) {
            return;
        }
        int lowestLocker = -1;
        for (int i = 0; i < count && lowestLocker < 0; ++i) {
            if (!shownOverrideRedirect[std::size_t(i)]) {
                continue;
            }
            for (const int own : ourIndexes) {
                if (geometries[std::size_t(i)].contains(geometries[std::size_t(own)])) {
                    lowestLocker = i;
                    break;
                }
            }
        }
        // Ours present, in the order they are kept (the last on top).
        QList<xcb_window_t> ours;
        for (const quintptr window : windows) {
            if (std::find(children, children + count, xcb_window_t(window)) != children + count) {
                ours.append(xcb_window_t(window));
            }
        }
        if (lowestLocker >= 0) {
            if (ourIndexes.back() < lowestLocker) {
                return;
            }
            // Each just under the locker: the last one placed ends up on top of ours.
            for (const xcb_window_t window : ours) {
                const uint32_t values[] = {children[lowestLocker], XCB_STACK_MODE_BELOW};
                xcb_configure_window(connection, window,
                                     XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
            }
            xcb_flush(connection);
            return;
        }
        int topmostOther = -1;
        for (int i = count - 1; i >= 0 && topmostOther < 0; --i) {
            if (!isOurs(children[i])) {
                topmostOther = i;
            }
        }
        if (topmostOther < ourIndexes.front()) {
            return;
        }
        xcb_window_t sibling = children[topmostOther];
        for (const xcb_window_t window : ours) {
            const uint32_t values[] = {sibling, XCB_STACK_MODE_ABOVE};
            xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                                 values);
            sibling = window;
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
    if (d->connection == nullptr && !d->connect()) {
        return;
    }
    // Windows shown before the watch began, or while a locker is up.
    d->restack();
}

} // namespace mirelo
