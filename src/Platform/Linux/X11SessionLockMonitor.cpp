/*
 * Tracks whether the session is locked by combining three sources: the screensaver's ActiveChanged
 * and GetActive on the session bus, logind's LockedHint for this process's session on the system
 * bus, and an X check. The X check watches the root's children on a connection of its own for
 * another client's viewable override-redirect window that covers the root or a monitor; while one
 * is shown it tries to grab the keyboard on a never-mapped probe window, once a second, and counts
 * an already-grabbed answer. All state lives in Private, and every source ends in update(), which
 * emits sessionLockedChanged() only when the combined answer flips.
 */
#include "Platform/Linux/X11SessionLockMonitor.h"

#include "Support/Clock.h"
#include "Support/Log.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <cstdlib>
#include <functional>
#include <set>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace mirelo {

namespace {

// Period of the grab poll that followGrab() runs while a covering window is shown.
constexpr double kGrabPollSeconds = 1.0;

const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kLoginService = QStringLiteral("org.freedesktop.login1");
const QString kLoginSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kLockedHint = QStringLiteral("LockedHint");

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using XcbPointer = std::unique_ptr<T, FreeDeleter>;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Inclusive on every edge: a rect contains an equal one, so a window exactly the size of a
    // monitor covers it.
    bool contains(const Rect& other) const {
        return x <= other.x && y <= other.y && x + width >= other.x + other.width &&
               y + height >= other.y + other.height;
    }
};

// Calls `onReply` with the answer of an asynchronous call, if `context` is still there.
void whenAnswered(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
                  std::function<void(const QDBusMessage&)> onReply) {
    // The watcher is a child of `context`: if that goes first, the watcher goes with it and
    // `onReply` never runs; otherwise the watcher is deleted after the answer is handled.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [onReply = std::move(onReply)](QDBusPendingCallWatcher* done) {
                         done->deleteLater();
                         onReply(done->reply());
                     });
}

} // namespace

struct X11SessionLockMonitor::Private {
    explicit Private(X11SessionLockMonitor& monitor)
        : q(monitor) {}

    X11SessionLockMonitor& q;
    // A connection separate from Qt's, read by drain(); null after a failed connect or once the
    // connection is lost.
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
    // Input-only and never mapped: a grab on it can only be refused.
    xcb_window_t probe = XCB_NONE;
    // The resource range of Qt's own connection: windows in it are the program's.
    uint32_t ownBase = 0;
    // Stays 0 when Qt has no X connection, and then no window counts as the program's.
    uint32_t ownMask = 0;
    // Other programs' override-redirect windows, shown, that cover a monitor.
    std::set<xcb_window_t> coveringWindows;
    // Set only by askKeyboardGrab(): true when the probe's grab was refused as already grabbed
    // while a covering window is shown.
    bool isKeyboardGrabbedByAnother = false;
    TimerHandle grabPoll;
    QPointer<QSocketNotifier> notifier;
    // Receiver of the socket's and the buses' deliveries: they end with this object.
    QObject deliveryContext;

    bool isScreenSaverActive = false;
    bool isLoginSessionLocked = false;
    // The value last emitted; it starts false, so a first locked answer emits.
    bool isLocked = false;

    bool connect(const QByteArray& displayName);
    void disconnect();
    // A window id from Qt's range keeps the base in the bits outside the mask: with base 0x2000000
    // and mask 0x1fffff, 0x2000042 & ~mask gives the base.
    bool isOwn(xcb_window_t window) const { return ownMask != 0 && (window & ~ownMask) == ownBase; }
    bool covers(xcb_window_t window);
    void drain();
    void askKeyboardGrab();
    void followGrab();
    void update();
    void watchScreenSaver(QDBusConnection bus);
    void watchLoginSession(QDBusConnection bus);
};

