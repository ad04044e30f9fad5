// The cursor companion painted to an image: the dot where the companion is, nothing else
// but the near-invisible fill, the waveform's profile, the reply bubble's side,
// repainting only what changed, and the window of its own that moves only when it must.

#include "Overlay/BlueCursorView.h"
#include "Overlay/BlueCursorWidget.h"
#include "OverlayTestSupport.h"
#include "Support/VirtualClock.h"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QScopeGuard>
#include <QTest>
#include <QWindow>
#include <memory>

using namespace mirelo;
using namespace mirelo::test;

namespace {

const QRectF kScreen(0, 0, 1440, 900);

QPointF globalFromView(QPointF viewPoint) {
    return {viewPoint.x(), kScreen.height() - viewPoint.y()};
}

// Mostly covered by a lime shape: glows never get this opaque.
bool isSolidLime(QRgb pixel) {
    return qAlpha(pixel) >= 200 && qGreen(pixel) > qBlue(pixel) + 60;
}

bool isLime(QRgb pixel) {
    return qAlpha(pixel) == 255 && std::abs(qRed(pixel) - 200) <= 2 && std::abs(qGreen(pixel) - 242) <= 2 &&
           std::abs(qBlue(pixel) - 121) <= 2;
}

// Counts paint events and remembers the largest area one of them covered.
class PaintCounter : public QObject {
public:
    int paints = 0;
    QRect largest;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            const QRect rect = static_cast<QPaintEvent*>(event)->rect();
            if (rect.width() * rect.height() > largest.width() * largest.height()) {
                largest = rect;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// Virtual time that also runs on while a frame is painted, as real time does.
class SlowPaintingClock final : public Clock {
public:
    explicit SlowPaintingClock(VirtualClock& time)
        : m_time(time) {}

    double now() const override { return m_time.now() + m_paintingTime; }
    TimerHandle schedule(double delaySeconds, std::function<void()> callback) override {
        return m_time.schedule(delaySeconds, std::move(callback));
    }
    TimerHandle scheduleRepeating(double intervalSeconds, std::function<void()> callback) override {
        return m_time.scheduleRepeating(intervalSeconds, std::move(callback));
    }
    void runAfter(double delaySeconds, QObject* context, std::function<void()> callback) override {
        m_time.runAfter(delaySeconds, context, std::move(callback));
    }

    void paintFor(double seconds) { m_paintingTime += seconds; }

private:
    VirtualClock& m_time;
    double m_paintingTime = 0;
};

} // namespace

class BlueCursorWidgetTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<VirtualCompanionEnvironment> m_environment;
    VirtualClock* m_clock = nullptr;
    testing::FakeCompanionOverlayState* m_companion = nullptr;
    FakePointerTracker* m_pointer = nullptr;
    std::unique_ptr<BlueCursorView> m_view;
    std::unique_ptr<BlueCursorWidget> m_widget;

