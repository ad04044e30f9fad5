#pragma once

// ScreenCaptureService on X11. The displays are the RandR monitors (one display covering the
// root window when the server has no monitor list); a display's id is the atom of its
// monitor's name, as in X11ScreenLayout.
//
// An image is composed without the excluded windows instead of being grabbed from the
// screen, so nothing on screen has to hide (and flicker) while it is taken: the root's
// children are redirected once (automatic compositing, harmless beside a compositing
// manager), the root background and every viewable top-level but the excluded ones are
// drawn bottom to top from their window pixmaps with XRender, and the result is read
// through a shared-memory segment that is kept between captures, then scaled by area
// averaging. JPEG encoding uses TurboJPEG with 4:2:0 chroma subsampling.
//
// This program's windows are the X windows Qt created for it (QGuiApplication::allWindows):
// a top-level is ours when it is one of them or the window manager's frame around one of
// them. They are listed with the bundle identifier as their owning application; other
// windows with the class of their WM_CLASS, or none. Window ids from Qt are exact, where
// _NET_WM_PID is only what a client says of itself and means nothing across hosts.
//
// displayJpegs() lists once, sends the drawing and reading of the monitors at once (one
// canvas; a part of the segment per monitor, as many parts as fit in the segment budget,
// one at least, a part going to the next monitor once its image has been scaled), and hands each image to
// an encoder as it comes back: the encoders scale and encode the monitors at the same time
// while the server draws the next one.
//
// warmUp(), called once the program has launched, takes a first capture of every monitor
// off the main thread and throws it away: it sets up the connection, the compositing
// redirect, the canvas, the segment and the encoders, so that the first question's capture
// costs what any later one does.
//
// Threading: lives on the main thread. The X work runs, one request after another, on an
// executor of the service's own ("mirelo.capture") with a connection of its own; scaling and
// encoding for displayJpegs() run on up to maximumEncoders executors of its own
// ("mirelo.capture.encode.<n>"); results hop back to the main thread once per request.
// Destruction waits for nothing: requests still queued end with the error serviceDestroyed,
// and a capture already running finishes on its thread (a display whose encoding had not
// started carries serviceDestroyed), which then releases the connection.

#include "Platform/ScreenCaptureService.h"
#include "Support/Executor.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace mirelo {

class X11ScreenCaptureService : public ScreenCaptureService {
public:
    static QString errorDomain() { return QStringLiteral("X11ScreenCapture"); }
    enum ErrorCode {
        cannotConnect = -11,
        connectionLost = -12,
        missingExtension = -13,
        displayGone = -14,
        unsupportedPixelFormat = -15,
        serviceDestroyed = -16,
    };

    // The shared segment holds as many monitors' images at a time as fit in this many bytes
    // (one at least), so that large monitors do not keep several screens' worth of memory.
    static constexpr size_t defaultSegmentBudget = size_t(32) << 20;

    // `displayName` as for xcb_connect; empty means $DISPLAY. The connection is opened by the
    // warm-up or the first request, and opened again at the next request after it was lost.
    explicit X11ScreenCaptureService(QString bundleIdentifier, QByteArray displayName = {},
                                     size_t segmentBudget = defaultSegmentBudget);
    ~X11ScreenCaptureService() override;

    Task<ShareableContent> shareableContent() override;
    Task<QImage> captureImage(CapturableDisplay display, QList<CapturableWindow> excludedWindows,
                              qint64 width, qint64 height) override;
    Task<QByteArray> jpegData(QImage image, double compressionFactor) override;
    Task<QList<DisplayJpeg>> displayJpegs(DisplayJpegsRequest request) override;

    // Queues the warm-up; requests made after it wait for it. A failure is left for the next
    // request to report.
    void warmUp();

    static constexpr int maximumEncoders = 4;

private:
    class Worker;

    template <typename T> Task<T> runOnCaptureThread(std::function<T(Worker&)> job);

    QString m_bundleIdentifier;
    std::shared_ptr<Worker> m_worker;
    std::unique_ptr<Executor> m_queue;
    std::vector<std::unique_ptr<Executor>> m_encoders;
};

} // namespace mirelo
