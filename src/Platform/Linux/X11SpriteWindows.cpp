/*
 * Builds XRender sprite windows on Qt's xcb connection. create() checks the connection, RENDER and
 * the byte order, caches the ARGB32 format and the formats of the 32-bit visuals, and then passes
 * the host's picture format and the ARGB32 format to X11SpriteWindow. Each sprite window owns a
 * child window, a picture drawing onto it, and a map of uploaded pictures to their sizes.
 * addPicture fills that map, paint composites from it, and the destructor frees what remains.
 * Expose events reach a sprite window only while a handler is set, through a native event filter
 * that gathers each series into one region.
 */
#include "Platform/Linux/X11SpriteWindows.h"

#include "Support/Log.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace mirelo {

namespace {

constexpr uint8_t kDepthWithAlpha = 32;

// Coordinates and sizes are narrowed to the 16-bit fields that the protocol's rectangles carry.
std::vector<xcb_rectangle_t> rectanglesOf(const QRegion& region) {
    std::vector<xcb_rectangle_t> rectangles;
    rectangles.reserve(std::size_t(region.rectCount()));
    for (const QRect& rect : region) {
        rectangles.push_back(xcb_rectangle_t{int16_t(rect.x()), int16_t(rect.y()), uint16_t(rect.width()),
                                             uint16_t(rect.height())});
    }
    return rectangles;
}

class X11SpriteWindow final : public SpriteWindow, private QAbstractNativeEventFilter {
public:
    X11SpriteWindow(xcb_connection_t* connection, xcb_window_t host, uint32_t windowFormat,
                    uint32_t pictureFormat)
        : m_connection(connection)
        , m_window(xcb_generate_id(connection))
        , m_picture(xcb_generate_id(connection))
        , m_pictureFormat(pictureFormat) {
        // The host's depth and visual; a background of 0 (transparent at this depth), a
        // border pixel, which a depth other than the root's needs, and Expose events, which
        // Qt passes to native event filters before it ignores them (the window is not Qt's).
        const uint32_t values[] = {0, 0, XCB_EVENT_MASK_EXPOSURE};
        // The window starts at 0,0 with size 1×1 and no border, and stays unmapped until
        // setGeometry places it.
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, m_window, host, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                             m_window, 0, 0, 0, nullptr);
        // m_picture draws into the window itself in the host visual's format; paint clips, clears
        // and composites into it.
        xcb_render_create_picture(connection, m_picture, m_window, windowFormat, 0, nullptr);
        // Rows of an image go in requests no longer than the server takes.
        m_maximumRequestBytes = std::size_t(xcb_get_maximum_request_length(connection)) * 4;
    }

    // The event filter's own destructor takes it out of the application's.
    ~X11SpriteWindow() override {
        // Pictures still in the map are freed first, then the window's own picture, then the
        // window; the flush sends these requests, since no later frame will.
        for (const auto& [picture, size] : m_pictures) {
            xcb_render_free_picture(m_connection, picture);
        }
        xcb_render_free_picture(m_connection, m_picture);
        xcb_destroy_window(m_connection, m_window);
        xcb_flush(m_connection);
    }

