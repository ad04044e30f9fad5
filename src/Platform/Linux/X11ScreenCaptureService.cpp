#include "Platform/Linux/X11ScreenCaptureService.h"

#include "Platform/GlobalCoordinates.h"
#include "Platform/Linux/DeferredLibraries.h"
#include "Platform/Linux/X11CaptureRequirements.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"

#include <QGuiApplication>
#include <QHash>
#include <QRect>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <utility>
#include <vector>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace mirelo {

namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename R> using Reply = std::unique_ptr<R, FreeDeleter>;

[[noreturn]] void fail(X11ScreenCaptureService::ErrorCode code, const QString& description) {
    throw PlatformError(X11ScreenCaptureService::errorDomain(), code, description);
}

struct Monitor {
    quint32 displayId = 0;
    QRect rect; // X pixels, top-left origin
};

struct PictureFormat {
    xcb_render_pictformat_t id = 0;
    bool hasAlpha = false;
};

struct TopLevel {
    xcb_window_t window = 0;
    xcb_visualid_t visual = 0;
    QRect outerRect; // border included; empty when the geometry could not be read
};

// The monitors and the viewable top-levels (bottom to top) at one moment, and the root's
// background pixmap (0 for none): what both the content and the images are made from.
struct Listing {
    QList<Monitor> monitors;
    QList<TopLevel> topLevels;
    xcb_pixmap_t background = 0;
};

// `image` as JPEG; empty when the encoder yields nothing. Each thread keeps a compressor
// of its own, so encoders on several threads never share one.
QByteArray encodeJpeg(const QImage& image, int quality) {
    if (image.isNull()) {
        return {};
    }
    if (const auto problem = turboJpegLibrary().problem()) {
        // The turn reports the description alone: the log names the library, once.
        static std::once_flag reported;
        std::call_once(reported, [&] {
            logLine(QStringLiteral("⚠️ Screen capture: no JPEG encoder: ") + *problem);
        });
        throw PlatformError(X11ScreenCaptureService::errorDomain(),
                            X11ScreenCaptureService::encoderUnavailable,
                            QStringLiteral("The screenshots could not be encoded"), *problem);
    }
    struct Compressor {
        tjhandle handle = tjInitCompress();
        ~Compressor() {
            if (handle != nullptr) {
                tjDestroy(handle);
            }
        }
    };
    thread_local Compressor compressor;
    if (compressor.handle == nullptr) {
        return {};
    }
    const QImage pixels = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
                              ? image
                              : image.convertToFormat(QImage::Format_RGB32);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    const int pixelFormat = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TJPF_BGRX : TJPF_XRGB;
    const int status =
        tjCompress2(compressor.handle, pixels.constBits(), pixels.width(), int(pixels.bytesPerLine()),
                    pixels.height(), pixelFormat, &buffer, &length, TJSAMP_420, quality, 0);
    QByteArray data;
    if (status == 0 && buffer != nullptr) {
        data = QByteArray(reinterpret_cast<const char*>(buffer), qsizetype(length));
    }
    tjFree(buffer);
    return data;
}

int jpegQuality(double compressionFactor) {
    return std::clamp(int(std::lround(compressionFactor * 100)), 1, 100);
}

