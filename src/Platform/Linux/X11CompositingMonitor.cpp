#include "Platform/Linux/X11CompositingMonitor.h"

#include "Support/Clock.h"
#include "Support/Log.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <cstdlib>
#include <string>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace mirelo {

namespace {
void logFailure(const QString& reason) {
    logLine(QStringLiteral("⚠️ Compositing: ") + reason);
}

// A compositing manager that paints in no overlay window counts as running this long after it
// took the selection.
constexpr double kOverlayWaitSeconds = 5;
} // namespace

struct X11CompositingMonitor::Private {
    explicit Private(X11CompositingMonitor& monitor)
        : q(monitor) {}

    X11CompositingMonitor& q;
    xcb_connection_t* connection = nullptr;
    xcb_atom_t selection = XCB_ATOM_NONE;
    xcb_window_t root = XCB_NONE;
    uint8_t xfixesFirstEvent = 0;
    bool running = false;
    bool hasOwner = false;
    // The X server's composite overlay window, once a compositing manager has mapped it.
    xcb_window_t overlay = XCB_NONE;
    // Waiting for the overlay window to be mapped, with the root's children watched.
    bool isWaitingForOverlay = false;
    TimerHandle overlayWait;
    // Owns the notifier; its destruction ends every delivery.
    QObject deliveryContext;
    QPointer<QSocketNotifier> notifier;

    bool connect(const QByteArray& displayName);
    bool watch();
    void drain();
    void handleEvent(const xcb_generic_event_t* event);
    void ownerChanged(bool present);
    void stopWaitingForOverlay();
    void setRootEvents(uint32_t mask);
    bool isServerWindow(xcb_window_t window) const;
    bool isMapped(xcb_window_t window);
    void setRunning(bool now);
};

bool X11CompositingMonitor::Private::connect(const QByteArray& displayName) {
    int screenNumber = 0;
    connection = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (xcb_connection_has_error(connection)) {
        logFailure(QStringLiteral("no X display; no compositing manager counts as running"));
        xcb_disconnect(connection);
        connection = nullptr;
        return false;
    }
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
    auto* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr);
    if (atom != nullptr) {
        selection = atom->atom;
    }
    std::free(atom);
    if (selection == XCB_ATOM_NONE) {
        logFailure(QStringLiteral("the X server named no compositing selection"));
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    root = screens.data->root;
    // Watching first: an owner that changes between the two requests is then still reported.
    const bool watching = watch();
    auto* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    // One that runs already is taken to paint already.
    hasOwner = owner != nullptr && owner->owner != XCB_NONE;
    running = hasOwner;
    std::free(owner);
    return watching;
}

bool X11CompositingMonitor::Private::watch() {
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (xfixes == nullptr || xfixes->present == 0) {
        logFailure(QStringLiteral("the X server has no XFixes; a compositing manager that starts or stops "
                                  "later is not noticed"));
        return false;
    }
    // XFixes answers nothing before its version has been asked.
    std::free(xcb_xfixes_query_version_reply(
        connection, xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    xfixesFirstEvent = xfixes->first_event;
    xcb_xfixes_select_selection_input(connection, root, selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(connection);
    const int descriptor = xcb_get_file_descriptor(connection);
    if (descriptor < 0) {
        logFailure(QStringLiteral("the X connection has no socket to watch"));
        return false;
    }
    notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, &deliveryContext);
    QObject::connect(notifier, &QSocketNotifier::activated, &deliveryContext, [this] { drain(); });
    // Events read while setting up wait in the connection's queue, where the socket notifier
    // cannot see them.
    QMetaObject::invokeMethod(
        &deliveryContext, [this] { drain(); }, Qt::QueuedConnection);
    return true;
}

void X11CompositingMonitor::Private::drain() {
    while (connection != nullptr) {
        xcb_generic_event_t* event = xcb_poll_for_event(connection);
        if (event == nullptr) {
            break;
        }
        handleEvent(event);
        std::free(event);
    }
    if (connection != nullptr && xcb_connection_has_error(connection)) {
        logFailure(QStringLiteral("lost the connection to the X server; compositing is no longer followed"));
        delete notifier;
    }
}

void X11CompositingMonitor::Private::handleEvent(const xcb_generic_event_t* event) {
    const uint8_t type = event->response_type & 0x7F;
    if (type == xfixesFirstEvent + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        if (notify->selection == selection) {
            ownerChanged(notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                         notify->owner != XCB_NONE);
        }
    } else if (type == XCB_MAP_NOTIFY) {
        const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
        // Of the root's children only the overlay window is the X server's own.
        const bool isOverlay = map->window == overlay ||
                               (isWaitingForOverlay && map->override_redirect != 0 && isServerWindow(map->window));
        if (!isOverlay) {
            return;
        }
        if (overlay != map->window) {
            overlay = map->window;
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(connection, overlay, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(connection);
        }
        stopWaitingForOverlay();
        setRunning(hasOwner);
    } else if (type == XCB_UNMAP_NOTIFY) {
        // A compositing manager that stops painting (to quit, or to leave a full-screen window
        // alone) takes its overlay window down first.
        if (reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == overlay) {
            setRunning(false);
        }
    } else if (type == XCB_DESTROY_NOTIFY) {
        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == overlay) {
            overlay = XCB_NONE;
        }
    }
}

// A compositing manager takes the selection first and paints a moment later (seconds on a busy
// machine): until then a translucent window would show black. It paints in the X server's
// overlay window, which it maps when it starts to composite; one that has none counts as
// running a while after it took the selection.
void X11CompositingMonitor::Private::ownerChanged(bool present) {
    hasOwner = present;
    if (!present) {
        stopWaitingForOverlay();
        setRunning(false);
        return;
    }
    if (overlay != XCB_NONE && isMapped(overlay)) {
        setRunning(true);
        return;
    }
    if (isWaitingForOverlay) {
        return;
    }
    isWaitingForOverlay = true;
    setRootEvents(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    overlayWait = Clock::current().schedule(kOverlayWaitSeconds, [this] {
        stopWaitingForOverlay();
        setRunning(hasOwner);
    });
}

void X11CompositingMonitor::Private::stopWaitingForOverlay() {
    if (!isWaitingForOverlay) {
        return;
    }
    isWaitingForOverlay = false;
    overlayWait.cancel();
    setRootEvents(0);
}

void X11CompositingMonitor::Private::setRootEvents(uint32_t mask) {
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
}

bool X11CompositingMonitor::Private::isServerWindow(xcb_window_t window) const {
    return (window & ~xcb_get_setup(connection)->resource_id_mask) == 0;
}

bool X11CompositingMonitor::Private::isMapped(xcb_window_t window) {
    auto* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    const bool mapped = attributes != nullptr && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(attributes);
    return mapped;
}

void X11CompositingMonitor::Private::setRunning(bool now) {
    if (now == running) {
        return;
    }
    running = now;
    emit q.compositingManagerRunningChanged(now);
}

X11CompositingMonitor::X11CompositingMonitor(QByteArray displayName)
    : d(std::make_unique<Private>(*this)) {
    d->connect(displayName);
}

X11CompositingMonitor::~X11CompositingMonitor() {
    d->overlayWait.cancel();
    delete d->notifier;
    if (d->connection != nullptr) {
        xcb_disconnect(d->connection);
    }
}

bool X11CompositingMonitor::isCompositingManagerRunning() const {
    return d->running;
}

} // namespace mirelo