bool X11SessionLockMonitor::Private::connect(const QByteArray& displayName) {
    int screenNumber = 0;
    // A null name lets xcb use $DISPLAY; `screenNumber` receives the screen named in the display
    // string.
    connection = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        logLine(
            QStringLiteral("⚠️ Session lock: no X display; a locker that tells nobody is not noticed"));
        // xcb returns a connection object even on failure, and it must still be freed.
        xcb_disconnect(connection);
        connection = nullptr;
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps the roots iterator to the screen named in the display string.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    root = screens.data->root;
    probe = xcb_generate_id(connection);
    const uint32_t overrideRedirect = 1;
    // Off-screen at (-1,-1), 1x1 and override-redirect, so no window manager handles it; it is
    // never mapped.
    xcb_create_window(connection, 0, probe, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    const auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (const auto* x11 =
            gui != nullptr ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        x11 != nullptr && x11->connection() != nullptr) {
        // The resource base and mask of Qt's connection, from which every window Qt creates for
        // this program takes its id.
        const xcb_setup_t* own = xcb_get_setup(x11->connection());
        ownBase = own->resource_id_base;
        ownMask = own->resource_id_mask;
    }
    // Watching first: a window mapped between the two requests is then still reported.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    // Windows already shown when monitoring starts, such as a locker that is already up, are found
    // from the tree.
    XcbPointer<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            if (covers(children[i])) {
                coveringWindows.insert(children[i]);
            }
        }
    }
    // Wakes drain() when the socket becomes readable; parented to deliveryContext, so it cannot
    // outlive Private.
    notifier =
        new QSocketNotifier(xcb_get_file_descriptor(connection), QSocketNotifier::Read, &deliveryContext);
    QObject::connect(notifier, &QSocketNotifier::activated, &deliveryContext, [this] { drain(); });
    // Events read while setting up wait in the connection's queue, where the notifier cannot
    // see them.
    QMetaObject::invokeMethod(
        &deliveryContext, [this] { drain(); }, Qt::QueuedConnection);
    return true;
}

void X11SessionLockMonitor::Private::disconnect() {
    // Cancelled first, so that no poll tick runs against a closed connection.
    grabPoll.cancel();
    if (notifier) {
        // It may be the one delivering right now.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier.clear();
    }
    // Closing the connection also lets the server free the probe window, a resource of this
    // connection.
    if (connection != nullptr) {
        xcb_disconnect(connection);
        connection = nullptr;
    }
    // Emptied so that askKeyboardGrab() and followGrab() see no covering window once the
    // connection is gone.
    coveringWindows.clear();
}

// Whether `window` is another program's shown override-redirect window that covers a whole
// monitor (or the root). Input-only windows do not count: toolkits keep small ones mapped.
bool X11SessionLockMonitor::Private::covers(xcb_window_t window) {
    if (isOwn(window) || window == probe) {
        return false;
    }
    // All three requests go out before the first reply is awaited, so the check costs one round
    // trip; the monitor list is asked for each time, so a monitor added later is covered.
    const auto attributesCookie = xcb_get_window_attributes(connection, window);
    const auto geometryCookie = xcb_get_geometry(connection, window);
    const auto monitorsCookie = xcb_randr_get_monitors(connection, root, 1);
    XcbPointer<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, attributesCookie, nullptr));
    XcbPointer<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, geometryCookie, nullptr));
    XcbPointer<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(connection, monitorsCookie, nullptr));
    // A window that vanished before the replies arrived gives no attributes or geometry and does
    // not count.
    if (!attributes || !geometry || attributes->override_redirect == 0 ||
        attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
        return false;
    }
    const Rect area{geometry->x, geometry->y, geometry->width, geometry->height};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // Example: on a 3840x1080 root, a 3840x1080 window at (0,0) covers the root here; a 1920x1080
    // one at (0,0) fails here but matches the left monitor below.
    if (area.contains(Rect{0, 0, screen->width_in_pixels, screen->height_in_pixels})) {
        return true;
    }
    if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            if (area.contains(Rect{it.data->x, it.data->y, it.data->width, it.data->height})) {
                return true;
            }
        }
    }
    return false;
}

