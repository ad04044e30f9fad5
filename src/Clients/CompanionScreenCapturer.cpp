/*
 * Asks the capture service for every display's JPEG in one request, then settles the order, frames
 * and labels here. The static helpers serve as the service's size callback, the sort predicate and
 * the label maker. Each display's frame comes from the layout's screen with the same display id
 * when there is one, so the ordering and isCursorScreen use the same frames the captures report.
 */
#include "Clients/CompanionScreenCapturer.h"

#include "Support/PlatformError.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace mirelo {

namespace {

constexpr double longSide = 1280;

// Non-finite values become 0; a display of height 0 gives an infinite aspect ratio, so
// screenshotSize returns 1280 x 0.
qint64 truncated(double value) {
    return std::isfinite(value) ? qint64(std::trunc(value)) : 0;
}

QRectF frameOf(const CapturableDisplay& display, const QHash<quint32, QRectF>& screenFrames) {
    const auto screen = screenFrames.constFind(display.displayId);
    // Falls back to the display's own frame when no layout screen carries its id.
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
    // True only when a contains the point and b does not. Two displays that both contain it, or
    // both do not, compare equal, so a stable sort keeps the service's order between them.
    return frameContainsPoint(frameOf(a, screenFrames), mouseLocation) &&
           !frameContainsPoint(frameOf(b, screenFrames), mouseLocation);
}

QSize CompanionScreenCapturer::screenshotSize(qint64 width, qint64 height) {
    // For 1920 x 1080 the ratio is 1.777…, giving 1280 x 720; 1080 x 1920 gives 720 x 1280, and a
    // square display gives 1280 x 1280.
    const double aspectRatio = double(width) / double(height);
    if (width < height) {
        return {int(truncated(aspectRatio * longSide)), int(longSide)};
    }
    return {int(longSide), int(truncated(longSide / aspectRatio))};
}

QString CompanionScreenCapturer::label(qsizetype position, qsizetype count, bool isCursorScreen) {
    // With one display the label ignores both position and isCursorScreen.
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
    const ScreenLayout& layout = m_layout;
    DisplayJpegsRequest request;
    // An empty identifier requests no exclusion at all.
    request.excludedApplication =
        m_bundleIdentifier.isEmpty() ? std::nullopt : std::optional(m_bundleIdentifier);
    // The service calls this per display to choose the image size it encodes at.
    request.imageSize = &screenshotSize;
    request.compressionFactor = jpegCompressionFactor;

    // Read once, as the capture starts: the order and every display's isCursorScreen use it.
    const QPointF mouseLocation = layout.mouseLocation();

    // Every display is taken and encoded in one request; the order, the frames and the
    // labels are settled here afterwards.
    QList<DisplayJpeg> taken = co_await m_service.displayJpegs(std::move(request));
    // The service returning no displays yields code -1.
    if (taken.isEmpty()) {
        throw PlatformError(errorDomain(), noDisplayErrorCode,
                            QStringLiteral("No display available for capture"));
    }

    QHash<quint32, QRectF> screenFrames;
    for (const ScreenDescription& screen : layout.screens()) {
        // Screens without a display id are skipped, so their displays fall back to their own
        // frames.
        if (screen.displayId) {
            screenFrames.insert(*screen.displayId, screen.frame);
        }
    }

    // The stable sort keeps the service's order except for moving displays that hold the pointer
    // ahead of those that do not.
    std::stable_sort(taken.begin(), taken.end(), [&](const DisplayJpeg& a, const DisplayJpeg& b) {
        return isCursorDisplayOrderedFirst(a.display, b.display, mouseLocation, screenFrames);
    });

    QList<CompanionScreenCapture> captures;
    const qsizetype count = taken.size();
    for (qsizetype i = 0; i < count; ++i) {
        DisplayJpeg& shot = taken[i];
        // The first display in this order whose image could not be taken ends the capture.
        if (shot.error) {
            std::rethrow_exception(shot.error);
        }
        // Skipped images still advance i, so with three displays and the second empty the labels
        // read "screen 1 of 3" and "screen 3 of 3".
        if (shot.jpegData.isEmpty()) {
            continue;
        }
        const CapturableDisplay& display = shot.display;
        const auto screen = screenFrames.constFind(display.displayId);
        // The fallback frame takes its origin from the display's frame but its size from the
        // display's width and height fields.
        const QRectF frame =
            screen != screenFrames.constEnd()
                ? *screen
                : QRectF(display.frame.x(), display.frame.y(), double(display.width), double(display.height));
        const bool isCursorScreen = frameContainsPoint(frame, mouseLocation);
        captures.append({std::move(shot.jpegData), label(i + 1, count, isCursorScreen), isCursorScreen,
                         truncated(frame.width()), truncated(frame.height()), frame, shot.size.width(),
                         shot.size.height()});
    }
    // Code -2 when every display returned an empty JPEG.
    if (captures.isEmpty()) {
        throw PlatformError(errorDomain(), nothingCapturedErrorCode,
                            QStringLiteral("Failed to capture any screen"));
    }
    co_return captures;
}

} // namespace mirelo
