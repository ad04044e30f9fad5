/*
 * Shows the status item through a QSystemTrayIcon that is created only once a tray is present.
 * Presence is tested in two ways: a StatusNotifier property read over D-Bus, and the owner of the
 * XEmbed tray selection on X. When neither is there at construction, a TrayArrivalWatch listens
 * for the watcher service, a host-registered signal and XFixes selection-owner events. Each sign
 * is re-checked, and the first that passes creates the icon and hands the watch to deleteLater.
 * Icon, tool tip, shown state and click handler are stored, so an icon created later still
 * receives them. iconFrame() takes an embedded icon's position from X.
 */
#include "Platform/Linux/QtStatusItem.h"

#include "Platform/GlobalCoordinates.h"
#include "Platform/Linux/X11ScreenGeometry.h"

#include "Support/Log.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QSystemTrayIcon>
#include <QWidget>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace mirelo {

namespace {

// The StatusNotifier watcher's bus name and object path. The same name also serves as the
// interface passed to Properties.Get and the signal subscription.
constexpr auto kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr auto kWatcherPath = "/StatusNotifierWatcher";
// The tray selection for screen 0, matching the first screen's root used below.
const QByteArray kXEmbedTraySelection = QByteArrayLiteral("_NET_SYSTEM_TRAY_S0");

xcb_connection_t* qtConnection() {
    // Null when there is no application or Qt is not on X11; every XEmbed check then reports no
    // tray.
    auto* x11 = qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

// only_if_exists is 0, so the atom is created when no tray has named it yet. A failed reply gives
// XCB_ATOM_NONE. xcb allocates replies with malloc, hence free().
xcb_atom_t xembedTraySelection(xcb_connection_t* connection) {
    auto* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, uint16_t(kXEmbedTraySelection.size()), kXEmbedTraySelection.constData()),
        nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

bool hasXEmbedTray() {
    xcb_connection_t* connection = qtConnection();
    if (connection == nullptr) {
        return false;
    }
    auto* reply = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, xembedTraySelection(connection)), nullptr);
    // Any owner of the selection counts as a tray; an unowned selection reports XCB_NONE.
    const bool owned = reply != nullptr && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}

bool hasStatusNotifierHost() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The service is checked first, so the blocking call below is never sent to a name nobody
    // holds.
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QString::fromLatin1(kWatcherService))) {
        return false;
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(QString::fromLatin1(kWatcherService),
                                                      QString::fromLatin1(kWatcherPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    ask << QString::fromLatin1(kWatcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks the main thread for at most 2000 ms. Only a reply carrying a variant that converts to
    // true counts as a host.
    const QDBusMessage answer = bus.call(ask, QDBus::Block, 2000);
    return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
           answer.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

} // namespace

// Waits for a tray: a StatusNotifier host on the session bus (the watcher appearing, or a
// host registering with it) or an XEmbed tray taking its selection (XFixes reports that on
// Qt's own connection). Each sign is checked again in full before it counts.
class TrayArrivalWatch final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit TrayArrivalWatch(std::function<void()> trayCame)
        : m_trayCame(std::move(trayCame)) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            // Two D-Bus signs are watched: the watcher service registering, and the watcher's
            // StatusNotifierHostRegistered signal. Both lead to check().
            m_watcher = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kWatcherService), bus,
                                                              QDBusServiceWatcher::WatchForRegistration);
            connect(m_watcher.get(), &QDBusServiceWatcher::serviceRegistered, this, &TrayArrivalWatch::check);
            bus.connect(QString::fromLatin1(kWatcherService), QString::fromLatin1(kWatcherPath),
                        QString::fromLatin1(kWatcherService), QStringLiteral("StatusNotifierHostRegistered"), this,
                        SLOT(check()));
        }
        if (xcb_connection_t* connection = qtConnection()) {
            const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
            if (xfixes != nullptr && xfixes->present != 0) {
                // XFixes events are numbered from the base the server gave the extension, so its
                // selection notify arrives as that base plus XCB_XFIXES_SELECTION_NOTIFY. The
                // value is cut to 8 bits like the response_type it is compared with.
                m_xfixesSelectionNotify = uint8_t(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
                m_selection = xembedTraySelection(connection);
                const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
                // Only changes of owner of the tray selection, reported on the root window, are
                // asked for.
                xcb_xfixes_select_selection_input(connection, root, m_selection,
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
                // Sends the request now instead of at Qt's next flush, so a tray starting
                // meanwhile is not missed.
                xcb_flush(connection);
                // The filter is installed only when XFixes is present; otherwise m_selection stays
                // NONE and no X sign is watched.
                qApp->installNativeEventFilter(this);
            }
        }
    }
    ~TrayArrivalWatch() override {
        if (qApp != nullptr) {
            // Removing the filter keeps Qt from calling into the destroyed object.
            qApp->removeNativeEventFilter(this);
        }
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || m_selection == XCB_ATOM_NONE) {
            return false;
        }
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The low seven bits are the event code, and the top bit marks an event sent with
        // SendEvent, so both forms match. The filter always returns false, letting Qt still handle
        // every event.
        if ((event->response_type & 0x7F) == m_xfixesSelectionNotify &&
            reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event)->selection == m_selection) {
            // Not from inside Qt's event handling: the icon made then would handle events itself.
            QMetaObject::invokeMethod(this, &TrayArrivalWatch::check, Qt::QueuedConnection);
        }
        return false;
    }

