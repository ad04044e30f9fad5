#include "Platform/Linux/X11PointerTracker.h"

#include "Platform/GlobalCoordinates.h"
#include "Platform/Linux/X11ScreenGeometry.h"
#include "Support/Log.h"

#include <QAbstractEventDispatcher>
#include <QCursor>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

namespace mirelo {

namespace {

// How long the socket goes unwatched after the last motion.
constexpr double kUnwatchedSeconds = 0.05;
// A read asks where the pointer is when the last look is this old.
constexpr double kReadLookSeconds = 0.5;
// When the program wakes for something else, a look this old is renewed...
constexpr double kWakeLookSeconds = 1.0;
// ...and without such wake-ups the tracker looks this long after its last look.
constexpr double kRestLookSeconds = 1.5;
constexpr double kSameTickSeconds = 0.004;
// How long a look waits on the CPU for the X server's answer. An X server that is not busy
// answers well within it; sleeping until the answer came would be a wake-up of its own. Real
// time, not the clock's: it bounds work done now, and a test's clock stands still meanwhile.
constexpr std::chrono::microseconds kPromptAnswer{1000};

// One round trip over Qt's own connection.
QPointF askQtForThePointer() {
    return globalPointFromTopLeft(QPointF(QCursor::pos()), primaryScreenHeight());
}

} // namespace

struct X11PointerTracker::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    std::optional<unsigned int> pendingQuery;
    bool motionSinceQuery = false;

    ~Connection() {
        notifier.reset();
        if (xcb != nullptr) {
            xcb_disconnect(xcb);
        }
    }

    void sendQuery() {
        pendingQuery = xcb_query_pointer(xcb, root).sequence;
        motionSinceQuery = false;
        xcb_flush(xcb);
    }
};

namespace {

// Returns an empty string when raw motion is selected, else why not.
QString selectRawMotion(xcb_connection_t* xcb, xcb_window_t root) {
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
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    xcb_generic_error_t* error =
        xcb_request_check(xcb, xcb_input_xi_select_events_checked(xcb, root, 1, &mask.head));
    if (error != nullptr) {
        std::free(error);
        return QStringLiteral("the X server refused raw motion events");
    }
    return {};
}

} // namespace

X11PointerTracker::X11PointerTracker(QObject* parent)
    : PointerTracker(parent)
    , m_connection(std::make_unique<Connection>()) {
    int screenNumber = 0;
    m_connection->xcb = xcb_connect(nullptr, &screenNumber);
    QString failure;
    if (xcb_connection_has_error(m_connection->xcb)) {
        failure = QStringLiteral("cannot connect to the X server");
    } else {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection->xcb));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        m_connection->root = screens.data->root;
        failure = selectRawMotion(m_connection->xcb, m_connection->root);
    }
    if (!failure.isEmpty()) {
        logLine(
            QStringLiteral(
                "⚠️ Pointer tracking without XInput2 raw motion (%1): the pointer is read on every tick")
                .arg(failure));
        m_connection.reset();
        return;
    }
    if (auto* pointer = xcb_query_pointer_reply(
            m_connection->xcb, xcb_query_pointer(m_connection->xcb, m_connection->root), nullptr)) {
        m_rootPosition = QPointF(pointer->root_x, pointer->root_y);
        std::free(pointer);
    }
    m_lastLookTime = Clock::current().now();
    m_connection->notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection->xcb), QSocketNotifier::Read);
    connect(m_connection->notifier.get(), &QSocketNotifier::activated, this, [this] {
        if (pump()) {
            emit pointerMayHaveMoved();
        }
    });
    // Each turn of the event loop emits one of the two: the one that may sleep the first,
    // before it sleeps (after what woke the thread was done), the one that may not the second.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        m_wakeHooks = {connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                               [this] { lookIfAnyoneFollows(); }),
                       connect(dispatcher, &QAbstractEventDispatcher::awake, this,
                               [this] { lookIfAnyoneFollows(); })};
    }
}

X11PointerTracker::~X11PointerTracker() {
    for (const auto& hook : m_wakeHooks) {
        disconnect(hook);
    }
}

bool X11PointerTracker::notifiesMotion() const {
    return m_connection != nullptr;
}