void X11SessionLockMonitor::Private::drain() {
    bool changed = false;
    while (connection != nullptr) {
        XcbPointer<xcb_generic_event_t> event(xcb_poll_for_event(connection));
        if (!event) {
            break;
        }
        // The high bit marks events sent by another client; masking it treats them like the
        // server's own.
        switch (event->response_type & 0x7f) {
        case XCB_MAP_NOTIFY: {
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            // Windows that are not override-redirect are skipped before covers() spends its round
            // trip.
            if (map->override_redirect != 0 && covers(map->window)) {
                // insert().second is false for a window already tracked, which is no change.
                changed = coveringWindows.insert(map->window).second || changed;
            }
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            // A locker's window is mapped at its full size; one that shrinks stops counting.
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
            // Only tracked windows are checked again, so a configure of any other window costs no
            // request.
            if (coveringWindows.count(configure->window) != 0 && !covers(configure->window)) {
                coveringWindows.erase(configure->window);
                changed = true;
            }
            break;
        }
        case XCB_UNMAP_NOTIFY: {
            const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
            changed = coveringWindows.erase(unmap->window) != 0 || changed;
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto* destroy = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get());
            changed = coveringWindows.erase(destroy->window) != 0 || changed;
            break;
        }
        default:
            break;
        }
    }
    // A lost connection drops the X check: the grab flag is cleared and only the D-Bus sources
    // remain for update().
    if (connection != nullptr && xcb_connection_has_error(connection) != 0) {
        logLine(QStringLiteral("⚠️ Session lock: lost the connection to the X server"));
        disconnect();
        isKeyboardGrabbedByAnother = false;
        update();
        return;
    }
    if (changed) {
        // A covering window appearing or going changes the grab question, so the grab is asked
        // again and the poll started or stopped.
        followGrab();
        update();
    }
}

void X11SessionLockMonitor::Private::askKeyboardGrab() {
    // No covering window means no lock from this source, whoever holds the keyboard, and no
    // request is sent.
    if (connection == nullptr || coveringWindows.empty()) {
        isKeyboardGrabbedByAnother = false;
        return;
    }
    // Synchronous: waits for the server's answer. Both modes are async, so even a successful grab
    // freezes no device.
    XcbPointer<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(
        connection,
        xcb_grab_keyboard(connection, 0, probe, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
        // Not expected of an unmapped window; let go at once all the same.
        xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
        xcb_flush(connection);
    }
    // Any other answer (not viewable, frozen, no reply) counts as not grabbed by another client.
    isKeyboardGrabbedByAnother = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

// A locker maps its window and then takes the keyboard, perhaps after some tries: the grab is
// asked now and then every second while such a window is shown.
void X11SessionLockMonitor::Private::followGrab() {
    askKeyboardGrab();
    // askKeyboardGrab() has already cleared the flag for an empty set; the poll ends here, also
    // when this call comes from the poll itself.
    if (coveringWindows.empty()) {
        grabPoll.cancel();
        return;
    }
    // One repeating timer at a time: a change while it runs only asks once more.
    if (!grabPoll.isActive()) {
        grabPoll = Clock::current().scheduleRepeating(kGrabPollSeconds, [this] {
            followGrab();
            update();
        });
    }
}

void X11SessionLockMonitor::Private::update() {
    // Any one of the three sources reporting a lock makes the session locked.
    const bool locked = isScreenSaverActive || isLoginSessionLocked || isKeyboardGrabbedByAnother;
    if (locked == isLocked) {
        return;
    }
    isLocked = locked;
    emit q.sessionLockedChanged(locked);
}

void X11SessionLockMonitor::Private::watchScreenSaver(QDBusConnection bus) {
    if (!bus.isConnected()) {
        return;
    }
    // Subscribed before asking, so that a change in between is not missed.
    bus.connect(kScreenSaverService, kScreenSaverPath, kScreenSaverService, QStringLiteral("ActiveChanged"),
                &q, SLOT(screenSaverActiveChanged(bool)));
    auto call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverService,
                                               QStringLiteral("GetActive"));
    // The answer's first argument is the active state; an error reply leaves the flag as the
    // signal last set it.
    whenAnswered(bus, call, &deliveryContext, [this](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            isScreenSaverActive = reply.arguments().constFirst().toBool();
            update();
        }
    });
}

