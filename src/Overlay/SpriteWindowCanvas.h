#pragma once

// The companion's sprites placed in a SpriteWindow: each sprite is rendered and sent to the
// window system the first time it is drawn, then kept there under its key (within a byte
// budget, the least recently drawn going first), so a frame sends only where its sprites
// go. A frame that places the same pictures at the same places in the window as the one
// before (a companion moving by less than a pixel, or by as much as its window moved) sends
// nothing. Threading: main thread.

#include "Overlay/CompanionSprites.h"
#include "Platform/SpriteWindow.h"

#include <QHash>
#include <list>
#include <memory>
#include <optional>
#include <vector>

namespace mirelo {

class SpriteWindowCanvas final : public SpriteCanvas {
public:
    // `ratio`: device pixels to a point; the pictures kept stay within `budgetBytes`.
    SpriteWindowCanvas(std::unique_ptr<SpriteWindow> window, double ratio, qsizetype budgetBytes);
    ~SpriteWindowCanvas() override;

    // Places the window at `rect` (points in its host).
    void setGeometry(const QRect& rect);
    // Starts a frame of the window whose top-left corner is at `origin` (points in its host).
    void beginFrame(QPoint origin);
    void drawSprite(QPointF center, double opacity, const QByteArray& key, const QRect& extent,
                    const std::function<void(QPainter&)>& render) override;
    // Shows the frame's sprites in `region` (points in the window), cleared first.
    void endFrame(const QRegion& region);

    qsizetype bytesKept() const { return m_bytes; }

private:
    struct Kept {
        QByteArray key;
        SpriteWindow::Picture picture;
        qsizetype bytes;
    };
    SpriteWindow::Picture pictureFor(const QByteArray& key, const QRect& extent,
                                     const std::function<void(QPainter&)>& render);
    QRect toDevice(const QRect& rect) const;

    std::unique_ptr<SpriteWindow> m_window;
    double m_ratio;
    qsizetype m_budget;
    QPoint m_deviceOrigin;
    std::vector<SpriteWindow::Placement> m_placements;
    // What the window shows: the last frame's placements, until its size changes.
    std::optional<std::vector<SpriteWindow::Placement>> m_shown;
    QSize m_size;
    std::vector<QRect> m_placedRects;
    qsizetype m_bytes = 0;
    std::list<Kept> m_recency; // most recent first
    QHash<QByteArray, std::list<Kept>::iterator> m_kept;
};

} // namespace mirelo
