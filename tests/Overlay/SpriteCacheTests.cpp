// The sprite cache: memory stays within its budget however many one-off images pass
// through, and the images drawn again and again are the ones it keeps. Neither canvas renders
// a sprite larger than that budget.

#include "Overlay/SpriteCache.h"
#include "Overlay/SpriteWindowCanvas.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QPainter>
#include <QTest>

using namespace mirelo;

namespace {

// 10x10 ARGB32: 400 bytes.
QImage imageFilled(QRgb colour) {
    QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

QByteArray keyOf(int i) {
    return "frame:" + QByteArray::number(i);
}

// Counts what reaches the window system.
class CountingSpriteWindow final : public SpriteWindow {
public:
    explicit CountingSpriteWindow(int* added)
        : m_added(added) {}
    Picture addPicture(const QImage&) override { return Picture(++*m_added); }
    void removePicture(Picture) override {}
    void setGeometry(const QRect&) override {}
    void paint(const QRegion&, const std::vector<Placement>&) override {}
    void setExposeHandler(std::function<void(const QRegion&)>) override {}

private:
    int* m_added;
};

} // namespace

class SpriteCacheTests : public QObject {
    Q_OBJECT

private slots:
    void aStreamOfOneOffImagesKeepsTheOnesDrawnEachFrame() {
        SpriteCache cache(4000); // ten images
        cache.insert("dot", imageFilled(qRgb(1, 2, 3)));
        for (int i = 0; i < 1000; ++i) {
            QVERIFY(cache.find(keyOf(i)) == nullptr);
            cache.insert(keyOf(i), imageFilled(qRgb(i % 256, 0, 0)));
            const QImage* dot = cache.find("dot"); // the dot is drawn every frame
            QVERIFY(dot != nullptr);
            QCOMPARE(dot->pixel(0, 0), qRgb(1, 2, 3));
            QVERIFY(cache.bytesKept() <= 4000);
        }
        QCOMPARE(cache.count(), 10);
        // The most recent one-offs are kept, the older ones went first.
        QVERIFY(cache.find(keyOf(999)) != nullptr);
        QVERIFY(cache.find(keyOf(991)) != nullptr);
        QVERIFY(cache.find(keyOf(990)) == nullptr);
    }

    void replacingAnImageCountsItsBytesOnce() {
        SpriteCache cache(1000);
        cache.insert("a", imageFilled(qRgb(1, 1, 1)));
        cache.insert("a", imageFilled(qRgb(2, 2, 2)));
        QCOMPARE(cache.bytesKept(), qsizetype(400));
        QCOMPARE(cache.count(), 1);
        QCOMPARE(cache.find("a")->pixel(0, 0), qRgb(2, 2, 2));
    }

    void anImageLargerThanTheBudgetIsDrawnButNotKept() {
        SpriteCache cache(1000);
        cache.insert("small", imageFilled(qRgb(1, 1, 1)));
        QImage large(40, 40, QImage::Format_ARGB32_Premultiplied);
        large.fill(qRgb(9, 9, 9));
        const QImage& drawn = cache.insert("large", large);
        QCOMPARE(drawn.pixel(5, 5), qRgb(9, 9, 9));
        QVERIFY(cache.find("large") == nullptr);
        QVERIFY(cache.find("small") != nullptr);
        QCOMPARE(cache.bytesKept(), qsizetype(400));
    }

    // The budget follows the screen: a sprite as large as the screen (a bubble holding a long
    // reply, with its glow) is drawn at any pixel ratio. A sprite whose image would pass the
    // budget (as one sized by a reply from outside could) is not rendered at all, on either
    // canvas, and this is logged once; one just within it is drawn.
    void aSpriteBeyondTheBudgetIsNeverRendered_data() {
        QTest::addColumn<bool>("inOwnWindow");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QSize>("screen");
        for (const QSize screen : {QSize(1280, 1024), QSize(1920, 1080)}) {
            for (const double ratio : {1.0, 2.0}) {
                for (const bool inOwnWindow : {false, true}) {
                    QTest::addRow("%s, ratio %g, %dx%d", inOwnWindow ? "own window" : "painted", ratio,
                                  screen.width(), screen.height())
                        << inOwnWindow << ratio << screen;
                }
            }
        }
    }
    void aSpriteBeyondTheBudgetIsNeverRendered() {
        QFETCH(bool, inOwnWindow);
        QFETCH(double, ratio);
        QFETCH(QSize, screen);
        LogCapture log;
        const qsizetype budget = CompanionSprites::budgetBytes(screen, ratio);
        const QRect wholeScreen(-screen.width() / 2 - 20, -screen.height() / 2 - 20, screen.width() + 40,
                                screen.height() + 40);
        // Twice the screen's width: as tall as the rest of the budget allows, and one point more.
        const int wide = 2 * screen.width();
        const int fittingHeight = int(double(budget) / 4 / (wide * ratio * ratio));
        const QRect fits(-wide / 2, -fittingHeight / 2, wide, fittingHeight);
        const QRect beyond = fits.adjusted(0, 0, 0, 2);
        const QRect far(-1000000, -1000000, 2000000, 2000000);

        QImage target(64, 64, QImage::Format_ARGB32_Premultiplied);
        target.setDevicePixelRatio(ratio);
        QPainter painter(&target);
        PainterSpriteCanvas painted(painter, budget);
        int added = 0;
        SpriteWindowCanvas window(std::make_unique<CountingSpriteWindow>(&added), ratio, budget);
        SpriteCanvas& canvas = inOwnWindow ? static_cast<SpriteCanvas&>(window) : painted;

        int renders = 0;
        const auto render = [&renders](QPainter&) { ++renders; };
        window.beginFrame({0, 0});
        canvas.drawSprite({10, 10}, 1, "beyond", beyond, render);
        canvas.drawSprite({10, 10}, 1, "far", far, render);
        QCOMPARE(renders, 0);
        QCOMPARE(added, 0);
        canvas.drawSprite({10, 10}, 1, "fits", fits, render);
        QCOMPARE(renders, 1);
        QCOMPARE(added, inOwnWindow ? 1 : 0);
        canvas.drawSprite({10, 10}, 1, "whole screen", wholeScreen, render);
        QCOMPARE(renders, 2);
        window.endFrame(QRegion(0, 0, 64, 64));
        // Once in the process, by whichever row comes first.
        static qsizetype logged = 0;
        logged += log.linesStartingWith(QStringLiteral("⚠️ Overlay: a picture of")).size();
        QCOMPARE(logged, qsizetype(1));
    }
};

QTEST_GUILESS_MAIN(SpriteCacheTests)
#include "SpriteCacheTests.moc"
