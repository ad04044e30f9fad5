// One whole capture of every display (read, leave out our own windows, scale, JPEG) in this
// process, beside scrot doing one monitor's capture, scaling and JPEG as a process of its
// own. Run through bench/capture/run.sh, which provides a desktop of two 1920x1080
// monitors. The desktop is given text-heavy content: a wallpaper and a window of another
// client on each monitor, and our own overlay and panel on top.
#include "Clients/CompanionScreenCapturer.h"
#include "Platform/Linux/X11ScreenCaptureService.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Support/PlatformError.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <xcb/xcb.h>

extern char** environ;

using namespace mirelo;

namespace {

const QString bundleIdentifier = QStringLiteral("com.orveldovan.mirelo.bench");

template <typename T> std::optional<T> waitFor(Task<T> task) {
    std::optional<T> result;
    auto collect = [](Task<T> inner, std::optional<T>* out) -> Task<void> {
        try {
            *out = co_await inner;
        } catch (const PlatformError& error) {
            std::fprintf(stderr, "capture failed: %s\n", error.what());
        }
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
        for (int monitor = 0; monitor < 2; ++monitor) {
            const QRect rect(monitor * 1920 + 200, 120, 1300, 800);
            const xcb_pixmap_t content = pixmapOf(textPage(rect.size(), Qt::white, Qt::black, monitor + 2));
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

class OverlayWidget : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(255, 0, 255, 220));
        painter.drawEllipse(QRect(600, 400, 60, 60));
    }
};

struct Fixture {
    X11ScreenCaptureService service{bundleIdentifier};
    X11ScreenLayout layout;
    CompanionScreenCapturer capturer{service, layout, bundleIdentifier};
};
Fixture* fixture = nullptr;
std::map<std::string, double> meanMilliseconds;

template <typename Work> void measure(benchmark::State& state, const std::string& name, Work work) {
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!work()) {
            state.SkipWithError("capture failed");
            break;
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    if (runs > 0) {
        meanMilliseconds[name] = total / double(runs);
    }
}

void wholeCaptureOfTwoMonitors(benchmark::State& state) {
    waitFor(fixture->capturer.captureAllScreensAsJPEG()); // connection and segment set up
    measure(state, "whole", [] {
        const auto captures = waitFor(fixture->capturer.captureAllScreensAsJPEG());
        return captures && captures->size() == 2;
    });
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
    measure(state, "compose",
            [&] { return bool(waitFor(fixture->service.captureImage(display, own, 1280, 720))); });
}

void jpegOfOneMonitor(benchmark::State& state) {
    const auto content = waitFor(fixture->service.shareableContent());
    const auto image = content
                           ? waitFor(fixture->service.captureImage(content->displays.first(), {}, 1280, 720))
                           : std::nullopt;
    if (!image) {
        state.SkipWithError("no image");
        return;
    }
    measure(state, "jpeg", [&] {
        return !waitFor(fixture->service.jpegData(*image, 0.8)).value_or(QByteArray()).isEmpty();
    });
}

void listingDisplaysAndWindows(benchmark::State& state) {
    measure(state, "content", [] { return bool(waitFor(fixture->service.shareableContent())); });
}

// The same work for one monitor as a separate process.
void scrotOneMonitor(benchmark::State& state) {
    const QByteArray output = QDir::tempPath().toLocal8Bit() + "/mirelo-bench-scrot.jpg";
    std::vector<std::string> arguments = {"scrot", "-o", "-a",       "0,0,1920,1080",     "-q",
                                          "80",    "-t", "1280x720", output.toStdString()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    measure(state, "scrot", [&] {
        pid_t pid = 0;
        int status = 0;
        return posix_spawnp(&pid, "scrot", nullptr, nullptr, argv.data(), environ) == 0 &&
               waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
}

BENCHMARK(wholeCaptureOfTwoMonitors)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(listingDisplaysAndWindows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(composeAndScaleOneMonitor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(jpegOfOneMonitor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scrotOneMonitor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.size() != 2 || screens[0]->geometry().size() != QSize(1920, 1080) ||
        screens[1]->geometry().size() != QSize(1920, 1080)) {
        std::fprintf(stderr, "needs two 1920x1080 monitors; run bench/capture/run.sh\n");
        return 2;
    }
    ForeignDesktop foreign;
    // Our own windows, which every capture leaves out: an overlay over monitor A and a panel on B.
    OverlayWidget overlay;
    overlay.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput);
    overlay.setAttribute(Qt::WA_TranslucentBackground);
    overlay.setGeometry(screens[0]->geometry());
    overlay.show();
    QWidget panel;
    panel.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel.setStyleSheet(QStringLiteral("background: magenta"));
    panel.setGeometry(1920 + 1400, 30, 360, 500);
    panel.show();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    Fixture capture;
    fixture = &capture;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (meanMilliseconds.count("whole") != 0 && meanMilliseconds.count("scrot") != 0) {
        const double perMonitor = meanMilliseconds["whole"] / 2;
        std::printf(
            "\nwhole capture of two monitors: %.1f ms (%.1f ms per monitor); scrot: %.1f ms per monitor; "
            "scrot / ours per monitor: %.1f\n",
            meanMilliseconds["whole"], perMonitor, meanMilliseconds["scrot"],
            meanMilliseconds["scrot"] / perMonitor);
    }
    return 0;
}
