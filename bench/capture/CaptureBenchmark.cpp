// One whole capture of every display (read, leave out our own windows, scale, JPEG) in this
// process while the overlay's spinner turns on the main thread, the first capture of a
// fresh service, the parts of a capture, and scrot doing one monitor's capture, scaling and
// JPEG as a process of its own. Run through bench/capture/run.sh, which starts a desktop for
// each monitor layout measured. The desktop is given text-heavy content: a wallpaper and a
// window of another client on each monitor, and our own overlay and panel on top.
#include "../OverlayOnlyPlatform.h"
#include "BenchReport.h"
#include "Clients/CompanionScreenCapturer.h"
#include "Platform/Linux/X11ScreenCaptureService.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "SpinEventLoop.h"
#include "Support/PlatformError.h"
#include "Support/UserDefaults.h"
#include "fakes/FakeCompanionOverlayState.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>
#include <xcb/xcb.h>

extern char** environ;

using namespace mirelo;

namespace {

const QString bundleIdentifier = QStringLiteral("com.orveldovan.mirelo.bench");

// When the last waitFor() resumed: the moment the result was there for the code awaiting
// it, before the rest of the event loop's work (the spinner's frames) came in turn.
std::chrono::steady_clock::time_point resumedAt;

template <typename T> std::optional<T> waitFor(Task<T> task) {
    std::optional<T> result;
    auto collect = [](Task<T> inner, std::optional<T>* out) -> Task<void> {
        try {
            *out = co_await inner;
        } catch (const PlatformError& error) {
            std::fprintf(stderr, "capture failed: %s\n", error.what());
        }
        resumedAt = std::chrono::steady_clock::now();
    };
    const Task<void> collecting = collect(std::move(task), &result);
    while (!collecting.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return result;
}

QImage textPage(QSize size, QColor paper, QColor ink, int seed) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(paper);
    QPainter painter(&image);
    painter.setPen(ink);
    const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog 0123456789 ");
    int line = 0;
    for (int y = 14; y < size.height(); y += 16, ++line) {
        painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 8 + (line + seed) % 5));
        painter.drawText(4, y, words.repeated(12).mid((line * 7 + seed) % words.size()));
        if (line % 9 == 0) {
            painter.fillRect(size.width() * ((line + seed) % 5) / 6, y - 12, 160, 14,
                             QColor::fromHsv((line * 37 + seed) % 360, 160, 220));
        }
    }
    return image;
}

// Windows and a wallpaper of another client: a connection of our own, not Qt's.
class ForeignDesktop {
public:
    ForeignDesktop() {
        m_connection = xcb_connect(nullptr, nullptr);
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const QSize rootSize(m_screen->width_in_pixels, m_screen->height_in_pixels);
        const xcb_pixmap_t wallpaper =
            pixmapOf(textPage(rootSize, QColor(40, 60, 90), QColor(220, 220, 230), 1));
        xcb_change_window_attributes(m_connection, m_screen->root, XCB_CW_BACK_PIXMAP, &wallpaper);
        const QByteArray name = "_XROOTPMAP_ID";
        auto* atom = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, name.size(), name.data()), nullptr);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_screen->root, atom->atom, XCB_ATOM_PIXMAP,
                            32, 1, &wallpaper);
        std::free(atom);
        xcb_clear_area(m_connection, 0, m_screen->root, 0, 0, 0, 0);
        int seed = 2;
        for (const QScreen* screen : QGuiApplication::screens()) {
            const QRect geometry = screen->geometry();
            const QRect rect(geometry.topLeft() + QPoint(200, 120),
                             QSize(geometry.width() * 2 / 3, geometry.height() * 3 / 4));
            const xcb_pixmap_t content = pixmapOf(textPage(rect.size(), Qt::white, Qt::black, seed++));
            const xcb_window_t window = xcb_generate_id(m_connection);
            xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_screen->root, rect.x(), rect.y(),
                              rect.width(), rect.height(), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              m_screen->root_visual, XCB_CW_BACK_PIXMAP, &content);
            xcb_map_window(m_connection, window);
        }
        xcb_aux_sync();
    }
    ~ForeignDesktop() { xcb_disconnect(m_connection); }