bool X11PointerTracker::isFollowed() const {
    return isSignalConnected(QMetaMethod::fromSignal(&PointerTracker::pointerMayHaveMoved));
}

QPointF X11PointerTracker::globalLocation() {
    if (m_connection == nullptr) {
        return askQtForThePointer();
    }
    // Several views read in the same tick; one look at the connection serves them all. What
    // it brings is reported too: a view that rests would not read it otherwise.
    const double now = Clock::current().now();
    if (now - m_lastPumpTime >= kSameTickSeconds) {
        m_lastPumpTime = now;
        if (pump()) {
            emit pointerMayHaveMoved();
        }
    }
    if (m_connection != nullptr && now - m_lastLookTime >= kReadLookSeconds) {
        look();
    }
    if (m_connection == nullptr) {
        return askQtForThePointer();
    }
    return globalPointFromTopLeft(logicalPointFromNative(m_rootPosition), primaryScreenHeight());
}

void X11PointerTracker::lookIfAnyoneFollows() {
    if (m_connection == nullptr || !isFollowed()) {
        m_lookLater.cancel();
        return;
    }
    const double sinceLook = Clock::current().now() - m_lastLookTime;
    if (sinceLook >= kWakeLookSeconds) {
        look();
    } else if (!m_lookLater.isActive()) {
        m_lookLater = Clock::current().schedule(kRestLookSeconds - sinceLook, [this] { look(); });
    }
}

void X11PointerTracker::look() {
    if (m_connection == nullptr) {
        return;
    }
    m_lastLookTime = Clock::current().now();
    if (isFollowed()) {
        m_lookLater = Clock::current().schedule(kRestLookSeconds, [this] { look(); });
    } else {
        m_lookLater.cancel();
    }
    if (m_connection->pendingQuery) {
        // That answer may be from before the move looked for: ask again once it is in.
        m_connection->motionSinceQuery = true;
    } else {
        m_connection->sendQuery();
    }
    bool mayHaveMoved = false;
    const auto deadline = std::chrono::steady_clock::now() + kPromptAnswer;
    do {
        mayHaveMoved = pump() || mayHaveMoved;
    } while (m_connection != nullptr && m_connection->pendingQuery && std::chrono::steady_clock::now() < deadline);
    if (mayHaveMoved) {
        emit pointerMayHaveMoved();
    }
}

bool X11PointerTracker::pump() {
    Connection& c = *m_connection;
    bool moved = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c.xcb)) {
        // Only raw motion is selected on this connection.
        moved = true;
        std::free(event);
    }
    bool locationChanged = false;
    if (c.pendingQuery) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c.xcb, *c.pendingQuery, &reply, &error) != 0) {
            c.pendingQuery.reset();
            if (reply != nullptr) {
                const auto* pointer = static_cast<xcb_query_pointer_reply_t*>(reply);
                const QPointF position(pointer->root_x, pointer->root_y);
                locationChanged = position != m_rootPosition;
                m_rootPosition = position;
            }
            std::free(reply);
            std::free(error);
        }
    }
    if (moved) {
        c.motionSinceQuery = true;
    }
    if (c.motionSinceQuery && !c.pendingQuery) {
        c.sendQuery();
        m_lastLookTime = Clock::current().now();
    }
    if (xcb_connection_has_error(c.xcb)) {
        dropConnection();
        return true;
    }
    if (moved) {
        unwatchSocketWhileMoving();
    }
    return moved || locationChanged;
}

void X11PointerTracker::dropConnection() {
    logLine(QStringLiteral("⚠️ Pointer tracking lost its X connection: the pointer is read on every tick"));
    m_connection.reset();
    m_watchAgain.cancel();
    m_lookLater.cancel();
}

void X11PointerTracker::unwatchSocketWhileMoving() {
    // While the pointer moves, regular reads drain the connection, so its socket need not
    // wake the event loop for every motion; once motion or reads stop, it is watched again
    // (which also picks up the last answer).
    m_connection->notifier->setEnabled(false);
    m_watchAgain = Clock::current().schedule(kUnwatchedSeconds, [this] {
        if (m_connection != nullptr) {
            m_connection->notifier->setEnabled(true);
        }
    });
}

} // namespace mirelo