    // Returns 0 for a null image; otherwise returns the new picture's id, which paint and
    // removePicture look up in m_pictures.
    Picture addPicture(const QImage& source) override {
        if (source.isNull()) {
            return 0;
        }
        // Premultiplied ARGB32 holds each pixel as 0xAARRGGBB, the layout isArgb32 demands, so on
        // the little-endian server that create() requires, the rows can be sent unchanged.
        const QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const xcb_pixmap_t pixmap = xcb_generate_id(m_connection);
        xcb_create_pixmap(m_connection, kDepthWithAlpha, pixmap, m_window, uint16_t(image.width()),
                          uint16_t(image.height()));
        const xcb_gcontext_t gc = xcb_generate_id(m_connection);
        xcb_create_gc(m_connection, gc, pixmap, 0, nullptr);
        const std::size_t stride = std::size_t(image.bytesPerLine());
        // For example, with 262140 bytes allowed and a 24-byte request header, a 1000-pixel-wide
        // image (stride 4000) goes 65 rows per request, so 200 rows go as 65, 65, 65 and 5; the
        // count is never below one.
        const int rowsPerRequest =
            std::max(1, int((m_maximumRequestBytes - sizeof(xcb_put_image_request_t)) / stride));
        for (int row = 0; row < image.height(); row += rowsPerRequest) {
            const int rows = std::min(rowsPerRequest, image.height() - row);
            xcb_put_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(image.width()),
                          uint16_t(rows), 0, int16_t(row), 0, kDepthWithAlpha, uint32_t(stride * rows),
                          image.constScanLine(row));
        }
        // The graphics context is needed only for the uploads above.
        xcb_free_gc(m_connection, gc);
        const xcb_render_picture_t picture = xcb_generate_id(m_connection);
        xcb_render_create_picture(m_connection, picture, pixmap, m_pictureFormat, 0, nullptr);
        // The picture keeps the pixmap's pixels.
        xcb_free_pixmap(m_connection, pixmap);
        // The size is kept because compositing needs the width and height of the area it copies.
        m_pictures.emplace(picture, image.size());
        return picture;
    }

    // Ids that are not in the map, such as 0 or one already removed, are ignored, so nothing is
    // freed twice.
    void removePicture(Picture picture) override {
        if (m_pictures.erase(picture) > 0) {
            xcb_render_free_picture(m_connection, picture);
        }
    }

    void setGeometry(const QRect& rect) override {
        // X rejects windows of zero width or height, so an empty rect becomes 1×1.
        const uint32_t values[] = {uint32_t(rect.x()), uint32_t(rect.y()),
                                   uint32_t(std::max(rect.width(), 1)), uint32_t(std::max(rect.height(), 1))};
        xcb_configure_window(m_connection, m_window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        // The window is mapped only once, on the first call, so it first appears already placed.
        if (!m_mapped) {
            m_mapped = true;
            xcb_map_window(m_connection, m_window);
        }
        xcb_flush(m_connection);
    }

    void setExposeHandler(std::function<void(const QRegion&)> handler) override {
        m_exposeHandler = std::move(handler);
        // Rectangles gathered for an earlier handler are dropped so the new one never receives
        // them.
        m_exposed = {};
        if (m_exposeHandler) {
            QCoreApplication::instance()->installNativeEventFilter(this);
        } else {
            QCoreApplication::instance()->removeNativeEventFilter(this);
        }
    }

    void paint(const QRegion& region, const std::vector<Placement>& pictures) override {
        if (region.isEmpty()) {
            return;
        }
        // The clip is replaced on every frame and limits both the clear and every composite to the
        // region.
        const std::vector<xcb_rectangle_t> rectangles = rectanglesOf(region);
        xcb_render_set_picture_clip_rectangles(m_connection, m_picture, 0, 0, uint32_t(rectangles.size()),
                                               rectangles.data());
        const xcb_render_color_t transparent{0, 0, 0, 0};
        // The Src operator writes transparent pixels in place of the old ones instead of blending
        // over them, which clears the region.
        xcb_render_fill_rectangles(m_connection, XCB_RENDER_PICT_OP_SRC, m_picture, transparent,
                                   uint32_t(rectangles.size()), rectangles.data());
        // Pictures are drawn in vector order, so later entries lie on top; unknown ids and zero or
        // negative opacity are skipped.
        for (const Placement& placement : pictures) {
            const auto found = m_pictures.find(placement.picture);
            if (found == m_pictures.end() || placement.opacity <= 0) {
                continue;
            }
            xcb_render_picture_t mask = XCB_RENDER_PICTURE_NONE;
            if (placement.opacity < 1) {
                mask = xcb_generate_id(m_connection);
                // The opacity becomes a 16-bit alpha for a one-pixel solid mask that scales each
                // source pixel; 0.5 gives lround(32767.5) = 32768.
                const auto alpha = uint16_t(std::lround(placement.opacity * 0xffff));
                xcb_render_create_solid_fill(m_connection, mask, xcb_render_color_t{0, 0, 0, alpha});
            }
            xcb_render_composite(m_connection, XCB_RENDER_PICT_OP_OVER, placement.picture, mask, m_picture, 0,
                                 0, 0, 0, int16_t(placement.topLeft.x()), int16_t(placement.topLeft.y()),
                                 uint16_t(found->second.width()), uint16_t(found->second.height()));
            if (mask != XCB_RENDER_PICTURE_NONE) {
                xcb_render_free_picture(m_connection, mask);
            }
        }
        // The flush ends the frame, so it reaches the server now rather than at Qt's next flush.
        xcb_flush(m_connection);
    }

private:
    // Only Expose events for m_window are claimed; returning false passes every other event on to
    // Qt unchanged.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") {
            return false;
        }
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit of response_type marks events delivered by SendEvent, so masking it off
        // treats those as Expose too.
        if ((event->response_type & 0x7f) != XCB_EXPOSE) {
            return false;
        }
        const auto* expose = static_cast<const xcb_expose_event_t*>(message);
        if (expose->window != m_window) {
            return false;
        }
        // A series of Expose events ends with one whose count is 0.
        m_exposed += QRect(expose->x, expose->y, expose->width, expose->height);
        if (expose->count == 0 && m_exposeHandler) {
            const QRegion exposed = std::exchange(m_exposed, {});
            m_exposeHandler(exposed);
        }
        // Returning true stops Qt from handling the event any further.
        return true;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_window;
    xcb_render_picture_t m_picture;
    uint32_t m_pictureFormat;
    // This is the server's limit, which is given in 4-byte units, times 4; for example, 65535
    // units gives 262140 bytes.
    std::size_t m_maximumRequestBytes = 0;
    bool m_mapped = false;
    std::unordered_map<Picture, QSize> m_pictures;
    std::function<void(const QRegion&)> m_exposeHandler;
    // The union of the current Expose series, emptied each time it is handed to the handler.
    QRegion m_exposed;
};

