#pragma once

// Fakes and helpers the overlay's tests share: a pointer the test moves and the core's state,
// set directly by the test (the compositing manager the test starts and stops is in fakes/).

#include "Platform/PointerTracker.h"
#include "Platform/SpriteWindow.h"
#include "Platform/WindowBackground.h"
#include "Platform/WindowStacking.h"
#include "Support/VirtualClock.h"
#include "fakes/FakeCompanionOverlayState.h"
#include "fakes/FakeCompositingMonitor.h"
#include "fakes/FakeScreenLayout.h"

#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <functional>
#include <map>
#include <optional>

namespace mirelo::test {

// Reports motion, like the X11 tracker, and counts the reads (each of which the X11 tracker
// may answer by asking the X server).
class FakePointerTracker final : public PointerTracker {
public:
    QPointF globalLocation() override {
        ++reads;
        return m_location;
    }
    bool notifiesMotion() const override { return true; }
    void moveTo(QPointF globalLocation) {
        m_location = globalLocation;
        emit pointerMayHaveMoved();
    }
    // Moved where a read sees it, unreported (a program warping the pointer).
    void warpTo(QPointF globalLocation) { m_location = globalLocation; }
    int reads = 0;

private:
    QPointF m_location;
};

// Records what the manager asks to keep on top.
class FakeWindowStacking final : public WindowStacking {
public:
    void keepOnTop(const QList<quintptr>& windows) override { requests.append(windows); }
    QList<QList<quintptr>> requests;
};

// Records the windows whose uncovered parts the window system is to clear.
class FakeWindowBackground final : public WindowBackground {
public:
    void clearUncoveredToTransparent(quintptr window) override { windows.append(window); }
    QList<quintptr> windows;
};

// A sprite window that keeps its pixels in an image, as a window system would: they move
// with the window, go when it changes size, and stay where a frame does not clear them.
class FakeSpriteWindow final : public SpriteWindow {
public:
    explicit FakeSpriteWindow(QSize hostSize)
        : m_hostSize(hostSize) {}
    ~FakeSpriteWindow() override { *alive = false; }

    Picture addPicture(const QImage& image) override {
        pictures.emplace(++lastPicture, image);
        return lastPicture;
    }
    void removePicture(Picture picture) override { pictures.erase(picture); }
    void setGeometry(const QRect& rect) override {
        if (rect.size() != geometry.size()) {
            content = QImage(rect.size(), QImage::Format_ARGB32_Premultiplied);
            content.fill(Qt::transparent);
        }
        geometry = rect;
        ++geometryChanges;
    }
    void paint(const QRegion& region, const std::vector<Placement>& placed) override {
        QPainter painter(&content);
        painter.setClipRegion(region);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(content.rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        for (const Placement& placement : placed) {
            painter.setOpacity(placement.opacity);
            painter.drawImage(placement.topLeft, pictures.at(placement.picture));
        }
        ++paints;
    }

    void setExposeHandler(std::function<void(const QRegion&)> handler) override {
        m_exposeHandler = std::move(handler);
    }
    // The window system losing the pixels of `region` (the window's own): cleared to
    // transparent, and the window told so.
    void loseContent(const QRegion& region) {
        QPainter painter(&content);
        painter.setClipRegion(region);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(content.rect(), Qt::transparent);
        painter.end();
        if (m_exposeHandler) {
            m_exposeHandler(region);
        }
    }

    // The host as it shows the window: transparent but where the window is.
    QImage screen() const {
        QImage image(m_hostSize, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.drawImage(geometry.topLeft(), content);
        return image;
    }

    QImage content;
    QRect geometry;
    std::map<Picture, QImage> pictures;
    Picture lastPicture = 0;
    int geometryChanges = 0;
    int paints = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

private:
    QSize m_hostSize;
    std::function<void(const QRegion&)> m_exposeHandler;
};

// Makes FakeSpriteWindows over a host of `hostSize`, or none when not `available`.
class FakeSpriteWindows final : public SpriteWindows {
public:
    std::unique_ptr<SpriteWindow> create(quintptr host) override {
        hosts.append(host);
        if (!available) {
            return nullptr;
        }
        auto window = std::make_unique<FakeSpriteWindow>(hostSize);
        created.push_back(window.get());
        return window;
    }
    bool available = true;
    QSize hostSize{3200, 1080};
    QList<quintptr> hosts;
    std::vector<FakeSpriteWindow*> created;
};

// What the logic and rendering tests share: virtual time, the core's state and a pointer to
// move. Views made with it must go before it does.
struct VirtualCompanionEnvironment {
    ScopedVirtualClock time;
    testing::FakeCompanionOverlayState companion;
    FakePointerTracker pointer;
};

} // namespace mirelo::test