private:
    void xcb_aux_sync() {
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    xcb_pixmap_t pixmapOf(const QImage& image) {
        const xcb_pixmap_t pixmap = xcb_generate_id(m_connection);
        xcb_create_pixmap(m_connection, m_screen->root_depth, pixmap, m_screen->root, image.width(),
                          image.height());
        const xcb_gcontext_t gc = xcb_generate_id(m_connection);
        xcb_create_gc(m_connection, gc, pixmap, 0, nullptr);
        constexpr int rowsPerRequest = 32;
        for (int y = 0; y < image.height(); y += rowsPerRequest) {
            const int rows = std::min(rowsPerRequest, image.height() - y);
            xcb_put_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, image.width(), rows, 0, y, 0,
                          m_screen->root_depth, uint32_t(image.bytesPerLine() * rows),
                          image.constScanLine(y));
        }
        xcb_free_gc(m_connection, gc);
        return pixmap;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

struct Fixture {
    X11ScreenCaptureService service{bundleIdentifier};
    X11ScreenLayout layout;
    CompanionScreenCapturer capturer{service, layout, bundleIdentifier};
};
Fixture* fixture = nullptr;
X11ScreenLayout* screenLayout = nullptr;
int displayCount = 0;

std::vector<std::pair<std::string, bench::Samples>> results;

// Times every run of `work` (after an untimed `prepare`); the figures are the median,
// minimum and maximum of the runs.
template <typename Work, typename Prepare = void (*)()>
void measure(
    benchmark::State& state, const std::string& name, Work work, Prepare prepare = [] {}) {
    bench::Samples times;
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        const auto start = std::chrono::steady_clock::now();
        resumedAt = {};
        const bool done = work();
        // Up to the last result's arrival when the work waited for one.
        const auto end = resumedAt > start ? resumedAt : std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double, std::milli>(end - start).count();
        state.ResumeTiming();
        if (!done) {
            state.SkipWithError("capture failed");
            return;
        }
        times.add(elapsed);
        state.SetIterationTime(elapsed / 1000);
    }
    if (times.isEmpty()) {
        return;
    }
    state.counters["median_ms"] = times.median();
    state.counters["min_ms"] = times.min();
    state.counters["max_ms"] = times.max();
    results.emplace_back(name, times);
}

bool capturesEveryDisplay(CompanionScreenCapturer& capturer) {
    const auto captures = waitFor(capturer.captureAllScreensAsJPEG());
    return captures && captures->size() == displayCount;
}

void wholeCaptureWhileTheSpinnerTurns(benchmark::State& state) {
    measure(state, "whole capture, spinner turning", [] {
        const bool done = capturesEveryDisplay(fixture->capturer);
        // A question is not asked every frame: the spinner gets frames between captures.
        bench::spinFor(30);
        return done;
    });
}

// A service made just now, not warmed up: a fresh connection and a cold server side.
void firstCaptureOfAFreshService(benchmark::State& state) {
    measure(state, "first capture, fresh service", [] {
        X11ScreenCaptureService service(bundleIdentifier);
        CompanionScreenCapturer capturer(service, *screenLayout, bundleIdentifier);
        return capturesEveryDisplay(capturer);
    });
}

// The first question after launch: a service warmed up as after launch, and prepared at the
// shortcut's press, a second before the question's capture (the user speaks meanwhile).
void firstCaptureAfterThePreparation(benchmark::State& state) {
    std::unique_ptr<X11ScreenCaptureService> service;
    measure(
        state, "first capture after the preparation",
        [&] {
            CompanionScreenCapturer capturer(*service, *screenLayout, bundleIdentifier);
            return capturesEveryDisplay(capturer);
        },
        [&] {
            service.reset();
            service = std::make_unique<X11ScreenCaptureService>(bundleIdentifier);
            service->warmUp();
            bench::spinFor(2000);
            service->prepareForCapture();
            bench::spinFor(1000);
        });
}

// A capture after a quiet spell without the preparation: its shared segment is made at the
// capture (its pages zeroed and mapped on both sides while the server writes the images).
void captureWithAFreshSegment(benchmark::State& state) {
    measure(
        state, "capture, fresh segment",
        [] { return capturesEveryDisplay(fixture->capturer); },
        [] {
            fixture->service.releaseSegment();
            waitFor(fixture->service.segmentSize());
            bench::spinFor(30);
        });
}

// The same with the segment kept from the capture before.
void captureWithTheSegmentKept(benchmark::State& state) {
    measure(
        state, "capture, segment kept", [] { return capturesEveryDisplay(fixture->capturer); },
        [] { bench::spinFor(30); });
}

void listingDisplaysAndWindows(benchmark::State& state) {
    measure(state, "listing", [] { return bool(waitFor(fixture->service.shareableContent())); });
}

void composeAndScaleOneMonitor(benchmark::State& state) {
    const auto content = waitFor(fixture->service.shareableContent());
    if (!content) {
        state.SkipWithError("no content");
        return;
    }
    QList<CapturableWindow> own;
    for (const CapturableWindow& window : content->windows) {
        if (window.owningApplicationIdentifier == bundleIdentifier) {
            own.append(window);
        }
    }
    const CapturableDisplay display = content->displays.first();
    const QSize size = CompanionScreenCapturer::screenshotSize(display.width, display.height);
    measure(state, "compose and scale, first monitor", [&] {
        return bool(waitFor(fixture->service.captureImage(display, own, size.width(), size.height())));
    });
}

