/*
 * Paints a blurred, tinted copy of a shape as its glow. The shape is moved into a local frame that
 * has a margin of reach(radius) on every side, and it is hashed together with the colour and
 * radius. On a cache miss the shape is filled as an antialiased mask, and its alpha is blurred by
 * three separable box passes. The result is turned into a premultiplied tinted image and stored in
 * a process-wide SpriteCache. Each call then draws the cached image at the shape's origin.
 */
#include "Overlay/CompanionGlow.h"

#include "Overlay/SpriteCache.h"

#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace mirelo {

namespace {

// Glows are mostly drawn into sprites, which keep them: this holds the shapes drawn afresh.
constexpr qsizetype kCacheBudgetBytes = 1024 * 1024;

// Three box blurs approximate a Gaussian of standard deviation sigma.
std::array<int, 3> boxSizesForSigma(double sigma) {
    // Splits the blur into three odd box widths whose passes together approach the Gaussian. For
    // sigma 2, ideal is √17 ≈ 4.12, lower becomes 3 and upper 5, and m rounds (48 − 27 − 36 −
    // 9)/−16 = 1.5 to 2, giving widths {3, 3, 5}.
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) {
        // Box widths must be odd so that each box is centred on its pixel.
        --lower;
    }
    const int upper = lower + 2;
    const double m =
        std::round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4.0 * lower - 4));
    std::array<int, 3> sizes{};
    for (int i = 0; i < 3; ++i) {
        sizes[static_cast<size_t>(i)] = i < m ? lower : upper;
    }
    return sizes;
}

void boxBlurLine(const std::vector<float>& in, std::vector<float>& out, int count, int stride, int offset,
                 int radius) {
    // Blurs one row or column, chosen by offset and stride, with a running window sum. Each output
    // costs two updates however large the radius.
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    float sum = 0;
    // The first window covers −radius to radius. Samples outside the line count as zero, so the
    // image edges act as transparent, and the reach margin keeps the glow from reaching them.
    for (int i = -radius; i <= radius; ++i) {
        const int index = std::clamp(i, 0, count - 1);
        sum += i < 0 || i >= count ? 0 : in[static_cast<size_t>(offset + index * stride)];
    }
    for (int i = 0; i < count; ++i) {
        // Writes the average for position i, then slides the window one step by dropping the
        // sample at i − radius and adding the one at i + radius + 1.
        out[static_cast<size_t>(offset + i * stride)] = sum * scale;
        const int leaving = i - radius;
        const int entering = i + radius + 1;
        if (leaving >= 0) {
            sum -= in[static_cast<size_t>(offset + leaving * stride)];
        }
        if (entering < count) {
            sum += in[static_cast<size_t>(offset + entering * stride)];
        }
    }
}

// Blurs the alpha of `mask` and returns it tinted with `color`.
QImage blurredTint(const QImage& mask, double sigma, const QColor& color) {
    const int width = mask.width();
    const int height = mask.height();
    // Only the mask's alpha matters; it is copied into floats so that repeated passes do not round
    // off.
    std::vector<float> a(static_cast<size_t>(width * height));
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            a[static_cast<size_t>(y * width + x)] = static_cast<float>(qAlpha(line[x]));
        }
    }
    std::vector<float> b(a.size());
    for (const int size : boxSizesForSigma(sigma)) {
        const int radius = (size - 1) / 2;
        for (int y = 0; y < height; ++y) {
            // Each size blurs rows from a into b, then columns from b back into a, so after the
            // three sizes the result is in a.
            boxBlurLine(a, b, width, 1, y * width, radius);
        }
        for (int x = 0; x < width; ++x) {
            boxBlurLine(b, a, height, width, x, radius);
        }
    }
    QImage result(width, height, QImage::Format_ARGB32_Premultiplied);
    const double alpha = color.alphaF();
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const double coverage =
                std::clamp(a[static_cast<size_t>(y * width + x)] / 255.0, 0.0, 1.0) * alpha;
            // Every channel is scaled by the same coverage as alpha, which keeps the premultiplied
            // rule that no channel exceeds alpha.
            line[x] = qRgba(qRound(color.red() * coverage), qRound(color.green() * coverage),
                            qRound(color.blue() * coverage), qRound(255 * coverage));
        }
    }
    return result;
}

QByteArray cacheKey(const QPainterPath& path, const QColor& color, double radius) {
    // The key covers every element's coordinates and type, then the radius and the colour's rgba.
    // Two shapes that differ only by a translation give the same local path and so share a key.
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (int i = 0; i < path.elementCount(); ++i) {
        const auto element = path.elementAt(i);
        const std::array<double, 2> xy{element.x, element.y};
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(xy.data()), sizeof(xy)));
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&element.type), sizeof(element.type)));
    }
    const std::array<double, 2> extra{radius, static_cast<double>(color.rgba())};
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(extra.data()), sizeof(extra)));
    return hash.result();
}

} // namespace

double CompanionGlow::reach(double radius) {
    // Three standard deviations rounded up, plus one pixel: a radius of 4 reaches 13.
    return radius <= 0 ? 0 : std::ceil(3 * radius) + 1;
}

void CompanionGlow::paint(QPainter& painter, const QPainterPath& shape, const QColor& color, double radius) {
    // Nothing is drawn, and nothing is cached, for a non-positive radius, a fully transparent
    // colour or an empty shape.
    if (radius <= 0 || color.alpha() == 0 || shape.isEmpty()) {
        return;
    }
    // Created on the first call and shared by every later call.
    static SpriteCache cache(kCacheBudgetBytes);
    const double margin = reach(radius);
    // Blurred in its own frame, so the same shape anywhere on screen shares one image.
    const QPointF origin = shape.boundingRect().topLeft() - QPointF(margin, margin);
    // The local path's bounding box starts at (margin, margin). For a 10×6 shape at (100, 50) with
    // radius 4, the margin is 13, the origin is (87, 37), and the image below is 36×32.
    const QPainterPath local = shape.translated(-origin);
    const QByteArray key = cacheKey(local, color, radius);
    const QImage* glow = cache.find(key);
    if (glow == nullptr) {
        const QSize size(static_cast<int>(std::ceil(local.boundingRect().right() + margin)),
                         static_cast<int>(std::ceil(local.boundingRect().bottom() + margin)));
        QImage mask(size, QImage::Format_ARGB32_Premultiplied);
        mask.fill(Qt::transparent);
        {
            // The inner scope ends the painter before blurredTint reads the mask.
            QPainter maskPainter(&mask);
            maskPainter.setRenderHint(QPainter::Antialiasing);
            maskPainter.fillPath(local, Qt::black);
        }
        // The pointer refers to the image held by the cache, and it is used at once for drawing.
        glow = &cache.insert(key, blurredTint(mask, radius, color));
    }
    painter.drawImage(origin, *glow);
}

} // namespace mirelo
