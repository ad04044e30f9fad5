#pragma once

// Text as the user sees it: user-perceived characters (grapheme clusters), so that "é"
// written as two code points, or a family emoji, counts as one. Plain functions; any thread.

#include <QString>
#include <QStringList>

namespace mirelo {

QStringList graphemeClusters(const QString& text);
qint64 graphemeCount(const QString& text);

} // namespace mirelo