// `composed` at `size`. Qt's smooth scaling averages the covered source area when reducing
// (SIMD, split over threads for large images). Without `owned`, the result may share
// `composed`'s pixels.
QImage scaledTo(const QImage& composed, QSize size, bool owned) {
    if (size == composed.size()) {
        return owned ? composed.copy() : composed;
    }
    return composed.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QSize clampedSize(qint64 width, qint64 height) {
    return {int(std::clamp<qint64>(width, 0, 1 << 15)), int(std::clamp<qint64>(height, 0, 1 << 15))};
}

// Blocks the capture thread hands to other executors, waited for on the capture thread.
// A block its executor drops unrun (the executor was destroyed) counts as ended. The
// destructor waits too, so that nothing a block reads goes away under it.
class FanOut {
public:
    FanOut() = default;
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;
    ~FanOut() { wait(); }

    void post(const Executor& executor, std::function<void()> job) {
        {
            const std::lock_guard lock(m_state->mutex);
            ++m_state->pending;
        }
        executor.post([job = std::move(job), ticket = std::make_shared<Ticket>(m_state)] { job(); });
    }

    void wait() {
        std::unique_lock lock(m_state->mutex);
        m_state->ended.wait(lock, [this] { return m_state->pending == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        int pending = 0;
    };
    // Ends where the block is destroyed: after it ran on the executor's thread, or unrun
    // with the executor.
    struct Ticket {
        explicit Ticket(std::shared_ptr<State> state)
            : state(std::move(state)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            const std::lock_guard lock(state->mutex);
            --state->pending;
            state->ended.notify_all();
        }
        std::shared_ptr<State> state;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Which monitors' images still need their part of the shared segment. A part goes to a
// later monitor once the image in it has been scaled (or encoded, when it is not scaled),
// or when the block that would have used it is dropped.
class SegmentParts {
public:
    explicit SegmentParts(qsizetype count)
        : m_state(std::make_shared<State>()) {
        m_state->released.assign(size_t(count), false);
    }

    void release(qsizetype index) const {
        const std::lock_guard lock(m_state->mutex);
        m_state->released[size_t(index)] = true;
        m_state->changed.notify_all();
    }

    // Whether monitor `index`'s part is free; with `wait`, once it is.
    bool isReleased(qsizetype index, bool wait) const {
        std::unique_lock lock(m_state->mutex);
        if (wait) {
            m_state->changed.wait(lock, [&] { return bool(m_state->released[size_t(index)]); });
        }
        return m_state->released[size_t(index)];
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<bool> released;
    };
    std::shared_ptr<State> m_state;
};

// Frees monitor `index`'s part of the segment as it goes, if nothing freed it before.
class SegmentPartHold {
public:
    SegmentPartHold(SegmentParts parts, qsizetype index)
        : m_parts(std::move(parts))
        , m_index(index) {}
    SegmentPartHold(const SegmentPartHold&) = delete;
    SegmentPartHold& operator=(const SegmentPartHold&) = delete;
    ~SegmentPartHold() { m_parts.release(m_index); }

private:
    SegmentParts m_parts;
    qsizetype m_index;
};

} // namespace

// Everything that talks to the X server. Used only on the capture thread, but for
// setEncoders(), which any thread may call.
class X11ScreenCaptureService::Worker {
public:
    Worker(QByteArray displayName, size_t segmentBudget)
        : m_displayName(std::move(displayName))
        , m_segmentBudget(segmentBudget) {}
    ~Worker() { disconnect(); }

    // The executors that scale and encode the displays' images; none: the capture thread
    // does it itself.
    void setEncoders(std::vector<const Executor*> encoders) {
        const std::lock_guard lock(m_encodersMutex);
        m_encoders = std::move(encoders);
    }

    ShareableContent shareableContent(const QSet<quint32>& ownWindows, const QString& bundleIdentifier,
                                      double primaryHeight);
    QImage captureImage(quint32 displayId, const QSet<quint32>& excludedWindows, QSize size);
    QList<DisplayJpeg> displayJpegs(const QSet<quint32>& ownWindows, const QString& bundleIdentifier,
                                    double primaryHeight, const DisplayJpegsRequest& request);

    // Connected, with the segment when the server shares memory.
    bool isReadyToCapture() const {
        return m_connection != nullptr && xcb_connection_has_error(m_connection) == 0 &&
               (m_shmAddress != nullptr || !m_hasShm);
    }
    size_t segmentSize() const { return m_shmSize; }
    // Gives the segment back; the next read makes it again.
    void releaseSegment();

private:
    void ensureConnected();
    void disconnect();
    [[noreturn]] void failLost();
    // A missing reply is an X error (the window went away: skip it) unless the connection
    // itself is gone.
    template <typename R> Reply<R> reply(R* raw) {
        if (raw == nullptr && xcb_connection_has_error(m_connection) != 0) {
            failLost();
        }
        return Reply<R>(raw);
    }
    xcb_atom_t atom(const char* name);
    QList<Monitor> monitors();
    QList<xcb_window_t> rootChildren();
    Listing list();
    QList<CapturableWindow> windowsOf(const QList<TopLevel>& topLevels, const QSet<quint32>& ownWindows,
                                      const QString& bundleIdentifier);
    struct Client {
        xcb_window_t window = 0;
        QByteArray wmClass;
    };
    QHash<xcb_window_t, Client> clientWindows(const QList<xcb_window_t>& topLevels);
    void checkPixelFormat();
    void ensureCanvas(QSize size);
    // Draws the monitor's area of the screen, without `excludedWindows`, on the canvas.
    void compose(const QRect& area, const Listing& listing, const QSet<quint32>& excludedWindows);
    // The shared segment, at least `size` bytes; false when there is none (and can be none).
    bool ensureSegment(size_t size);
    // Reads `size` of the canvas: into the segment at `offset` when there is one (the image
    // then uses the segment's memory), else over the connection. Two steps, so that several
    // reads can be on their way at once. A null image: the read failed.
    struct PendingRead {
        xcb_shm_get_image_cookie_t shared{};
        xcb_get_image_cookie_t plain{};
        QSize size;
        size_t offset = 0;
    };
    PendingRead requestCanvas(QSize size, size_t offset);
    QImage canvasImage(const PendingRead& read);
    void dropPendingErrors();

    QByteArray m_displayName;
    size_t m_segmentBudget = 0;
    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
    bool m_hasMonitorList = false;
    bool m_hasShm = false;
    // Each fallback is logged once, not at every reconnection.
    bool m_loggedNoMonitorList = false;
    bool m_loggedNoShmExtension = false;
    bool m_loggedNoSharedSegment = false;
    bool m_rootPixelsSupported = false;
    xcb_render_pictformat_t m_rootFormat = 0;
    QHash<xcb_visualid_t, PictureFormat> m_visualFormats;
    xcb_atom_t m_wmState = 0;
    xcb_atom_t m_rootPixmapId = 0;

    xcb_pixmap_t m_canvas = 0;
    xcb_render_picture_t m_canvasPicture = 0;
    QSize m_canvasSize;

    xcb_shm_seg_t m_shmSegment = 0;
    void* m_shmAddress = nullptr;
    size_t m_shmSize = 0;

    std::mutex m_encodersMutex;
    std::vector<const Executor*> m_encoders;
};

void X11ScreenCaptureService::Worker::failLost() {
    disconnect();
    fail(connectionLost, QStringLiteral("The connection to the X display was lost"));
}

void X11ScreenCaptureService::Worker::disconnect() {
    if (m_shmAddress != nullptr) {
        shmdt(m_shmAddress);
        m_shmAddress = nullptr;
    }
    m_shmSize = 0;
    m_shmSegment = 0;
    m_canvas = 0;
    m_canvasPicture = 0;
    m_canvasSize = {};
    m_visualFormats.clear();
    if (m_connection != nullptr) {
        // Server-side resources go with the connection.
        xcb_disconnect(m_connection);
        m_connection = nullptr;
    }
    m_screen = nullptr;
}

xcb_atom_t X11ScreenCaptureService::Worker::atom(const char* name) {
    auto atomReply = reply(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return atomReply ? atomReply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

void X11ScreenCaptureService::Worker::ensureConnected() {
    if (m_connection != nullptr && xcb_connection_has_error(m_connection) == 0) {
        return;
    }
    disconnect();
    int screenNumber = 0;
    xcb_connection_t* connection =
        xcb_connect(m_displayName.isEmpty() ? nullptr : m_displayName.constData(), &screenNumber);
    if (const int error = xcb_connection_has_error(connection); error != 0) {
        xcb_disconnect(connection);
        const QString name = m_displayName.isEmpty() ? QString::fromLocal8Bit(qgetenv("DISPLAY"))
                                                     : QString::fromLocal8Bit(m_displayName);
        fail(cannotConnect,
             QStringLiteral("Cannot connect to the X display \"%1\" (error %2)").arg(name).arg(error));
    }
    m_connection = connection;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    m_screen = screens.data;

    if (const auto missing = missingCaptureExtension(m_connection)) {
        disconnect();
        fail(missingExtension, *missing);
    }

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(m_connection, &xcb_randr_id);
    if (randr != nullptr && randr->present != 0) {
        auto version = reply(xcb_randr_query_version_reply(
            m_connection, xcb_randr_query_version(m_connection, 1, 5), nullptr));
        m_hasMonitorList = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    if (!m_hasMonitorList && !std::exchange(m_loggedNoMonitorList, true)) {
        logLine(QStringLiteral("⚠️ Screen capture: the X server has no RandR 1.5 monitor list; the whole "
                               "screen counts as one display"));
    }
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(m_connection, &xcb_shm_id);
    if (shm != nullptr && shm->present != 0) {
        auto version =
            reply(xcb_shm_query_version_reply(m_connection, xcb_shm_query_version(m_connection), nullptr));
        m_hasShm = bool(version);
    }
    if (!m_hasShm && !std::exchange(m_loggedNoShmExtension, true)) {
        logLine(QStringLiteral("⚠️ Screen capture: the X server has no MIT-SHM; images are read over the "
                               "connection"));
    }

    // Pixels are read as 32-bit words with the colour in the low 24 bits, host byte order.
    m_rootPixelsSupported = false;
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    const bool hostIsLittleEndian = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
    const bool serverIsLittleEndian = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == 24 && formats.data->bits_per_pixel == 32) {
            m_rootPixelsSupported = m_screen->root_depth == 24 && hostIsLittleEndian == serverIsLittleEndian;
        }
    }

    auto pictFormats = reply(xcb_render_query_pict_formats_reply(
        m_connection, xcb_render_query_pict_formats(m_connection), nullptr));
    if (!pictFormats) {
        disconnect();
        fail(missingExtension, QStringLiteral("The X server's RENDER extension lists no picture formats"));
    }
    QHash<xcb_render_pictformat_t, bool> alphaByFormat;
    for (auto info = xcb_render_query_pict_formats_formats_iterator(pictFormats.get()); info.rem > 0;
         xcb_render_pictforminfo_next(&info)) {
        alphaByFormat.insert(info.data->id, info.data->direct.alpha_mask != 0);
    }
    for (auto screen = xcb_render_query_pict_formats_screens_iterator(pictFormats.get()); screen.rem > 0;
         xcb_render_pictscreen_next(&screen)) {
        for (auto depth = xcb_render_pictscreen_depths_iterator(screen.data); depth.rem > 0;
             xcb_render_pictdepth_next(&depth)) {
            for (auto visual = xcb_render_pictdepth_visuals_iterator(depth.data); visual.rem > 0;
                 xcb_render_pictvisual_next(&visual)) {
                m_visualFormats.insert(visual.data->visual,
                                       {visual.data->format, alphaByFormat.value(visual.data->format)});
            }
        }
    }
    m_rootFormat = m_visualFormats.value(m_screen->root_visual).id;

    m_wmState = atom("WM_STATE");
    m_rootPixmapId = atom("_XROOTPMAP_ID");
    // Keeps every top-level's contents in a pixmap of its own, also without a compositing
    // manager, for as long as this connection lives.
    xcb_composite_redirect_subwindows(m_connection, m_screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
}

QList<Monitor> X11ScreenCaptureService::Worker::monitors() {
    QList<Monitor> result;
    if (m_hasMonitorList) {
        auto list = reply(xcb_randr_get_monitors_reply(
            m_connection, xcb_randr_get_monitors(m_connection, m_screen->root, 1), nullptr));
        if (list) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(list.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                result.append(
                    {it.data->name, QRect(it.data->x, it.data->y, it.data->width, it.data->height)});
            }
            return result;
        }
    }
    result.append({0, QRect(0, 0, m_screen->width_in_pixels, m_screen->height_in_pixels)});
    return result;
}

QList<xcb_window_t> X11ScreenCaptureService::Worker::rootChildren() {
    auto tree =
        reply(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_screen->root), nullptr));
    if (!tree) {
        return {};
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return QList<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
}

// The client window of each top-level: the top-level itself, or the window carrying
// WM_STATE inside a window manager's frame, searched a few levels down; with the client's
// WM_CLASS. One round trip per level: the state, the children and the class of every
// candidate are asked for together.
QHash<xcb_window_t, X11ScreenCaptureService::Worker::Client>
X11ScreenCaptureService::Worker::clientWindows(const QList<xcb_window_t>& topLevels) {
    QHash<xcb_window_t, Client> clients;
    QList<std::pair<xcb_window_t, xcb_window_t>> level; // (top-level, candidate)
    for (xcb_window_t window : topLevels) {
        level.append({window, window});
    }
    constexpr int searchedLevels = 3;
    for (int depth = 0; depth < searchedLevels && !level.isEmpty(); ++depth) {
        struct Cookies {
            xcb_get_property_cookie_t state;
            xcb_query_tree_cookie_t tree;
            xcb_get_property_cookie_t wmClass;
        };
        QList<Cookies> cookies;
        for (const auto& [top, candidate] : level) {
            cookies.append(
                {xcb_get_property(m_connection, 0, candidate, m_wmState, XCB_ATOM_ANY, 0, 0),
                 xcb_query_tree(m_connection, candidate),
                 xcb_get_property(m_connection, 0, candidate, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64)});
        }
        QSet<xcb_window_t> found;
        std::vector<Reply<xcb_query_tree_reply_t>> trees;
        for (qsizetype i = 0; i < level.size(); ++i) {
            auto state = reply(xcb_get_property_reply(m_connection, cookies[i].state, nullptr));
            trees.push_back(reply(xcb_query_tree_reply(m_connection, cookies[i].tree, nullptr)));
            auto wmClass = reply(xcb_get_property_reply(m_connection, cookies[i].wmClass, nullptr));
            const auto [top, candidate] = level[i];
            const bool isClient = state && state->type != XCB_ATOM_NONE && !found.contains(top);
            // A top-level without a client found below it stands for itself.
            if (depth == 0 || isClient) {
                Client client{candidate, {}};
                if (wmClass && wmClass->format == 8) {
                    client.wmClass =
                        QByteArray(static_cast<const char*>(xcb_get_property_value(wmClass.get())),
                                   xcb_get_property_value_length(wmClass.get()));
                }
                clients.insert(top, client);
            }
            if (isClient) {
                found.insert(top);
            }
        }
        QList<std::pair<xcb_window_t, xcb_window_t>> next;
        for (qsizetype i = 0; i < level.size(); ++i) {
            const xcb_window_t top = level[i].first;
            if (!trees[size_t(i)] || found.contains(top)) {
                continue;
            }
            const xcb_query_tree_reply_t* tree = trees[size_t(i)].get();
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int child = 0; child < xcb_query_tree_children_length(tree); ++child) {
                next.append({top, children[child]});
            }
        }
        level = std::move(next);
    }
    return clients;
}

Listing X11ScreenCaptureService::Worker::list() {
    Listing listing;
    listing.monitors = monitors();
    const QList<xcb_window_t> children = rootChildren();
    QList<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> cookies;
    for (xcb_window_t child : children) {
        cookies.append(
            {xcb_get_window_attributes(m_connection, child), xcb_get_geometry(m_connection, child)});
    }
    const xcb_get_property_cookie_t background =
        xcb_get_property(m_connection, 0, m_screen->root, m_rootPixmapId, XCB_ATOM_PIXMAP, 0, 1);
    for (qsizetype i = 0; i < children.size(); ++i) {
        auto attributes = reply(xcb_get_window_attributes_reply(m_connection, cookies[i].first, nullptr));
        auto geometry = reply(xcb_get_geometry_reply(m_connection, cookies[i].second, nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            continue;
        }
        QRect outer;
        if (geometry) {
            const int border = geometry->border_width;
            outer =
                QRect(geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border);
        }
        listing.topLevels.append({children[i], attributes->visual, outer});
    }
    auto backgroundPixmap = reply(xcb_get_property_reply(m_connection, background, nullptr));
    if (backgroundPixmap && backgroundPixmap->type == XCB_ATOM_PIXMAP &&
        xcb_get_property_value_length(backgroundPixmap.get()) >= 4) {
        listing.background =
            *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(backgroundPixmap.get()));
    }
    return listing;
}

QList<CapturableWindow> X11ScreenCaptureService::Worker::windowsOf(const QList<TopLevel>& topLevels,
                                                                   const QSet<quint32>& ownWindows,
                                                                   const QString& bundleIdentifier) {
    QList<xcb_window_t> onScreen;
    for (const TopLevel& topLevel : topLevels) {
        onScreen.append(topLevel.window);
    }
    const QHash<xcb_window_t, Client> clients = clientWindows(onScreen);
    QList<CapturableWindow> windows;
    for (xcb_window_t top : onScreen) {
        const Client client = clients.value(top, Client{top, {}});
        CapturableWindow window{top, std::nullopt};
        if (ownWindows.contains(top) || ownWindows.contains(client.window)) {
            window.owningApplicationIdentifier = bundleIdentifier;
        } else {
            // "instance\0class\0": the class names the application.
            const QList<QByteArray> parts = client.wmClass.split('\0');
            if (parts.size() >= 2 && !parts[1].isEmpty()) {
                window.owningApplicationIdentifier = QString::fromUtf8(parts[1]);
            }
        }
        windows.append(window);
    }
    return windows;
}

ShareableContent X11ScreenCaptureService::Worker::shareableContent(const QSet<quint32>& ownWindows,
                                                                   const QString& bundleIdentifier,
                                                                   double primaryHeight) {
    ensureConnected();
    const Listing listing = list();
    ShareableContent content;
    for (const Monitor& monitor : listing.monitors) {
        content.displays.append({monitor.displayId,
                                 globalRectFromTopLeft(QRectF(monitor.rect), primaryHeight),
                                 monitor.rect.width(), monitor.rect.height()});
    }
    content.windows = windowsOf(listing.topLevels, ownWindows, bundleIdentifier);
    dropPendingErrors();
    return content;
}

void X11ScreenCaptureService::Worker::checkPixelFormat() {
    if (!m_rootPixelsSupported || m_rootFormat == 0) {
        fail(unsupportedPixelFormat,
             QStringLiteral("The X screen's pixel format is not supported for capture"));
    }
}

void X11ScreenCaptureService::Worker::ensureCanvas(QSize size) {
    if (m_canvas != 0 && m_canvasSize.width() >= size.width() && m_canvasSize.height() >= size.height()) {
        return;
    }
    if (m_canvas != 0) {
        xcb_render_free_picture(m_connection, m_canvasPicture);
        xcb_free_pixmap(m_connection, m_canvas);
    }
    m_canvasSize = m_canvasSize.expandedTo(size);
    m_canvas = xcb_generate_id(m_connection);
    xcb_create_pixmap(m_connection, m_screen->root_depth, m_canvas, m_screen->root,
                      uint16_t(m_canvasSize.width()), uint16_t(m_canvasSize.height()));
    m_canvasPicture = xcb_generate_id(m_connection);
    xcb_render_create_picture(m_connection, m_canvasPicture, m_canvas, m_rootFormat, 0, nullptr);
}

void X11ScreenCaptureService::Worker::compose(const QRect& area, const Listing& listing,
                                              const QSet<quint32>& excludedWindows) {
    const xcb_rectangle_t whole{0, 0, uint16_t(area.width()), uint16_t(area.height())};
    xcb_render_fill_rectangles(m_connection, XCB_RENDER_PICT_OP_SRC, m_canvasPicture, {0, 0, 0, 0xFFFF}, 1,
                               &whole);
    if (listing.background != 0) {
        const xcb_render_picture_t picture = xcb_generate_id(m_connection);
        xcb_render_create_picture(m_connection, picture, listing.background, m_rootFormat, 0, nullptr);
        xcb_render_composite(m_connection, XCB_RENDER_PICT_OP_SRC, picture, XCB_NONE, m_canvasPicture,
                             int16_t(area.x()), int16_t(area.y()), 0, 0, 0, 0, whole.width, whole.height);
        xcb_render_free_picture(m_connection, picture);
    }
    for (const TopLevel& window : listing.topLevels) {
        if (!window.outerRect.intersects(area) || excludedWindows.contains(window.window)) {
            continue;
        }
        const auto format = m_visualFormats.constFind(window.visual);
        if (format == m_visualFormats.constEnd()) {
            continue;
        }
        const xcb_pixmap_t pixmap = xcb_generate_id(m_connection);
        xcb_composite_name_window_pixmap(m_connection, window.window, pixmap);
        const xcb_render_picture_t picture = xcb_generate_id(m_connection);
        xcb_render_create_picture(m_connection, picture, pixmap, format->id, 0, nullptr);
        xcb_render_composite(m_connection,
                             format->hasAlpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, picture,
                             XCB_NONE, m_canvasPicture, 0, 0, 0, 0, int16_t(window.outerRect.x() - area.x()),
                             int16_t(window.outerRect.y() - area.y()), uint16_t(window.outerRect.width()),
                             uint16_t(window.outerRect.height()));
        xcb_render_free_picture(m_connection, picture);
        xcb_free_pixmap(m_connection, pixmap);
    }
}

void X11ScreenCaptureService::Worker::releaseSegment() {
    if (m_shmAddress == nullptr) {
        return;
    }
    // The segment was marked for removal when it was made: it goes once the server has
    // detached too.
    xcb_shm_detach(m_connection, m_shmSegment);
    xcb_flush(m_connection);
    shmdt(m_shmAddress);
    m_shmAddress = nullptr;
    m_shmSize = 0;
    m_shmSegment = 0;
}

bool X11ScreenCaptureService::Worker::ensureSegment(size_t size) {
    if (!m_hasShm) {
        return false;
    }
    if (size <= m_shmSize) {
        return true;
    }
    releaseSegment();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* address = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (address != reinterpret_cast<void*>(-1)) {
        m_shmSegment = xcb_generate_id(m_connection);
        xcb_generic_error_t* error =
            xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, m_shmSegment, id, 0));
        if (error == nullptr) {
            m_shmAddress = address;
            m_shmSize = size;
        } else {
            std::free(error);
            shmdt(address);
            m_hasShm = false;
        }
    } else {
        m_hasShm = false;
    }
    if (id >= 0) {
        // Marked for removal now; it lives until both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
    }
    if (!m_hasShm && !std::exchange(m_loggedNoSharedSegment, true)) {
        // Typically a server on another host.
        logLine(QStringLiteral("⚠️ Screen capture: no shared memory with the X server; images are read "
                               "over the connection"));
    }
    return m_hasShm;
}

X11ScreenCaptureService::Worker::PendingRead X11ScreenCaptureService::Worker::requestCanvas(QSize size,
                                                                                            size_t offset) {
    PendingRead read;
    read.size = size;
    read.offset = offset;
    if (m_hasShm) {
        read.shared =
            xcb_shm_get_image(m_connection, m_canvas, 0, 0, uint16_t(size.width()), uint16_t(size.height()),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_shmSegment, uint32_t(offset));
    } else {
        read.plain = xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_canvas, 0, 0,
                                   uint16_t(size.width()), uint16_t(size.height()), ~0u);
    }
    return read;
}

