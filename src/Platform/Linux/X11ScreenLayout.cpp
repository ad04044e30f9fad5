/*
 * Describes the screens to the rest of the program from Qt's screen list: each frame and X-derived
 * work area goes into the global coordinate space, and each screen is tagged with the X atom of
 * its name. Qt's screen signals all lead to noteChange(), which folds a burst of them into one
 * queued check that emits screensChanged() only when the list of frames differs from the one last
 * reported.
 */
#include "Platform/Linux/X11ScreenLayout.h"

#include "Platform/GlobalCoordinates.h"
#include "Platform/Linux/X11ScreenGeometry.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>
#include <xcb/xcb.h>

namespace mirelo {

X11ScreenLayout::X11ScreenLayout(QObject* parent)
    : ScreenLayout(parent) {
    // Without a QGuiApplication no signal is watched and m_reportedFrames stays empty.
    if (qGuiApp == nullptr) {
        return;
    }
    // A new screen gets its own geometry watch before the change is noted, so its later moves are
    // seen too.
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](const QScreen* screen) {
        watch(screen);
        noteChange();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this] { noteChange(); });
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, [this] { noteChange(); });
    for (const QScreen* screen : QGuiApplication::screens()) {
        watch(screen);
    }
    // The baseline the first queued check compares against.
    m_reportedFrames = frames(screens());
}

void X11ScreenLayout::watch(const QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, [this] { noteChange(); });
}

QList<QRectF> X11ScreenLayout::frames(const QList<ScreenDescription>& screens) {
    QList<QRectF> result;
    for (const ScreenDescription& screen : screens) {
        result.append(screen.frame);
    }
    return result;
}

void X11ScreenLayout::noteChange() {
    // One check is queued however many signals arrive before the event loop's next turn.
    if (m_isChangePending) {
        return;
    }
    m_isChangePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_isChangePending = false;
            QList<QRectF> now = frames(screens());
            // Only frames are compared: a change of work area alone, such as a bar appearing,
            // emits nothing.
            if (now != m_reportedFrames) {
                m_reportedFrames = std::move(now);
                emit screensChanged();
            }
        },
        Qt::QueuedConnection);
}

QList<ScreenDescription> X11ScreenLayout::screens() const {
    const double primaryHeight = primaryScreenHeight();
    QList<ScreenDescription> result;
    const QList<QScreen*> screens = QGuiApplication::screens();
    // Qt's available geometry can be stale (a bar that started after the program) or whole
    // (several monitors): the work areas come from X.
    const QList<QRectF> areas = workAreas(screens);
    for (qsizetype i = 0; i < screens.size(); ++i) {
        // areas[i] lines up with screens[i], since workAreas() returns one entry per screen in
        // order; a name without an atom leaves the id empty.
        result.append({displayIdForName(screens[i]->name()),
                       globalRectFromTopLeft(screens[i]->geometry(), primaryHeight),
                       globalRectFromTopLeft(areas[i], primaryHeight)});
    }
    return result;
}

QPointF X11ScreenLayout::mouseLocation() const {
    return globalPointFromTopLeft(QCursor::pos(), primaryScreenHeight());
}

// Known names come from the cache; misses are not stored, so an unknown name asks the server again
// on each call.
std::optional<quint32> X11ScreenLayout::displayIdForName(const QString& name) const {
    if (const auto known = m_displayIds.constFind(name); known != m_displayIds.constEnd()) {
        return *known;
    }
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || name.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray utf8 = name.toUtf8();
    xcb_connection_t* connection = x11->connection();
    // Only an existing atom: a name X does not know is not a monitor of this server.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(utf8.size()), utf8.constData()),
        nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    if (atom == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    m_displayIds.insert(name, atom);
    return atom;
}

} // namespace mirelo
