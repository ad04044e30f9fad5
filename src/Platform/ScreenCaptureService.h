#pragma once

// Still images of the displays, without chosen windows, and their JPEG encoding.
// Threading: the service lives on the main thread and its tasks resume there; the work
// behind them may run elsewhere. A cancelled wait ends with CancellationError and the
// result of the work behind it is dropped (work not yet started is skipped). Destroying
// the service while one of its tasks waits ends that task with a PlatformError.

#include "Support/Task.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QSize>
#include <QString>
#include <exception>
#include <optional>

namespace mirelo {

struct CapturableDisplay {
    // Stable for as long as the display exists; ScreenDescription::displayId names the
    // same display.
    quint32 displayId = 0;
    // In the program's global space (y upward).
    QRectF frame;
    // Size in whole points.
    qint64 width = 0;
    qint64 height = 0;
};

struct CapturableWindow {
    quint32 windowId = 0;
    // The identifier of the application that owns the window; none when it has none.
    std::optional<QString> owningApplicationIdentifier;
};

struct ShareableContent {
    QList<CapturableDisplay> displays;
    // The windows that are on screen, bottom to top.
    QList<CapturableWindow> windows;
};

// What displayJpegs() takes of every display.
struct DisplayJpegsRequest {
    // The windows whose owning application is this one are left out of every image; with
    // none, the windows without an owning application.
    std::optional<QString> excludedApplication;
    // The pixel size a display of `width` x `height` points is taken at. A plain function: it
    // is called off the main thread.
    QSize (*imageSize)(qint64 width, qint64 height) = nullptr;
    double compressionFactor = 1;
};

// One display's outcome in displayJpegs().
struct DisplayJpeg {
    CapturableDisplay display;
    // The size the image was taken at.
    QSize size;
    // Empty when the encoder yielded nothing.
    QByteArray jpegData;
    // Set when the display's image could not be taken (the service's error); jpegData is
    // then empty.
    std::exception_ptr error;
};

class ScreenCaptureService {
public:
    virtual ~ScreenCaptureService() = default;

    // The displays and the on-screen windows. Fails with this service's error when the
    // displays cannot be read.
    virtual Task<ShareableContent> shareableContent() = 0;

    // One still image of `display` as it is now, without `excludedWindows`, scaled to
    // `width` x `height` pixels. Fails with this service's error.
    virtual Task<QImage> captureImage(CapturableDisplay display, QList<CapturableWindow> excludedWindows,
                                      qint64 width, qint64 height) = 0;

    // `image` as JPEG, `compressionFactor` from 0 (smallest) to 1 (best). Empty when the
    // encoder yields nothing; never fails otherwise.
    virtual Task<QByteArray> jpegData(QImage image, double compressionFactor) = 0;

    // shareableContent(), then captureImage() and jpegData() of every display it lists, as one
    // request: the content is read once, the displays may be taken and encoded at the same
    // time, and the task resumes once, when every display is done. One entry per display in
    // the content's order. Fails with this service's error when the displays cannot be read;
    // a display whose image cannot be taken carries its error and the others go on.
    virtual Task<QList<DisplayJpeg>> displayJpegs(DisplayJpegsRequest request) = 0;
};

} // namespace mirelo