// Takes no exception: reads that are still on their way must be collected first.
QImage X11ScreenCaptureService::Worker::canvasImage(const PendingRead& read) {
    const QSize size = read.size;
    if (m_hasShm) {
        Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(m_connection, read.shared, nullptr));
        if (!image) {
            return {};
        }
        return QImage(static_cast<const uchar*>(m_shmAddress) + read.offset, size.width(), size.height(),
                      size.width() * 4, QImage::Format_RGB32);
    }
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(m_connection, read.plain, nullptr));
    const size_t needed = size_t(size.width()) * size_t(size.height()) * 4;
    if (!image || size_t(xcb_get_image_data_length(image.get())) < needed) {
        return {};
    }
    // The image keeps the reply.
    xcb_get_image_reply_t* owned = image.release();
    return QImage(
        xcb_get_image_data(owned), size.width(), size.height(), size.width() * 4, QImage::Format_RGB32,
        [](void* reply) { std::free(reply); }, owned);
}

QImage X11ScreenCaptureService::Worker::captureImage(quint32 displayId, const QSet<quint32>& excludedWindows,
                                                     QSize size) {
    ensureConnected();
    checkPixelFormat();
    const Listing listing = list();
    const auto monitor = std::find_if(listing.monitors.begin(), listing.monitors.end(),
                                      [&](const Monitor& m) { return m.displayId == displayId; });
    if (monitor == listing.monitors.end()) {
        fail(displayGone, QStringLiteral("The display is no longer available"));
    }
    const QRect area = monitor->rect;
    ensureCanvas(area.size());
    compose(area, listing, excludedWindows);
    ensureSegment(size_t(area.width()) * size_t(area.height()) * 4);
    const QImage composed = canvasImage(requestCanvas(area.size(), 0));
    dropPendingErrors();
    if (composed.isNull()) {
        if (xcb_connection_has_error(m_connection) != 0) {
            failLost();
        }
        fail(displayGone, QStringLiteral("The display could not be read"));
    }
    // The composed image may lie in the reused segment; the result must own its pixels.
    return scaledTo(composed, size, true);
}

