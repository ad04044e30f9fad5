/*
 * Converts between Qt's logical screen coordinates and X root-window pixels, and works out each
 * screen's work area from X. workAreas() chains the helpers: listedStruts() reads every listed
 * window's strut in one batch, withoutStrut() trims the screen's native rectangle once per strut,
 * and logicalRectFromNative() maps the result back to Qt's space. The X requests go over Qt's own
 * connection, and listedStruts() keeps its atoms in statics filled on the first call.
 */
#include "Platform/Linux/X11ScreenGeometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <array>
#include <optional>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>
#include <xcb/xcb.h>

namespace mirelo {

namespace {

// Lets unique_ptr release xcb replies, which xcb allocates with malloc and the caller must free.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Half-open on both axes, so that a pixel on the seam of two screens goes to one of them only.
bool holds(const QRectF& rect, QPointF point) {
    return point.x() >= rect.left() && point.x() < rect.right() && point.y() >= rect.top() &&
           point.y() < rect.bottom();
}

// Interns `name`, creating the atom if the server lacks it, and blocks for the reply; a failed
// request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The 32-bit items of a property reply: the value length is in bytes, hence the division by 4. A
// null reply or any other format gives an empty list, which callers treat as no value.
std::vector<uint32_t> cardinals(xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->format != 32) {
        return {};
    }
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    return {values, values + xcb_get_property_value_length(reply) / 4};
}

// What a window reserves at the root window's edges (_NET_WM_STRUT_PARTIAL's layout: left,
// right, top, bottom, then the start and end of each along its edge).
struct Strut {
    // Zero-filled, so a strut counts only on the edges it sets.
    std::array<uint32_t, 12> values{};
};

// `area` (root pixels) less what `strut` reserves of it, on a root of `rootSize`.
QRectF withoutStrut(QRectF area, const Strut& strut, QSizeF rootSize) {
    const auto& v = strut.values;
    // Whether the strut's span [start, end] meets [low, high): the strut's end is inclusive, the
    // area's far edge exclusive.
    const auto overlaps = [](double start, double end, double low, double high) {
        return start < high && end >= low;
    };
    // Example: a monitor at (0,0,1920x1080) and a top strut of 30 spanning x 0..1919; the spans
    // overlap and 30 > 0, so the top becomes 30 and the height 1050. The min/max clamps keep the
    // rect from going negative when a strut is deeper than the area.
    if (v[2] > 0 && overlaps(v[8], v[9], area.left(), area.right()) && v[2] > area.top()) {
        area.setTop(std::min<double>(v[2], area.bottom()));
    }
    // Bottom and right struts are measured from the root's far edge: on a root 1440 tall, a
    // 40-pixel bottom strut starts at 1400, so it leaves a 1080-tall monitor at the top untouched.
    if (v[3] > 0 && overlaps(v[10], v[11], area.left(), area.right()) &&
        rootSize.height() - v[3] < area.bottom()) {
        area.setBottom(std::max(rootSize.height() - v[3], area.top()));
    }
    if (v[0] > 0 && overlaps(v[4], v[5], area.top(), area.bottom()) && v[0] > area.left()) {
        area.setLeft(std::min<double>(v[0], area.right()));
    }
    if (v[1] > 0 && overlaps(v[6], v[7], area.top(), area.bottom()) &&
        rootSize.width() - v[1] < area.right()) {
        area.setRight(std::max(rootSize.width() - v[1], area.left()));
    }
    return area;
}

// The struts of every window the window manager lists; none when it lists none.
std::optional<std::vector<Strut>> listedStruts(xcb_connection_t* connection, xcb_window_t root) {
    // Asked often (the typed-question field follows the pointer): the names are looked up once,
    // on Qt's one connection.
    static const xcb_atom_t clientList = atom(connection, "_NET_CLIENT_LIST");
    static const xcb_atom_t partial = atom(connection, "_NET_WM_STRUT_PARTIAL");
    static const xcb_atom_t plain = atom(connection, "_NET_WM_STRUT");
    // Reads up to 4096 window ids from the root's client list.
    const Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    // A missing property (type NONE) gives nullopt, which the caller answers with Qt's available
    // geometry; an empty list gives an empty vector instead.
    if (!list || list->format != 32 || list->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    const int count = xcb_get_property_value_length(list.get()) / 4;
    // All asked at once: two round trips whatever the number of windows.
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
    cookies.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        // Twelve items for the partial form and four for the plain one, the sizes checked below.
        cookies.emplace_back(xcb_get_property(connection, 0, windows[i], partial, XCB_ATOM_CARDINAL, 0, 12),
                             xcb_get_property(connection, 0, windows[i], plain, XCB_ATOM_CARDINAL, 0, 4));
    }
    std::vector<Strut> struts;
    for (const auto& [partialCookie, plainCookie] : cookies) {
        const Reply<xcb_get_property_reply_t> partialReply(
            xcb_get_property_reply(connection, partialCookie, nullptr));
        const Reply<xcb_get_property_reply_t> plainReply(xcb_get_property_reply(connection, plainCookie, nullptr));
        Strut strut;
        // The partial form wins when both are set; a window with neither, or with a value of the
        // wrong length, is skipped.
        if (const auto values = cardinals(partialReply.get()); values.size() == 12) {
            std::copy(values.begin(), values.end(), strut.values.begin());
        } else if (const auto edges = cardinals(plainReply.get()); edges.size() == 4) {
            // Along the whole edge.
            std::copy(edges.begin(), edges.end(), strut.values.begin());
            // Indices 5, 7, 9 and 11 are the ends and become the largest coordinate while the
            // starts stay 0, so a plain strut covers its whole edge.
            for (std::size_t end = 5; end < 12; end += 2) {
                strut.values[end] = UINT32_MAX;
            }
        } else {
            continue;
        }
        struts.push_back(strut);
    }
    return struts;
}

} // namespace

