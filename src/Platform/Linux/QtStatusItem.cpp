#include "Platform/Linux/QtStatusItem.h"

#include "Platform/GlobalCoordinates.h"

#include <QApplication>
#include <QWidget>
#include <xcb/xcb.h>

namespace mirelo {

QtStatusItem::QtStatusItem() {
    QObject::connect(&m_trayIcon, &QSystemTrayIcon::activated, &m_trayIcon,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // A second click soon after the first arrives as a double click.
                         const bool isClick =
                             reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick;
                         if (isClick && m_clickHandler) {
                             m_clickHandler();
                         }
                     });
}

bool QtStatusItem::isAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtStatusItem::setIcon(const QIcon& icon) {
    m_trayIcon.setIcon(icon);
}

void QtStatusItem::setToolTip(const QString& text) {
    m_trayIcon.setToolTip(text);
}

void QtStatusItem::setClickHandler(std::function<void()> handler) {
    m_clickHandler = std::move(handler);
}

void QtStatusItem::show() {
    m_trayIcon.show();
}

namespace {

// Where X11 has put `window`, in root-window coordinates.
std::optional<QPoint> rootPosition(WId window) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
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
    QRect geometry = m_trayIcon.geometry();
    if (geometry.isEmpty()) {
        return std::nullopt;
    }
    // A tray that embeds the icon's window (XEmbed) leaves Qt reporting the place inside the
    // tray, so the window's place on the screen comes from X itself.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QSystemTrayIconSys") && widget->size() == geometry.size()) {
            if (const auto position = rootPosition(widget->winId())) {
                geometry.moveTopLeft(*position);
            }
            break;
        }
    }
    return globalRectFromTopLeft(QRectF(geometry), primaryScreenHeight());
}

} // namespace mirelo