void jpegOfOneMonitor(benchmark::State& state) {
    const auto content = waitFor(fixture->service.shareableContent());
    std::optional<QImage> image;
    if (content) {
        const CapturableDisplay display = content->displays.first();
        const QSize size = CompanionScreenCapturer::screenshotSize(display.width, display.height);
        image = waitFor(fixture->service.captureImage(display, {}, size.width(), size.height()));
    }
    if (!image) {
        state.SkipWithError("no image");
        return;
    }
    measure(state, "JPEG, first monitor", [&] {
        return !waitFor(fixture->service.jpegData(*image, 0.8)).value_or(QByteArray()).isEmpty();
    });
}

// The same work for the first monitor as a separate process.
void scrotOneMonitor(benchmark::State& state) {
    const QRect monitor = QGuiApplication::screens().first()->geometry();
    const QSize size = CompanionScreenCapturer::screenshotSize(monitor.width(), monitor.height());
    const QByteArray output = QDir::tempPath().toLocal8Bit() + "/mirelo-bench-scrot.jpg";
    std::vector<std::string> arguments = {
        "scrot",
        "-o",
        "-a",
        QStringLiteral("%1,%2,%3,%4")
            .arg(monitor.x())
            .arg(monitor.y())
            .arg(monitor.width())
            .arg(monitor.height())
            .toStdString(),
        "-q",
        "80",
        "-t",
        QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString(),
        output.toStdString()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    measure(state, "scrot, first monitor", [&] {
        pid_t pid = 0;
        int status = 0;
        return posix_spawnp(&pid, "scrot", nullptr, nullptr, argv.data(), environ) == 0 &&
               waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
}

BENCHMARK(wholeCaptureWhileTheSpinnerTurns)->UseManualTime()->Iterations(60);
BENCHMARK(firstCaptureOfAFreshService)->UseManualTime()->Iterations(12);
BENCHMARK(firstCaptureAfterThePreparation)->UseManualTime()->Iterations(12);
BENCHMARK(captureWithAFreshSegment)->UseManualTime()->Iterations(30);
BENCHMARK(captureWithTheSegmentKept)->UseManualTime()->Iterations(30);
BENCHMARK(listingDisplaysAndWindows)->UseManualTime()->Iterations(40);
BENCHMARK(composeAndScaleOneMonitor)->UseManualTime()->Iterations(40);
BENCHMARK(jpegOfOneMonitor)->UseManualTime()->Iterations(40);
BENCHMARK(scrotOneMonitor)->UseManualTime()->Iterations(12);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QTemporaryDir preferences;
    UserDefaults defaults(preferences.filePath(QStringLiteral("defaults.conf")));
    UserDefaults::setStandard(&defaults);

    const QList<QScreen*> screens = QGuiApplication::screens();
    QStringList layout;
    for (const QScreen* screen : screens) {
        layout << QStringLiteral("%1x%2").arg(screen->geometry().width()).arg(screen->geometry().height());
    }
    displayCount = int(screens.size());
    const std::string loadBefore = bench::loadAverage();

    ForeignDesktop foreign;
    // Our own windows, which every capture leaves out: the overlay on every screen with the
    // spinner turning, and a panel on the last screen.
    OverlayOnlyPlatform platform;
    screenLayout = &platform.screens;
    // The companion held in the processing state: the spinner turns on the main thread
    // while the capture runs, as during a question.
    testing::FakeCompanionOverlayState companion;
    companion.setVoiceState(CompanionVoiceState::processing);
    const std::unique_ptr<OverlayWindowManager> overlay = platform.makeOverlayWindowManager();
    overlay->setHasShownOverlayBefore(true);
    overlay->showOverlay(companion);
    QCursor::setPos(screens.first()->geometry().center());
    QWidget panel;
    panel.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel.setStyleSheet(QStringLiteral("background: magenta"));
    const QRect last = screens.last()->geometry();
    panel.setGeometry(last.right() - 400, last.top() + 30, 360, 500);
    panel.show();
    bench::spinFor(500);

    Fixture capture;
    fixture = &capture;
    capture.service.warmUp();
    capture.service.prepareForCapture();
    bench::spinFor(500);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fixture = nullptr;

    std::printf("\nmonitors %s; before: %s; after: %s\n", qPrintable(layout.join(QStringLiteral(" + "))),
                loadBefore.c_str(), bench::loadAverage().c_str());
    for (const auto& [name, times] : results) {
        std::printf("%-36s %s\n", name.c_str(), times.summary("ms", 1).c_str());
    }
    UserDefaults::setStandard(nullptr);
    return 0;
}