// Example: a screen at (1920,0) sized 1280x720 with ratio 1.5 is (1920,0) sized 1920x1080 in root
// pixels.
QRectF nativeScreenGeometry(const QScreen& screen) {
    const QRectF logical = screen.geometry();
    return {logical.topLeft(), logical.size() * screen.devicePixelRatio()};
}

// The first screen whose native rect holds the point decides the ratio: with the screen above,
// native (2880,540) gives (1920,0) + (960,540)/1.5 = (2560,360).
QPointF logicalPointFromNative(QPointF native) {
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (holds(nativeScreenGeometry(*screen), native)) {
            const QPointF origin = screen->geometry().topLeft();
            return origin + (native - origin) / screen->devicePixelRatio();
        }
    }
    return native;
}

// The inverse of nativeScreenGeometry for a rect on `screen`: the offset from the screen's origin
// and the size are divided by that screen's ratio.
QRectF logicalRectFromNative(const QRectF& native, const QScreen& screen) {
    const QPointF origin = screen.geometry().topLeft();
    const double ratio = screen.devicePixelRatio();
    return {origin + (native.topLeft() - origin) / ratio, native.size() / ratio};
}

// Qt's available geometry is also the result when there is no X11 application interface or no
// client list.
QList<QRectF> workAreas(const QList<QScreen*>& screens) {
    QList<QRectF> areas;
    for (const QScreen* screen : screens) {
        areas.append(screen->availableGeometry());
    }
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr) {
        return areas;
    }
    xcb_connection_t* connection = x11->connection();
    // Struts are measured against the connection's first root, whose size anchors the bottom and
    // right struts.
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const auto struts = listedStruts(connection, root->root);
    if (!struts) {
        return areas;
    }
    const QSizeF rootSize(root->width_in_pixels, root->height_in_pixels);
    // `areas` already holds one entry per screen in the same order, so index i lines up.
    for (qsizetype i = 0; i < screens.size(); ++i) {
        QRectF area = nativeScreenGeometry(*screens[i]);
        // Every strut is tried on every screen; one on another monitor fails the overlap or depth
        // test, e.g. a 30-pixel left strut leaves a monitor starting at x 1920 as it is.
        for (const Strut& strut : *struts) {
            area = withoutStrut(area, strut, rootSize);
        }
        areas[i] = logicalRectFromNative(area, *screens[i]);
    }
    return areas;
}

} // namespace mirelo
