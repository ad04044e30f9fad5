#pragma once

// Takes one JPEG of every display for a question, the display under the pointer first.
//
// captureAllScreensAsJPEG() reads the mouse location (once), has the capture service take
// and encode every display in one request without this program's own windows (those whose
// owning application is `bundleIdentifier`), then orders the displays and labels them with
// the screens' frames. It fails with the capture service's error unchanged when the
// displays cannot be read or a display's image cannot be taken (the first such display in
// the order; no partial list), with errorDomain() code -1 when there is no display and
// code -2 when no display gave an image. A display whose JPEG encoding yields nothing is
// left out without renumbering the others. Nothing is logged.
//
// Threading: main thread. The service and the layout must outlive every capture in
// progress; the capturer itself need not. Cancelling the awaiting task ends the capture
// with CancellationError at the wait in progress.

#include "Clients/CompanionScreenCapture.h"
#include "Platform/ScreenCaptureService.h"
#include "Platform/ScreenLayout.h"
#include "Support/Task.h"

#include <QHash>
#include <QList>
#include <QSize>

namespace mirelo {

class CompanionScreenCapturer {
public:
    static QString errorDomain() { return QStringLiteral("CompanionScreenCapture"); }
    static constexpr int noDisplayErrorCode = -1;
    static constexpr int nothingCapturedErrorCode = -2;
    static constexpr double jpegCompressionFactor = 0.8;

    CompanionScreenCapturer(ScreenCaptureService& service, const ScreenLayout& layout,
                            QString bundleIdentifier);

    Task<QList<CompanionScreenCapture>> captureAllScreensAsJPEG();

    // Whether `a` goes before `b`: `a`'s frame holds the mouse location and `b`'s does not.
    // A display's frame is its screen's (by display id) when there is one, else its own.
    static bool isCursorDisplayOrderedFirst(const CapturableDisplay& a, const CapturableDisplay& b,
                                            QPointF mouseLocation,
                                            const QHash<quint32, QRectF>& screenFrames);
    // The image size for a display of `width` x `height` points: 1280 on the long side,
    // the other side in proportion, truncated.
    static QSize screenshotSize(qint64 width, qint64 height);
    // The label of the display at 1-based `position` of `count`.
    static QString label(qsizetype position, qsizetype count, bool isCursorScreen);

private:
    ScreenCaptureService& m_service;
    const ScreenLayout& m_layout;
    QString m_bundleIdentifier;
};

} // namespace mirelo
