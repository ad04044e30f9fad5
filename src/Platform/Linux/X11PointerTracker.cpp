#include "Platform/Linux/X11PointerTracker.h"

#include "Platform/GlobalCoordinates.h"
#include "Support/Clock.h"
#include "Support/Log.h"

#include <QCursor>
#include <QSocketNotifier>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace mirelo {

namespace {
// A pointer warped without motion is picked up after at most this long.
constexpr double kSafetyRefreshSeconds = 0.5;
} // namespace

struct X11PointerTracker::Connection {
    xcb_connection_t* xcb = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;

    ~Connection() {
        notifier.reset();
        if (xcb != nullptr) {
            xcb_disconnect(xcb);
        }
    }
};

namespace {

// Returns an empty string when raw motion is selected, else why not.
QString selectRawMotion(xcb_connection_t* xcb, int screenNumber) {
    if (xcb_connection_has_error(xcb)) {
        return QStringLiteral("cannot connect to the X server");
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(xcb, &xcb_input_id);
    if (extension == nullptr || !extension->present) {
        return QStringLiteral("the X server has no XInput extension");
    }
    auto* version = xcb_input_xi_query_version_reply(xcb, xcb_input_xi_query_version(xcb, 2, 2), nullptr);
    const bool recentEnough =
        version != nullptr && (version->major_version > 2 || version->minor_version >= 2);
    std::free(version);
    if (!recentEnough) {
        return QStringLiteral("the X server lacks XInput 2.2");
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(xcb));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return QStringLiteral("the X server reports no screen");
    }
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    xcb_generic_error_t* error =
        xcb_request_check(xcb, xcb_input_xi_select_events_checked(xcb, screens.data->root, 1, &mask.head));
    if (error != nullptr) {
        std::free(error);
        return QStringLiteral("the X server refused raw motion events");
    }
    return {};
}

} // namespace

X11PointerTracker::X11PointerTracker(QObject* parent)
    : QObject(parent)
    , m_connection(std::make_unique<Connection>()) {
    int screenNumber = 0;
    m_connection->xcb = xcb_connect(nullptr, &screenNumber);
    const QString failure = selectRawMotion(m_connection->xcb, screenNumber);
    if (!failure.isEmpty()) {
        logLine(
            QStringLiteral(
                "⚠️ Pointer tracking without XInput2 raw motion (%1): the pointer is read on every tick")
                .arg(failure));
        m_connection.reset();
        return;
    }
    m_connection->notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection->xcb), QSocketNotifier::Read);
    connect(m_connection->notifier.get(), &QSocketNotifier::activated, this, [this] { drainEvents(); });
}

X11PointerTracker::~X11PointerTracker() = default;

bool X11PointerTracker::isWatchingMotion() const {
    return m_connection != nullptr;
}

QPointF X11PointerTracker::globalLocation() {
    if (m_connection != nullptr) {
        // Motion that arrived since the event loop last looked must not be missed.
        drainEvents();
    }
    const double now = Clock::current().now();
    if (m_connection == nullptr || m_mayHaveMoved || now - m_lastRefreshTime >= kSafetyRefreshSeconds) {
        m_lastRefreshTime = now;
        refresh();
    }
    return m_location;
}

void X11PointerTracker::drainEvents() {
    if (m_connection == nullptr) {
        return;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection->xcb)) {
        // Only raw motion is selected on this connection.
        m_mayHaveMoved = true;
        std::free(event);
    }
    if (xcb_connection_has_error(m_connection->xcb)) {
        logLine(QStringLiteral(
            "⚠️ Pointer tracking lost its X connection: the pointer is read on every tick"));
        m_connection.reset();
    }
}

void X11PointerTracker::refresh() {
    m_mayHaveMoved = false;
    m_location = globalPointFromTopLeft(QPointF(QCursor::pos()), primaryScreenHeight());
}

} // namespace mirelo