QList<DisplayJpeg> X11ScreenCaptureService::Worker::displayJpegs(const QSet<quint32>& ownWindows,
                                                                 const QString& bundleIdentifier,
                                                                 double primaryHeight,
                                                                 const DisplayJpegsRequest& request) {
    ensureConnected();
    const Listing listing = list();
    const QList<CapturableWindow> windows = windowsOf(listing.topLevels, ownWindows, bundleIdentifier);
    QSet<quint32> excluded;
    for (const CapturableWindow& window : windows) {
        if (window.owningApplicationIdentifier == request.excludedApplication) {
            excluded.insert(window.windowId);
        }
    }

    const qsizetype count = listing.monitors.size();
    QList<DisplayJpeg> shots(count);
    QSize largest;
    for (qsizetype i = 0; i < count; ++i) {
        const Monitor& monitor = listing.monitors[i];
        DisplayJpeg& shot = shots[i];
        shot.display = {monitor.displayId, globalRectFromTopLeft(QRectF(monitor.rect), primaryHeight),
                        monitor.rect.width(), monitor.rect.height()};
        shot.size = request.imageSize != nullptr ? request.imageSize(shot.display.width, shot.display.height)
                                                 : monitor.rect.size();
        shot.size = clampedSize(shot.size.width(), shot.size.height());
        largest = largest.expandedTo(monitor.rect.size());
    }
    if (count == 0) {
        dropPendingErrors();
        return shots;
    }
    try {
        checkPixelFormat();
    } catch (const PlatformError&) {
        for (DisplayJpeg& shot : shots) {
            shot.error = std::current_exception();
        }
        dropPendingErrors();
        return shots;
    }

    // Every monitor is drawn on the one canvas and read into a part of the segment. The
    // server carries the requests out in order, so a monitor is read before the next is
    // drawn, and the replies come back while the images already in are being encoded.
    const size_t partBytes = size_t(largest.width()) * size_t(largest.height()) * 4;
    const qsizetype parts = std::clamp<qsizetype>(qsizetype(m_segmentBudget / partBytes), 1, count);
    ensureCanvas(largest);
    ensureSegment(partBytes * size_t(parts));
    const SegmentParts inUse(count);
    QList<PendingRead> reads(count);
    qsizetype sent = 0;
    // Sends the drawing and reading of the next monitors whose part is free; with `wait`,
    // waits for the next one's.
    const auto sendNext = [&](bool wait) {
        while (sent < count && (sent < parts || inUse.isReleased(sent - parts, wait))) {
            compose(listing.monitors[sent].rect, listing, excluded);
            reads[sent] = requestCanvas(listing.monitors[sent].rect.size(), size_t(sent % parts) * partBytes);
            ++sent;
            wait = false;
        }
        xcb_flush(m_connection);
    };
    sendNext(false);

    const int quality = jpegQuality(request.compressionFactor);
    {
        FanOut encoding;
        for (qsizetype i = 0; i < count; ++i) {
            if (i == sent) {
                sendNext(true);
            }
            const QImage composed = canvasImage(reads[i]);
            DisplayJpeg* shot = &shots[i];
            if (composed.isNull()) {
                shot->error = std::make_exception_ptr(PlatformError(
                    errorDomain(), displayGone, QStringLiteral("The display could not be read")));
                inUse.release(i);
                sendNext(false);
                continue;
            }
            // Stands until the block runs; a block its encoder drops leaves it.
            shot->error = std::make_exception_ptr(PlatformError(
                errorDomain(), serviceDestroyed, QStringLiteral("The screen capture service was shut down")));
            auto encode = [composed, shot, quality, inUse, i,
                           hold = std::make_shared<SegmentPartHold>(inUse, i)] {
                try {
                    // Straight from the segment when no scaling is needed.
                    const QImage image = scaledTo(composed, shot->size, false);
                    if (shot->size != composed.size()) {
                        inUse.release(i);
                    }
                    shot->jpegData = encodeJpeg(image, quality);
                    shot->error = nullptr;
                } catch (...) {
                    shot->error = std::current_exception();
                }
                inUse.release(i);
            };
            {
                std::unique_lock lock(m_encodersMutex);
                if (!m_encoders.empty()) {
                    encoding.post(*m_encoders[size_t(i) % m_encoders.size()], std::move(encode));
                } else {
                    lock.unlock();
                    encode();
                }
            }
            sendNext(false);
        }
    } // every encoder is done with the segment here
    if (xcb_connection_has_error(m_connection) != 0) {
        failLost();
    }
    dropPendingErrors();
    return shots;
}

