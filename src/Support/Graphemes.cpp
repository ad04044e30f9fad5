/*
 * Both functions walk QTextBoundaryFinder's grapheme boundaries from the start of the text; each
 * boundary after the start ends one cluster, so empty text gives no clusters and a count of zero.
 */
#include "Support/Graphemes.h"

#include <QTextBoundaryFinder>

namespace mirelo {

QStringList graphemeClusters(const QString& text) {
    QStringList clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        clusters.append(text.mid(start, finder.position() - start));
        start = finder.position();
    }
    return clusters;
}

qint64 graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qint64 count = 0;
    while (finder.toNextBoundary() != -1) {
        ++count;
    }
    return count;
}

} // namespace mirelo
