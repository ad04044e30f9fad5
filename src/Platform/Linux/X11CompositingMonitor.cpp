#include "Platform/Linux/X11CompositingMonitor.h"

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
} // namespace

struct X11CompositingMonitor::Private {
    explicit Private(X11CompositingMonitor& monitor)
        : q(monitor) {}

    X11CompositingMonitor& q;
    xcb_connection_t* connection = nullptr;
    xcb_atom_t selection = XCB_ATOM_NONE;
    uint8_t xfixesFirstEvent = 0;
    bool running = false;
    // Owns the notifier; its destruction ends every delivery.
    QObject deliveryContext;
    QPointer<QSocketNotifier> notifier;

    bool connect(const QByteArray& displayName);
    bool watch(xcb_window_t root);
    void drain();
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
    // Watching first: an owner that changes between the two requests is then still reported.
    const bool watching = watch(screens.data->root);
    auto* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    running = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
    return watching;
}

bool X11CompositingMonitor::Private::watch(xcb_window_t root) {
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
        if ((event->response_type & 0x7F) == xfixesFirstEvent + XCB_XFIXES_SELECTION_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
            if (notify->selection == selection) {
                setRunning(notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                           notify->owner != XCB_NONE);
            }
        }
        std::free(event);
    }
    if (connection != nullptr && xcb_connection_has_error(connection)) {
        logFailure(QStringLiteral("lost the connection to the X server; compositing is no longer followed"));
        delete notifier;
    }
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
    delete d->notifier;
    if (d->connection != nullptr) {
        xcb_disconnect(d->connection);
    }
}

bool X11CompositingMonitor::isCompositingManagerRunning() const {
    return d->running;
}

} // namespace mirelo