void X11SessionLockMonitor::Private::watchLoginSession(QDBusConnection bus) {
    if (!bus.isConnected()) {
        return;
    }
    auto call = QDBusMessage::createMethodCall(kLoginService, QStringLiteral("/org/freedesktop/login1"),
                                               QStringLiteral("org.freedesktop.login1.Manager"),
                                               QStringLiteral("GetSessionByPID"));
    // Asks logind for the session of this process, by its process id.
    call << quint32(::getpid());
    whenAnswered(bus, call, &deliveryContext, [this, bus](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return;
        }
        // GetSessionByPID answers with the session's object path, whose property changes are then
        // followed.
        const QString session = reply.arguments().constFirst().value<QDBusObjectPath>().path();
        // A copy, because the lambda holds `bus` as const and connect() is not a const member.
        QDBusConnection(bus).connect(kLoginService, session, kPropertiesInterface,
                                     QStringLiteral("PropertiesChanged"), &q,
                                     SLOT(loginSessionPropertiesChanged(QString, QVariantMap, QStringList)));
        auto get = QDBusMessage::createMethodCall(kLoginService, session, kPropertiesInterface,
                                                  QStringLiteral("Get"));
        // Properties.Get takes the interface and property names; the value comes back wrapped in a
        // D-Bus variant and is unwrapped below.
        get << kLoginSessionInterface << kLockedHint;
        whenAnswered(bus, get, &deliveryContext, [this](const QDBusMessage& value) {
            if (value.type() == QDBusMessage::ReplyMessage && !value.arguments().isEmpty()) {
                isLoginSessionLocked =
                    value.arguments().constFirst().value<QDBusVariant>().variant().toBool();
                update();
            }
        });
    });
}

X11SessionLockMonitor::X11SessionLockMonitor(QByteArray displayName, QDBusConnection sessionBus,
                                             QDBusConnection systemBus)
    : d(std::make_unique<Private>(*this)) {
    // A covering window found in the tree at start starts the poll and can report a lock at once;
    // without X, only the D-Bus sources are watched.
    if (d->connect(displayName)) {
        d->followGrab();
        d->update();
    }
    d->watchScreenSaver(sessionBus);
    d->watchLoginSession(systemBus);
}

X11SessionLockMonitor::~X11SessionLockMonitor() {
    // Stops the poll and the notifier before Private goes; deliveryContext dies with Private and
    // takes any pending D-Bus watchers with it.
    d->disconnect();
}

bool X11SessionLockMonitor::isSessionLocked() {
    // Events not yet read may say a locker's window came or went.
    d->drain();
    // A fresh grab check while a covering window is shown, as the last poll answer may be up to a
    // second old; the poll itself is left as it is.
    if (!d->coveringWindows.empty()) {
        d->askKeyboardGrab();
        d->update();
    }
    return d->isLocked;
}

void X11SessionLockMonitor::screenSaverActiveChanged(bool active) {
    d->isScreenSaverActive = active;
    d->update();
}

void X11SessionLockMonitor::loginSessionPropertiesChanged(const QString& interfaceName,
                                                          const QVariantMap& changed, const QStringList&) {
    // Only a LockedHint change on the session interface matters; other properties and the
    // invalidated list are ignored.
    if (interfaceName != kLoginSessionInterface || !changed.contains(kLockedHint)) {
        return;
    }
    d->isLoginSessionLocked = changed.value(kLockedHint).toBool();
    d->update();
}

} // namespace mirelo