// Windows that vanish between listing and drawing leave errors behind; they only mean
// that window is missing from the image.
void X11ScreenCaptureService::Worker::dropPendingErrors() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        std::free(event);
    }
    if (xcb_connection_has_error(m_connection) != 0) {
        failLost();
    }
}

X11ScreenCaptureService::X11ScreenCaptureService(QString bundleIdentifier, QByteArray displayName,
                                                 size_t segmentBudget, double segmentQuietSeconds)
    : m_bundleIdentifier(std::move(bundleIdentifier))
    , m_segmentQuietSeconds(segmentQuietSeconds)
    , m_worker(std::make_shared<Worker>(std::move(displayName), segmentBudget))
    , m_queue(std::make_unique<Executor>(QStringLiteral("mirelo.capture"))) {}

void X11ScreenCaptureService::startEncoders() {
    if (!m_encoders.empty()) {
        return;
    }
    const int encoders = std::clamp(QThread::idealThreadCount(), 1, maximumEncoders);
    std::vector<const Executor*> pointers;
    for (int i = 0; i < encoders; ++i) {
        m_encoders.push_back(
            std::make_unique<Executor>(QStringLiteral("mirelo.capture.encode.%1").arg(i + 1)));
        pointers.push_back(m_encoders.back().get());
    }
    m_worker->setEncoders(std::move(pointers));
}

