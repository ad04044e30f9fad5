/*
 * Turns each frame's sprite draws into placements of pictures held by the window. pictureFor
 * renders and uploads a sprite once and then reuses it by key, drawSprite collects placements in
 * device pixels relative to the window, and endFrame paints them only when they differ from what
 * the window shows. Calls go beginFrame, then any drawSprite, then endFrame; setGeometry may come
 * between frames.
 */
#include "Overlay/SpriteWindowCanvas.h"

#include <cmath>

namespace mirelo {

SpriteWindowCanvas::SpriteWindowCanvas(std::unique_ptr<SpriteWindow> window, double ratio,
                                       qsizetype budgetBytes)
    : m_window(std::move(window))
    , m_ratio(ratio)
    , m_budget(budgetBytes) {
    // What the window system lost is painted again from what the window showed.
    m_window->setExposeHandler([this](const QRegion& region) {
        // Nothing is repainted before the first painted frame, or after a size change, while
        // m_shown is empty.
        if (m_shown) {
            m_window->paint(region, *m_shown);
        }
    });
}

SpriteWindowCanvas::~SpriteWindowCanvas() {
    // The handler goes first, so no expose reaches the canvas while its pictures are being
    // removed.
    m_window->setExposeHandler(nullptr);
    for (const Kept& kept : m_recency) {
        m_window->removePicture(kept.picture);
    }
}

QRect SpriteWindowCanvas::toDevice(const QRect& rect) const {
    // Left and top round down, right and bottom round up, so every partly covered device pixel is
    // included: left 3 and width 5 at ratio 1.5 give left 4 and right ceil(8 × 1.5) = 12, so width
    // 8.
    const int left = static_cast<int>(std::floor(rect.left() * m_ratio));
    const int top = static_cast<int>(std::floor(rect.top() * m_ratio));
    const int right = static_cast<int>(std::ceil((rect.right() + 1) * m_ratio));
    const int bottom = static_cast<int>(std::ceil((rect.bottom() + 1) * m_ratio));
    return {left, top, right - left, bottom - top};
}

void SpriteWindowCanvas::setGeometry(const QRect& rect) {
    const QRect device = toDevice(rect);
    if (device.size() != m_size) {
        // Cleared by the window system.
        m_size = device.size();
        m_shown.reset();
    }
    m_window->setGeometry(device);
}

void SpriteWindowCanvas::beginFrame(QPoint origin) {
    // Converted as the top-left of a one-point rectangle, so the origin rounds down the same way
    // the window geometry does.
    m_deviceOrigin = toDevice(QRect(origin, QSize(1, 1))).topLeft();
    m_placements.clear();
    m_placedRects.clear();
}

void SpriteWindowCanvas::drawSprite(QPointF center, double opacity, const QByteArray& key,
                                    const QRect& extent, const std::function<void(QPainter&)>& render) {
    // Invisible, empty or over-budget sprites add no placement.
    if (opacity <= 0 || extent.isEmpty() || !CompanionSprites::fitsBudget(extent, m_ratio, m_budget)) {
        return;
    }
    const SpriteWindow::Picture picture = pictureFor(key, extent, render);
    // Zero means the window could not take the picture, so the sprite is left out of this frame.
    if (picture == 0) {
        return;
    }
    const QPoint topLeft = CompanionSprites::deviceTopLeft(center, extent, m_ratio) - m_deviceOrigin;
    m_placements.push_back({picture, topLeft, std::min(opacity, 1.0)});
    // The placed rectangle, in the same device coordinates, is what endFrame tests against its
    // region.
    m_placedRects.emplace_back(topLeft, extent.size() * m_ratio);
}

void SpriteWindowCanvas::endFrame(const QRegion& region) {
    // An empty m_shown never compares equal, so the first frame, and the first after a size
    // change, always paint.
    if (m_shown == m_placements) {
        m_placements.clear();
        m_placedRects.clear();
        return;
    }
    QRegion device;
    for (const QRect& rect : region) {
        device += toDevice(rect);
    }
    // What lies wholly outside the region would be clipped away anyway.
    std::vector<SpriteWindow::Placement> shown;
    for (std::size_t i = 0; i < m_placements.size(); ++i) {
        if (device.intersects(m_placedRects[i])) {
            shown.push_back(m_placements[i]);
        }
    }
    m_window->paint(device, shown);
    m_shown = std::move(m_placements);
    m_placements.clear();
    m_placedRects.clear();
}

SpriteWindow::Picture SpriteWindowCanvas::pictureFor(const QByteArray& key, const QRect& extent,
                                                     const std::function<void(QPainter&)>& render) {
    if (const auto found = m_kept.constFind(key); found != m_kept.cend()) {
        // A hit moves the picture to the front, marking it as used in this frame.
        m_recency.splice(m_recency.begin(), m_recency, found.value());
        return m_recency.front().picture;
    }
    const QImage image = CompanionSprites::render(extent, m_ratio, render);
    const SpriteWindow::Picture picture = m_window->addPicture(image);
    if (picture == 0) {
        return 0;
    }
    const qsizetype bytes = image.sizeInBytes();
    // Pictures of this frame stay: only older ones go (the newest is at the front).
    while (m_bytes + bytes > m_budget && m_recency.size() > m_placements.size()) {
        // Once only as many pictures remain as this frame has placed, the loop stops, and the
        // total may then exceed the budget.
        const Kept& oldest = m_recency.back();
        m_window->removePicture(oldest.picture);
        m_bytes -= oldest.bytes;
        m_kept.remove(oldest.key);
        m_recency.pop_back();
    }
    m_recency.push_front({key, picture, bytes});
    m_kept.insert(key, m_recency.begin());
    m_bytes += bytes;
    return picture;
}

} // namespace mirelo