public slots:
    void check() {
        // Re-checked in full, so a host that registers and then leaves does not count. The
        // callback can run more than once.
        if (hasStatusNotifierHost() || hasXEmbedTray()) {
            m_trayCame();
        }
    }

private:
    std::function<void()> m_trayCame;
    std::unique_ptr<QDBusServiceWatcher> m_watcher;
    xcb_atom_t m_selection = XCB_ATOM_NONE;
    // Zero until XFixes is found; m_selection being NONE already stops the filter before this is
    // compared.
    uint8_t m_xfixesSelectionNotify = 0;
};

QtStatusItem::QtStatusItem() {
    // Watching first, then looking: a tray that comes in between is still reported.
    m_trayWatch = std::make_unique<TrayArrivalWatch>([this] {
        // Deleting the watch while its own handler runs: later, on the event loop.
        if (!m_trayIcon) {
            // Repeat reports find m_trayIcon set and do nothing. release() leaves m_trayWatch null
            // and gives the object to the event loop for deletion.
            makeTrayIcon();
            m_trayWatch.release()->deleteLater();
        }
    });
    if (hasStatusNotifierHost() || hasXEmbedTray()) {
        // Here no handler of the watch is running, so it can be deleted at once.
        m_trayWatch.reset();
        makeTrayIcon();
        return;
    }
    logLine(QStringLiteral("⚠️ Tray: no system tray is running; the icon appears when one starts. Until then, "
                           "start Mirelo again to open its panel."));
}

QtStatusItem::~QtStatusItem() = default;

void QtStatusItem::makeTrayIcon() {
    // The icon is the connection's context object, so the connection ends with it. Only Trigger
    // and DoubleClick reach the handler; context-menu and middle clicks are ignored.
    m_trayIcon = std::make_unique<QSystemTrayIcon>();
    QObject::connect(m_trayIcon.get(), &QSystemTrayIcon::activated, m_trayIcon.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // A second click soon after the first arrives as a double click.
                         const bool isClick =
                             reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick;
                         if (isClick && m_clickHandler) {
                             m_clickHandler();
                         }
                     });
    // Applies the values that the setters stored before the icon existed.
    m_trayIcon->setIcon(m_icon);
    m_trayIcon->setToolTip(m_toolTip);
    if (m_shown) {
        m_trayIcon->show();
    }
}

bool QtStatusItem::isAvailable() const {
    // Before a tray came, Qt is not asked: asking makes it choose the protocol for good.
    return m_trayIcon && QSystemTrayIcon::isSystemTrayAvailable();
}

void QtStatusItem::setIcon(const QIcon& icon) {
    // Stored as well as applied, because the icon may be created only later, by makeTrayIcon().
    m_icon = icon;
    if (m_trayIcon) {
        m_trayIcon->setIcon(icon);
    }
}

void QtStatusItem::setToolTip(const QString& text) {
    m_toolTip = text;
    if (m_trayIcon) {
        m_trayIcon->setToolTip(text);
    }
}

void QtStatusItem::setClickHandler(std::function<void()> handler) {
    // Read at each click, so a handler set after the icon was made still applies.
    m_clickHandler = std::move(handler);
}

void QtStatusItem::show() {
    // Remembered for an icon made later, which makeTrayIcon() shows then.
    m_shown = true;
    if (m_trayIcon) {
        m_trayIcon->show();
    }
}

namespace {

// Where X11 has put `window`, in root-window coordinates.
std::optional<QPoint> rootPosition(WId window) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    // Off X11 there is no window position to ask for, and iconFrame() falls back to Qt's geometry.
    if (x11 == nullptr) {
        return std::nullopt;
    }
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* reply = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, xcb_window_t(window), root, 0, 0), nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    const QPoint position(reply->dst_x, reply->dst_y);
    std::free(reply);
    return position;
}

} // namespace

std::optional<QRectF> QtStatusItem::iconFrame() const {
    if (!m_trayIcon) {
        return std::nullopt;
    }
    const QRect geometry = m_trayIcon->geometry();
    // StatusNotifier hosts leave the geometry empty, so there is no frame to report.
    if (geometry.isEmpty()) {
        return std::nullopt;
    }
    // A tray that embeds the icon's window (XEmbed) leaves Qt reporting the place inside the
    // tray, so the window's place on the screen comes from X itself.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Qt's tray window is recognised by class name and by having the icon's size. Only the
        // first match is used: if X gives no position, the loop stops and Qt's geometry is used.
        if (widget->inherits("QSystemTrayIconSys") && widget->size() == geometry.size()) {
            // X gives it in root-window pixels; the program's space is Qt's logical one.
            if (const auto position = rootPosition(widget->winId())) {
                // The position comes from X, converted to logical points; the size stays Qt's.
                return globalRectFromTopLeft(QRectF(logicalPointFromNative(*position), QSizeF(geometry.size())),
                                             primaryScreenHeight());
            }
            break;
        }
    }
    // Used when no embedded window was found or X could not place it.
    return globalRectFromTopLeft(QRectF(geometry), primaryScreenHeight());
}

} // namespace mirelo

#include "QtStatusItem.moc"
