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
// through a shared-memory segment, then scaled by area averaging. JPEG encoding uses TurboJPEG with 4:2:0
// chroma subsampling.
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
// The segment is large (a 3840x2160 monitor takes 32 MiB), so it is kept only while captures
// are near: it is given back once no request has come for segmentQuietSeconds (on the clock
// seam), and made again by prepareForCapture() or, failing that, by the next capture.
//
// warmUp(), called once the program has launched, takes a first capture of every monitor
// off the main thread and throws it away: it sets up the connection, the compositing
// redirect, the canvas and the encoders, and gives the segment back at once (no capture
// comes before the user asks). prepareForCapture(), called when a question begins (well
// before its capture, which waits for the spoken or typed question), makes the segment again
// the same way if it is gone, so that a question's capture costs what any later one does.
//
// Threading: lives on the main thread. The X work runs, one request after another, on an
// executor of the service's own ("mirelo.capture") with a connection of its own; scaling and
// encoding for displayJpegs() run on up to maximumEncoders executors of its own
// ("mirelo.capture.encode.<n>", started by the warm-up or the first such request, not with
// the service); results hop back to the main thread once per request.
// Destruction waits for nothing: requests still queued end with the error serviceDestroyed,
// and a capture already running finishes on its thread (a display whose encoding had not
// started carries serviceDestroyed), which then releases the connection.

#include "Platform/ScreenCaptureService.h"
#include "Support/Clock.h"
#include "Support/Executor.h"
#include "Support/LifetimeGuard.h"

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
        // The JPEG library cannot be opened.
        encoderUnavailable = -17,
    };

    // The shared segment holds as many monitors' images at a time as fit in this many bytes
    // (one at least), so that large monitors do not keep several screens' worth of memory.
    static constexpr size_t defaultSegmentBudget = size_t(32) << 20;

    // How long the segment is kept after the last request.
    static constexpr double defaultSegmentQuietSeconds = 60;

    // `displayName` as for xcb_connect; empty means $DISPLAY. The connection is opened by the
    // warm-up or the first request, and opened again at the next request after it was lost.
    explicit X11ScreenCaptureService(QString bundleIdentifier, QByteArray displayName = {},
                                     size_t segmentBudget = defaultSegmentBudget,
                                     double segmentQuietSeconds = defaultSegmentQuietSeconds);
    ~X11ScreenCaptureService() override;

    Task<ShareableContent> shareableContent() override;
    Task<QImage> captureImage(CapturableDisplay display, QList<CapturableWindow> excludedWindows,
                              qint64 width, qint64 height) override;
    Task<QByteArray> jpegData(QImage image, double compressionFactor) override;
    Task<QList<DisplayJpeg>> displayJpegs(DisplayJpegsRequest request) override;

    // Queues the warm-up; requests made after it wait for it. A failure is left for the next
    // request to report.
    void warmUp();
    // Queues a warm-up that keeps the segment, when there is no segment (or no connection);
    // otherwise only restarts the quiet spell.
    void prepareForCapture();
    // Queues giving the segment back now (the quiet spell's end does this).
    void releaseSegment();
    // The segment's size in bytes, 0 when there is none. Waits for the requests queued
    // before it.
    Task<size_t> segmentSize();

    static constexpr int maximumEncoders = 4;

private:
    class Worker;

    template <typename T> Task<T> runOnCaptureThread(std::function<T(Worker&)> job);
    void postWarmUp(bool keepSegment);
    // Main thread: the encoders' executors, started once.
    void startEncoders();
    // A request begins or ends: the quiet spell starts again once none is running.
    void requestBegins();
    void requestEnds();
    void restartQuietSpell();

    QString m_bundleIdentifier;
    double m_segmentQuietSeconds = defaultSegmentQuietSeconds;
    int m_requestsRunning = 0;
    TimerHandle m_quietSpell;
    std::shared_ptr<Worker> m_worker;
    std::unique_ptr<Executor> m_queue;
    std::vector<std::unique_ptr<Executor>> m_encoders;
    // Last: requests that outlive the service see it gone before anything else goes.
    LifetimeGuard m_lifetime;
};

} // namespace mirelo