// Matches a direct format of depth 32 whose pixel is 0xAARRGGBB, 8 bits per channel; if several
// formats match, the last one listed is kept.
bool isArgb32(const xcb_render_pictforminfo_t& format) {
    const xcb_render_directformat_t& d = format.direct;
    return format.type == XCB_RENDER_PICT_TYPE_DIRECT && format.depth == kDepthWithAlpha &&
           d.alpha_shift == 24 && d.alpha_mask == 0xff && d.red_shift == 16 && d.red_mask == 0xff &&
           d.green_shift == 8 && d.green_mask == 0xff && d.blue_shift == 0 && d.blue_mask == 0xff;
}

} // namespace

// Only the first failure of this object is logged; later ones are silent.
void X11SpriteWindows::logFailureOnce(const QString& reason) {
    if (!m_hasLoggedFailure) {
        m_hasLoggedFailure = true;
        logLine(QStringLiteral("⚠️ Overlay: the companion is drawn by Qt (%1)").arg(reason));
    }
}

std::unique_ptr<SpriteWindow> X11SpriteWindows::create(quintptr host) {
    // nativeInterface gives null when Qt is running on a platform other than X11.
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        logFailureOnce(QStringLiteral("not on X11"));
        return nullptr;
    }
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(connection, &xcb_render_id);
    if (render == nullptr || render->present == 0) {
        logFailureOnce(QStringLiteral("the X server has no RENDER extension"));
        return nullptr;
    }
    // Both the server and this machine must be little-endian so that QImage's bytes go out as they
    // are.
    if (xcb_get_setup(connection)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        QSysInfo::ByteOrder != QSysInfo::LittleEndian) {
        logFailureOnce(QStringLiteral("the X server takes images in another byte order"));
        return nullptr;
    }
    // Formats are asked for once per object, and the result is cached even when the reply fails;
    // the cache is then empty, so every later create() fails without asking again.
    if (!m_formats) {
        Formats formats;
        auto* reply = xcb_render_query_pict_formats_reply(connection,
                                                          xcb_render_query_pict_formats(connection), nullptr);
        if (reply != nullptr) {
            for (auto it = xcb_render_query_pict_formats_formats_iterator(reply); it.rem > 0;
                 xcb_render_pictforminfo_next(&it)) {
                if (isArgb32(*it.data)) {
                    formats.argb32 = it.data->id;
                }
            }
            for (auto screen = xcb_render_query_pict_formats_screens_iterator(reply); screen.rem > 0;
                 xcb_render_pictscreen_next(&screen)) {
                for (auto depth = xcb_render_pictscreen_depths_iterator(screen.data); depth.rem > 0;
                     xcb_render_pictdepth_next(&depth)) {
                    // Only depth-32 visuals are kept, since the window must have an alpha channel.
                    if (depth.data->depth != kDepthWithAlpha) {
                        continue;
                    }
                    for (auto visual = xcb_render_pictdepth_visuals_iterator(depth.data); visual.rem > 0;
                         xcb_render_pictvisual_next(&visual)) {
                        formats.visuals.emplace_back(visual.data->visual, visual.data->format);
                    }
                }
            }
            // xcb replies are allocated with malloc and are freed with free.
            std::free(reply);
        }
        m_formats = formats;
    }
    const auto id = static_cast<xcb_window_t>(host);
    auto* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, id), nullptr);
    // When the attributes query fails, the visual is 0, which matches no entry, and the log says
    // the window does not exist.
    const uint32_t visual = attributes != nullptr ? attributes->visual : 0;
    std::free(attributes);
    const auto format = std::find_if(m_formats->visuals.begin(), m_formats->visuals.end(),
                                     [visual](const auto& entry) { return entry.first == visual; });
    if (m_formats->argb32 == 0 || format == m_formats->visuals.end()) {
        logFailureOnce(visual == 0 ? QStringLiteral("no such window")
                                   : QStringLiteral("the overlay window has no alpha channel"));
        return nullptr;
    }
    // The host visual's format is for the window's picture; the ARGB32 format is for the uploaded
    // sprites.
    return std::make_unique<X11SpriteWindow>(connection, id, format->second, m_formats->argb32);
}

} // namespace mirelo