X11ScreenCaptureService::~X11ScreenCaptureService() {
    // A capture in progress encodes what is left on its own thread; blocks already handed to
    // the encoders are dropped with them.
    m_worker->setEncoders({});
    m_encoders.clear();
}

namespace {

// Counts a request as running for as long as it lives, unless the service has gone.
class RunningRequest {
public:
    RunningRequest(LifetimeGuard::Watch service, std::function<void()> ends)
        : m_service(std::move(service))
        , m_ends(std::move(ends)) {}
    RunningRequest(const RunningRequest&) = delete;
    RunningRequest& operator=(const RunningRequest&) = delete;
    ~RunningRequest() {
        if (m_service) {
            m_ends();
        }
    }

private:
    LifetimeGuard::Watch m_service;
    std::function<void()> m_ends;
};

} // namespace

template <typename T> Task<T> X11ScreenCaptureService::runOnCaptureThread(std::function<T(Worker&)> job) {
    // The jobs share the worker: the one running when the service goes keeps it until it ends.
    std::function<T()> work = [worker = m_worker, job = std::move(job)] {
        return job(*worker);
    };
    requestBegins();
    std::function<void()> ends = [this] {
        requestEnds();
    };
    const RunningRequest running(m_lifetime.watch(), std::move(ends));
    try {
        co_return co_await m_queue->run(std::move(work));
    } catch (const ExecutorStoppedError&) {
        fail(serviceDestroyed, QStringLiteral("The screen capture service was shut down"));
    }
}

