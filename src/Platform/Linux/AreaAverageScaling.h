#pragma once

// Scaling an opaque image by area averaging: each output pixel is the mean of the source
// area it covers, partly covered source pixels weighted by their share. Sharp for text at
// the usual 1.5x to 3x reductions, unlike bilinear sampling, which skips source pixels.
// Threading: any thread; no shared state.

#include <QImage>
#include <QSize>

namespace mirelo {

// `source` is read as RGB32 (alpha ignored: any 32-bit format with the colour in the low
// 24 bits of each pixel). The result is RGB32 of `size`; a null image when either is empty.
QImage scaledByAreaAverage(const QImage& source, QSize size);

} // namespace mirelo
