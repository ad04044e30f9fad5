// The sprite cache: memory stays within its budget however many one-off images pass
// through, and the images drawn again and again are the ones it keeps.

#include "Overlay/SpriteCache.h"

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
};

QTEST_GUILESS_MAIN(SpriteCacheTests)
#include "SpriteCacheTests.moc"