void X11ScreenCaptureService::requestBegins() {
    ++m_requestsRunning;
    m_quietSpell.cancel();
}

void X11ScreenCaptureService::requestEnds() {
    if (--m_requestsRunning == 0) {
        restartQuietSpell();
    }
}

void X11ScreenCaptureService::restartQuietSpell() {
    m_quietSpell = Clock::current().schedule(m_segmentQuietSeconds, [this] { releaseSegment(); });
}

namespace {

// This program's windows, as Qt knows them. Main thread.
QSet<quint32> ownWindowIds() {
    QSet<quint32> ids;
    if (qGuiApp != nullptr) {
        for (QWindow* window : QGuiApplication::allWindows()) {
            // winId() would create a native window for one that has none yet.
            if (window->handle() != nullptr) {
                ids.insert(quint32(window->winId()));
            }
        }
    }
    return ids;
}

} // namespace

void X11ScreenCaptureService::warmUp() {
    postWarmUp(false);
}

void X11ScreenCaptureService::prepareForCapture() {
    postWarmUp(true);
    if (m_requestsRunning == 0) {
        restartQuietSpell();
    }
}

void X11ScreenCaptureService::postWarmUp(bool keepSegment) {
    // Everything a capture sets up on first use: the connection and the compositing redirect,
    // the canvas and the shared segment at the monitors' sizes (its pages written by the
    // server and mapped on both sides), the encoders' compressors. The images go unused.
    startEncoders();
    DisplayJpegsRequest request;
    request.imageSize = [](qint64, qint64) {
        return QSize(64, 64);
    };
    request.compressionFactor = 0.5;
    m_queue->post([worker = m_worker, request, primaryHeight = primaryScreenHeight(), keepSegment] {
        if (keepSegment && worker->isReadyToCapture()) {
            return;
        }
        try {
            worker->displayJpegs({}, {}, primaryHeight, request);
        } catch (const PlatformError&) {
            // The first capture that needs the display says what is wrong.
        }
        if (!keepSegment) {
            worker->releaseSegment();
        }
    });
}

