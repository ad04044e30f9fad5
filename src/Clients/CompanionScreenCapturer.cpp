#include "Clients/CompanionScreenCapturer.h"

#include "Support/PlatformError.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace mirelo {

namespace {

constexpr double longSide = 1280;

qint64 truncated(double value) {
    return std::isfinite(value) ? qint64(std::trunc(value)) : 0;
}

QRectF frameOf(const CapturableDisplay& display, const QHash<quint32, QRectF>& screenFrames) {
    const auto screen = screenFrames.constFind(display.displayId);
    return screen != screenFrames.constEnd() ? *screen : display.frame;
}

} // namespace

CompanionScreenCapturer::CompanionScreenCapturer(ScreenCaptureService& service, const ScreenLayout& layout,
                                                 QString bundleIdentifier)
    : m_service(service)
    , m_layout(layout)
    , m_bundleIdentifier(std::move(bundleIdentifier)) {}

bool CompanionScreenCapturer::isCursorDisplayOrderedFirst(const CapturableDisplay& a,
                                                          const CapturableDisplay& b, QPointF mouseLocation,
                                                          const QHash<quint32, QRectF>& screenFrames) {
    return frameContainsPoint(frameOf(a, screenFrames), mouseLocation) &&
           !frameContainsPoint(frameOf(b, screenFrames), mouseLocation);
}

QSize CompanionScreenCapturer::screenshotSize(qint64 width, qint64 height) {
    const double aspectRatio = double(width) / double(height);
    if (width < height) {
        return {int(truncated(aspectRatio * longSide)), int(longSide)};
    }
    return {int(longSide), int(truncated(longSide / aspectRatio))};
}

QString CompanionScreenCapturer::label(qsizetype position, qsizetype count, bool isCursorScreen) {
    if (count == 1) {
        return QStringLiteral("user's screen (cursor is here)");
    }
    return isCursorScreen ? QStringLiteral("screen %1 of %2 — cursor is on this screen (primary focus)")
                                .arg(position)
                                .arg(count)
                          : QStringLiteral("screen %1 of %2 — secondary screen").arg(position).arg(count);
}

Task<QList<CompanionScreenCapture>> CompanionScreenCapturer::captureAllScreensAsJPEG() {
    // Copied out so that the capturer may go away while a capture runs.
    ScreenCaptureService& service = m_service;
    const ScreenLayout& layout = m_layout;
    const std::optional<QString> ownApplication =
        m_bundleIdentifier.isEmpty() ? std::nullopt : std::optional(m_bundleIdentifier);

    const ShareableContent content = co_await service.shareableContent();
    if (content.displays.isEmpty()) {
        throw PlatformError(errorDomain(), noDisplayErrorCode,
                            QStringLiteral("No display available for capture"));
    }
    const QPointF mouseLocation = layout.mouseLocation();

    QList<CapturableWindow> ownWindows;
    for (const CapturableWindow& window : content.windows) {
        if (window.owningApplicationIdentifier == ownApplication) {
            ownWindows.append(window);
        }
    }

    QHash<quint32, QRectF> screenFrames;
    for (const ScreenDescription& screen : layout.screens()) {
        if (screen.displayId) {
            screenFrames.insert(*screen.displayId, screen.frame);
        }
    }

    QList<CapturableDisplay> displays = content.displays;
    std::stable_sort(displays.begin(), displays.end(),
                     [&](const CapturableDisplay& a, const CapturableDisplay& b) {
                         return isCursorDisplayOrderedFirst(a, b, mouseLocation, screenFrames);
                     });

    QList<CompanionScreenCapture> captures;
    const qsizetype count = displays.size();
    for (qsizetype i = 0; i < count; ++i) {
        const CapturableDisplay& display = displays[i];
        const auto screen = screenFrames.constFind(display.displayId);
        const QRectF frame =
            screen != screenFrames.constEnd()
                ? *screen
                : QRectF(display.frame.x(), display.frame.y(), double(display.width), double(display.height));
        const bool isCursorScreen = frameContainsPoint(frame, mouseLocation);
        const QSize size = screenshotSize(display.width, display.height);

        const QImage image = co_await service.captureImage(display, ownWindows, size.width(), size.height());
        QByteArray jpeg = co_await service.jpegData(image, jpegCompressionFactor);
        if (jpeg.isEmpty()) {
            continue;
        }
        captures.append({std::move(jpeg), label(i + 1, count, isCursorScreen), isCursorScreen,
                         truncated(frame.width()), truncated(frame.height()), frame, size.width(),
                         size.height()});
    }
    if (captures.isEmpty()) {
        throw PlatformError(errorDomain(), nothingCapturedErrorCode,
                            QStringLiteral("Failed to capture any screen"));
    }
    co_return captures;
}

} // namespace mirelo