    // The companion at `cursorPosition` (the pointer 35 left of and 25 above it).
    void showCompanionAt(QPointF cursorPosition) {
        m_pointer->moveTo(globalFromView(cursorPosition - BlueCursorView::kCursorOffset));
        m_view = std::make_unique<BlueCursorView>(kScreen, false, *m_companion, *m_pointer);
        m_widget = std::make_unique<BlueCursorWidget>(*m_view);
        m_widget->resize(kScreen.size().toSize());
        m_view->handleAppear();
    }
    // Shows a companion at rest, counting its window's paints from then on.
    void showStillCompanionCountingPaints(PaintCounter& counter) {
        showCompanionAt({600, 400});
        m_widget->installEventFilter(&counter);
        m_widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_widget.get()));
        m_clock->advance(1);
        QVERIFY(!m_view->isFollowTimerRunning());
        counter.paints = 0;
    }
    // Hosts the widget in `host`: in a sprite window of `windows` when `ownWindow`, else in a
    // window Qt paints, shown. Returns the sprite window, if any.
    FakeSpriteWindow* hostWidget(QWidget& host, FakeSpriteWindows& windows, bool ownWindow) {
        host.resize(kScreen.size().toSize());
        windows.hostSize = kScreen.size().toSize();
        if (ownWindow) {
            m_widget->followContentInside(host, windows.create(0));
            return windows.created.back();
        }
        m_widget->followContentInside(host);
        host.show();
        m_widget->show();
        return nullptr;
    }
    // The two ways a hosted companion is drawn.
    static void hostingKinds() {
        QTest::addColumn<bool>("ownWindow");
        QTest::newRow("Qt window") << false;
        QTest::newRow("sprite window") << true;
    }

    // Where the companion's window is, as the window system has it.
    QPoint placedWindowPosition(const FakeSpriteWindow* window) const {
        return window != nullptr ? window->geometry.topLeft() : m_widget->windowHandle()->position();
    }
    QImage render() const {
        QImage image(m_widget->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        m_widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }

private slots:
    void init() {
        m_environment = std::make_unique<VirtualCompanionEnvironment>();
        m_clock = &m_environment->time.clock();
        m_companion = &m_environment->companion;
        m_pointer = &m_environment->pointer;
    }

    void cleanup() {
        m_widget.reset();
        m_view.reset();
        m_environment.reset();
    }

    void dotIsDrawnAtTheCompanionAndNothingElsewhere() {
        const QPointF companion(435, 325);
        showCompanionAt(companion);
        m_clock->advance(0.5);
        const QImage image = render();
        QVERIFY(isLime(image.pixel(companion.toPoint())));
        // The ring, 11 points out, at 80 % opacity over its own glow.
        const QRgb ring = image.pixel(companion.toPoint() + QPoint(11, 0));
        QCOMPARE_GE(qAlpha(ring), 204);
        QCOMPARE_GT(qGreen(ring), qBlue(ring));

        const QRegion painted = BlueCursorWidget::paintedRegion(m_widget->paintedFrame());
        QVERIFY(painted.boundingRect().width() < 120);
        int strayPixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (!painted.contains(QPoint(x, y)) && qAlpha(image.pixel(x, y)) > 1) {
                    ++strayPixels;
                }
            }
        }
        QCOMPARE(strayPixels, 0);
    }

    void waveformMiddleBarIsTallestAtAHighLevel() {
        const QPointF companion(435, 325);
        showCompanionAt(companion);
        m_companion->setVoiceState(CompanionVoiceState::listening);
        m_companion->setCurrentAudioPowerLevel(0.9);
        m_clock->advance(0.5);
        const QImage image = render();
        // Five bars 2 points wide, 2 apart, centred on the companion: opaque fill only
        // (the glow never reaches full opacity).
        const auto barHeight = [&](int bar) {
            const int x = static_cast<int>(companion.x()) - 9 + 4 * bar;
            int opaque = 0;
            for (int y = static_cast<int>(companion.y()) - 20; y <= companion.y() + 20; ++y) {
                opaque += isSolidLime(image.pixel(x, y)) ? 1 : 0;
            }
            return opaque;
        };
        QCOMPARE_GE(barHeight(0), 5);
        QCOMPARE_GE(barHeight(2), barHeight(0) + 4);
        QCOMPARE_GT(barHeight(2), barHeight(1));
        QCOMPARE_GT(barHeight(1), barHeight(0));
        QCOMPARE_GT(barHeight(2), barHeight(3));
        QCOMPARE_GT(barHeight(3), barHeight(4));
    }

    void replyBubbleSitsOnTheSideWithRoom_data() {
        QTest::addColumn<QPointF>("companion");
        QTest::addColumn<bool>("onTheLeft");
        QTest::newRow("near the right edge") << QPointF(1380, 400) << true;
        QTest::newRow("mid-screen") << QPointF(700, 400) << false;
    }

    void replyBubbleSitsOnTheSideWithRoom() {
        QFETCH(QPointF, companion);
        QFETCH(bool, onTheLeft);
        showCompanionAt(companion);
        m_companion->setPromptInputMode(PromptInputMode::text);
        m_companion->setTextModeDisplayText(QStringLiteral("Click the blue Save button"));
        m_clock->advance(0.5);
        const QImage image = render();
        // The bubble's middle row, below the dot and its ring.
        const int row = static_cast<int>(companion.y()) + 18;
        int left = 0;
        int right = 0;
        for (int x = 0; x < image.width(); ++x) {
            if (isLime(image.pixel(x, row))) {
                (x < companion.x() ? left : right) += 1;
            }
        }
        QCOMPARE_GT(onTheLeft ? left : right, 40);
        QCOMPARE(onTheLeft ? right : left, 0);
    }

    void stillCompanionStopsRepaintingAndMovesRepaintLittle() {
        PaintCounter counter;
        showStillCompanionCountingPaints(counter);
        QVERIFY(!QTest::currentTestFailed());
        counter.largest = {};
        m_clock->advance(5);
        QCOMPARE(counter.paints, 0);

        for (int step = 1; step <= 30; ++step) {
            m_pointer->moveTo(globalFromView(QPointF(565 + 4 * step, 375)));
            m_clock->advance(BlueCursorView::kFollowInterval);
        }
        QVERIFY(m_view->isFollowTimerRunning());
        QCOMPARE_GT(counter.paints, 10);
        // Only around the companion, never the whole screen.
        QCOMPARE_LT(counter.largest.width() * counter.largest.height(), 200 * 200);

        m_clock->advance(2);
        QVERIFY(!m_view->isFollowTimerRunning());
        counter.paints = 0;
        m_clock->advance(5);
        QCOMPARE(counter.paints, 0);
    }

    // A mouse reports motion faster than frames come: what arrives within one frame is
    // painted once, where the pointer is at that frame.
    void motionsWithinOneFrameArePaintedOnceAtTheLatestPointer() {
        PaintCounter counter;
        showStillCompanionCountingPaints(counter);
        QVERIFY(!QTest::currentTestFailed());

        QPointF latest;
        for (int motion = 1; motion <= 4; ++motion) {
            latest = QPointF(565 + 6 * motion, 375 + 2 * motion);
            m_pointer->moveTo(globalFromView(latest));
        }
        QCOMPARE(counter.paints, 0);
        // The first frame takes the pointer and starts the dot's spring towards it; the next
        // shows it on its way.
        m_clock->advance(BlueCursorView::kFollowInterval);
        QCOMPARE(m_view->cursorPosition(), latest + BlueCursorView::kCursorOffset);
        m_clock->advance(BlueCursorView::kFollowInterval);
        QCOMPARE(counter.paints, 1);

        m_clock->advance(2);
        QCOMPARE(m_widget->paintedFrame().dotPosition, latest + BlueCursorView::kCursorOffset);
    }

    // Hosted in an overlay window, the companion's window stays where it is while the
    // companion moves inside it, and moves (re-centred on the drawing) only when the drawing
    // reaches its edge; every frame lies inside it.
    void hostedWindowMovesOnlyWhenTheDrawingNearsItsEdge_data() { hostingKinds(); }
    void hostedWindowMovesOnlyWhenTheDrawingNearsItsEdge() {
        QFETCH(bool, ownWindow);
        QWidget host;
        FakeSpriteWindows windows;
        showCompanionAt({600, 400});
        // The window lives inside the host's: it goes first.
        const auto dropWidget = qScopeGuard([this] { m_widget.reset(); });
        const FakeSpriteWindow* sprites = hostWidget(host, windows, ownWindow);
        m_clock->advance(1);

        int moves = 0;
        QPoint origin = m_widget->origin();
        const auto checkFrame = [&] {
            const QRect window(m_widget->origin(), m_widget->size());
            const QRect drawn = BlueCursorWidget::paintedRegion(m_widget->paintedFrame()).boundingRect();
            QVERIFY2(window.contains(drawn), "the drawing leaves the companion's window");
            QCOMPARE(placedWindowPosition(sprites), m_widget->origin());
            if (m_widget->origin() != origin) {
                ++moves;
                origin = m_widget->origin();
            }
        };
        // 400 points to the right and back, 3 points a frame.
        for (int step = 1; step <= 266; ++step) {
            const double x = 565 + 3 * (step <= 133 ? step : 266 - step);
            m_pointer->moveTo(globalFromView(QPointF(x, 375)));
            m_clock->advance(BlueCursorView::kFollowInterval);
            checkFrame();
        }
        m_clock->advance(1);
        checkFrame();
        // Moved with every frame, the window would have moved over 200 times.
        QCOMPARE_GT(moves, 2);
        QCOMPARE_LT(moves, 30);
    }

    // A companion on its way finds its window placed ahead of it: along a steady sweep the
    // window moves once in 75 to 110 points, where centred on the drawing it moved once in 60.
    void hostedWindowIsPlacedAheadOfACompanionOnItsWay_data() { hostingKinds(); }
    void hostedWindowIsPlacedAheadOfACompanionOnItsWay() {
        QFETCH(bool, ownWindow);
        QWidget host;
        FakeSpriteWindows windows;
        showCompanionAt({300, 300});
        const auto dropWidget = qScopeGuard([this] { m_widget.reset(); });
        const FakeSpriteWindow* sprites = hostWidget(host, windows, ownWindow);
        m_clock->advance(1);

        const struct {
            QPointF step;
            int frames;
        } sweeps[] = {{{4, 0}, 200}, {{0, 3}, 150}, {{-3, -2}, 150}};
        QPointF pointer = QPointF(300, 300) - BlueCursorView::kCursorOffset;
        for (const auto& sweep : sweeps) {
            int moves = 0;
            QPoint origin = m_widget->origin();
            for (int frame = 0; frame < sweep.frames; ++frame) {
                pointer += sweep.step;
                m_pointer->moveTo(globalFromView(pointer));
                m_clock->advance(BlueCursorView::kFollowInterval);
                const QRect window(m_widget->origin(), m_widget->size());
                QVERIFY(window.contains(
                    BlueCursorWidget::paintedRegion(m_widget->paintedFrame()).boundingRect()));
                QCOMPARE(placedWindowPosition(sprites), m_widget->origin());
                if (m_widget->origin() != origin) {
                    ++moves;
                    origin = m_widget->origin();
                }
            }
            const double distance = std::hypot(sweep.step.x(), sweep.step.y()) * sweep.frames;
            QCOMPARE_LE(moves, qCeil(distance / 70));
            QCOMPARE_GE(moves, qFloor(distance / 130));
        }
    }

    // In a sprite window the screen shows exactly the frame painted last, whatever happened
    // on the way: the companion appearing, moving a little and jumping far, the window system
    // losing the window's pixels, a bubble growing
    // the window, the waveform and the spinner changing every frame; nothing stays behind.
    void spriteWindowShowsExactlyTheLastFrame() {
        QWidget host;
        FakeSpriteWindows windows;
        showCompanionAt({600, 400});
        const auto dropWidget = qScopeGuard([this] { m_widget.reset(); });
        FakeSpriteWindow& sprites = *hostWidget(host, windows, true);
        QVERIFY(!m_widget->isVisible());

        const auto showsLastFrame = [&](const char* step) {
            QImage expected(kScreen.size().toSize(), QImage::Format_ARGB32_Premultiplied);
            expected.fill(Qt::transparent);
            QPainter painter(&expected);
            BlueCursorWidget::paintFrame(painter, m_widget->paintedFrame());
            painter.end();
            const QImage shown = sprites.screen();
            for (int y = 0; y < shown.height(); ++y) {
                for (int x = 0; x < shown.width(); ++x) {
                    if (shown.pixel(x, y) != expected.pixel(x, y)) {
                        qWarning("%s: at %d, %d the screen shows %08x, the frame %08x", step, x, y,
                                 shown.pixel(x, y), expected.pixel(x, y));
                        return false;
                    }
                }
            }
            return true;
        };
        const auto framesTowards = [&](QPointF cursor, int frames) {
            m_pointer->moveTo(globalFromView(cursor - BlueCursorView::kCursorOffset));
            for (int frame = 0; frame < frames; ++frame) {
                m_clock->advance(BlueCursorView::kFollowInterval);
            }
        };

        m_clock->advance(0.05);
        QVERIFY(showsLastFrame("appearing"));
        m_clock->advance(1);
        QVERIFY(m_widget->paintedFrame().dotOpacity > 0);
        QVERIFY(showsLastFrame("at rest"));
        framesTowards({640, 420}, 3);
        QVERIFY(showsLastFrame("moving a little"));
        framesTowards({1300, 120}, 4);
        QVERIFY(showsLastFrame("jumping"));
        m_clock->advance(1);
        QVERIFY(showsLastFrame("arrived"));
        sprites.loseContent(QRect(QPoint(), sprites.geometry.size()));
        QVERIFY(showsLastFrame("after the window system lost its pixels"));
        const QSize small = sprites.geometry.size();

        m_companion->setPromptInputMode(PromptInputMode::text);
        m_companion->setTextModeDisplayText(QStringLiteral("Click the blue Save button"));
        m_clock->advance(0.5);
        QVERIFY(sprites.geometry.width() > small.width());
        QVERIFY(showsLastFrame("with a bubble"));
        m_companion->setTextModeDisplayText(QString());
        m_companion->setPromptInputMode(PromptInputMode::speaking);
        m_companion->setVoiceState(CompanionVoiceState::listening);
        for (const double level : {0.2, 0.9, 0.5}) {
            m_companion->setCurrentAudioPowerLevel(level);
            m_clock->advance(BlueCursorView::kFollowInterval * 2);
        }
        framesTowards({200, 700}, 2);
        QVERIFY(showsLastFrame("listening"));
        m_companion->setVoiceState(CompanionVoiceState::processing);
        m_clock->advance(0.3);
        QVERIFY(m_widget->paintedFrame().spinnerOpacity > 0);
        QVERIFY(showsLastFrame("processing"));
        m_companion->setVoiceState(CompanionVoiceState::idle);
        framesTowards({210, 690}, 1);
        m_clock->advance(2);
        QVERIFY(showsLastFrame("idle again"));
    }

    // Frames that move the companion by less than a device pixel look the same: the sprite
    // window is sent nothing for them.
    void spriteWindowIsSentNothingForMotionBelowAPixel() {
        QWidget host;
        FakeSpriteWindows windows;
        showCompanionAt({600, 400});
        const auto dropWidget = qScopeGuard([this] { m_widget.reset(); });
        const FakeSpriteWindow& sprites = *hostWidget(host, windows, true);
        m_clock->advance(1);
        const int paints = sprites.paints;
        const QPointF before = m_widget->paintedFrame().dotPosition;

        m_pointer->moveTo(globalFromView(QPointF(600.3, 400.2) - BlueCursorView::kCursorOffset));
        m_clock->advance(1);
        QVERIFY(m_widget->paintedFrame().dotPosition != before);
        QCOMPARE(sprites.paints, paints);

        m_pointer->moveTo(globalFromView(QPointF(601.3, 400.2) - BlueCursorView::kCursorOffset));
        m_clock->advance(1);
        QCOMPARE_GT(sprites.paints, paints);
    }

    void companionRestsExactlyWhereItFollowsHoweverLongAFrameTakes() {
        showCompanionAt({600, 400});
        m_clock->advance(1);
        SlowPaintingClock clock(*m_clock);
        Clock::setCurrent(&clock);
        const auto restore = qScopeGuard([this] { Clock::setCurrent(m_clock); });
        // Connected after the widget: each frame is taken, then painting it takes a while.
        connect(m_view.get(), &BlueCursorView::frameDue, this, [&clock] { clock.paintFor(0.05); });

        const QPointF target(900, 700);
        m_pointer->moveTo(globalFromView(target - BlueCursorView::kCursorOffset));
        m_clock->advance(3);
        QVERIFY(!m_view->isFollowTimerRunning());
        QCOMPARE(m_widget->paintedFrame().dotPosition, target);
    }
};

QTEST_MAIN(BlueCursorWidgetTests)
#include "BlueCursorWidgetTests.moc"