void X11ScreenCaptureService::releaseSegment() {
    m_queue->post([worker = m_worker] { worker->releaseSegment(); });
}

Task<size_t> X11ScreenCaptureService::segmentSize() {
    std::function<size_t()> size = [worker = m_worker] {
        return worker->segmentSize();
    };
    try {
        co_return co_await m_queue->run(std::move(size));
    } catch (const ExecutorStoppedError&) {
        fail(serviceDestroyed, QStringLiteral("The screen capture service was shut down"));
    }
}

Task<ShareableContent> X11ScreenCaptureService::shareableContent() {
    return runOnCaptureThread<ShareableContent>([ownWindows = ownWindowIds(),
                                                 bundleIdentifier = m_bundleIdentifier,
                                                 primaryHeight = primaryScreenHeight()](Worker& worker) {
        return worker.shareableContent(ownWindows, bundleIdentifier, primaryHeight);
    });
}

Task<QImage> X11ScreenCaptureService::captureImage(CapturableDisplay display,
                                                   QList<CapturableWindow> excludedWindows, qint64 width,
                                                   qint64 height) {
    QSet<quint32> excluded;
    for (const CapturableWindow& window : excludedWindows) {
        excluded.insert(window.windowId);
    }
    return runOnCaptureThread<QImage>(
        [displayId = display.displayId, excluded, size = clampedSize(width, height)](Worker& worker) {
            return worker.captureImage(displayId, excluded, size);
        });
}

Task<QByteArray> X11ScreenCaptureService::jpegData(QImage image, double compressionFactor) {
    return runOnCaptureThread<QByteArray>(
        [image, quality = jpegQuality(compressionFactor)](Worker&) { return encodeJpeg(image, quality); });
}

Task<QList<DisplayJpeg>> X11ScreenCaptureService::displayJpegs(DisplayJpegsRequest request) {
    startEncoders();
    return runOnCaptureThread<QList<DisplayJpeg>>(
        [ownWindows = ownWindowIds(), bundleIdentifier = m_bundleIdentifier,
         primaryHeight = primaryScreenHeight(), request = std::move(request)](Worker& worker) {
            return worker.displayJpegs(ownWindows, bundleIdentifier, primaryHeight, request);
        });
}

} // namespace mirelo
