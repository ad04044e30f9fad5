#pragma once

// ScreenCaptureService for tests. Every request ends on a later turn of the event loop,
// as the real one does. Drive: the content, errors per request kind and display, the
// displays whose JPEG comes out empty. Inspect: the requests made (one capture request per
// display, also for those displayJpegs() takes), how many image captures ran at the same
// time, and how many displayJpegs() requests were made.

#include "Platform/ScreenCaptureService.h"
#include "Support/Task.h"

#include <QHash>
#include <QSet>
#include <exception>

namespace mirelo {

class FakeScreenCaptureService : public ScreenCaptureService {
public:
    struct CaptureRequest {
        quint32 displayId = 0;
        QList<quint32> excludedWindowIds;
        qint64 width = 0;
        qint64 height = 0;
    };

    ShareableContent content;
    std::exception_ptr contentError;
    QHash<quint32, std::exception_ptr> captureErrors;
    QSet<quint32> displaysWithoutJpeg;

    QList<CaptureRequest> captureRequests;
    QList<double> compressionFactors;
    int capturesRunning = 0;
    int mostCapturesRunning = 0;
    int displayJpegsRequests = 0;

    // The JPEG bytes the fake makes for a display.
    static QByteArray jpegFor(quint32 displayId) { return "jpeg of " + QByteArray::number(displayId); }

    Task<ShareableContent> shareableContent() override {
        co_await nextTurn();
        if (contentError) {
            std::rethrow_exception(contentError);
        }
        co_return content;
    }

    Task<QImage> captureImage(CapturableDisplay display, QList<CapturableWindow> excludedWindows,
                              qint64 width, qint64 height) override {
        CaptureRequest request{display.displayId, {}, width, height};
        for (const CapturableWindow& window : excludedWindows) {
            request.excludedWindowIds.append(window.windowId);
        }
        captureRequests.append(request);
        mostCapturesRunning = std::max(mostCapturesRunning, ++capturesRunning);
        co_await nextTurn();
        --capturesRunning;
        if (const auto error = captureErrors.value(display.displayId)) {
            std::rethrow_exception(error);
        }
        QImage image(int(width), int(height), QImage::Format_RGB32);
        image.setText(QStringLiteral("displayId"), QString::number(display.displayId));
        co_return image;
    }

    Task<QByteArray> jpegData(QImage image, double compressionFactor) override {
        compressionFactors.append(compressionFactor);
        co_await nextTurn();
        const quint32 displayId = image.text(QStringLiteral("displayId")).toUInt();
        co_return displaysWithoutJpeg.contains(displayId) ? QByteArray() : jpegFor(displayId);
    }

    Task<QList<DisplayJpeg>> displayJpegs(DisplayJpegsRequest request) override {
        ++displayJpegsRequests;
        co_await nextTurn();
        if (contentError) {
            std::rethrow_exception(contentError);
        }
        QList<quint32> excluded;
        for (const CapturableWindow& window : content.windows) {
            if (window.owningApplicationIdentifier == request.excludedApplication) {
                excluded.append(window.windowId);
            }
        }
        QList<DisplayJpeg> shots;
        for (const CapturableDisplay& display : content.displays) {
            const QSize size = request.imageSize(display.width, display.height);
            captureRequests.append({display.displayId, excluded, size.width(), size.height()});
            compressionFactors.append(request.compressionFactor);
            DisplayJpeg shot{display, size, {}, captureErrors.value(display.displayId)};
            if (!shot.error && !displaysWithoutJpeg.contains(display.displayId)) {
                shot.jpegData = jpegFor(display.displayId);
            }
            shots.append(shot);
        }
        co_return shots;
    }

private:
    static detail::CallbackAwaiter<void> nextTurn() {
        return awaitCallback<void>(
            [](Resolver<void> resolver) { detail::postToMainThread([resolver] { resolver.resolve(); }); });
    }
};

} // namespace mirelo
