#pragma once

// Rendered sprites kept within a byte budget, the least recently drawn going first. Some
// sprites come back every frame (the dot, a spinner's turn), others almost never do (the
// waveform while the user speaks, each step of a bubble's text): a budget in bytes keeps the
// memory flat however many one-off images pass through, and the recent ones stay.
// Threading: the owner's thread.

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <list>

namespace mirelo {

class SpriteCache {
public:
    explicit SpriteCache(qsizetype budgetBytes);

    // The image under `key`, now the most recently used; nullptr when none is kept.
    const QImage* find(const QByteArray& key);
    // Keeps `image` under `key`, dropping the least recently used images until the total
    // fits. An image larger than the whole budget is not kept.
    const QImage& insert(const QByteArray& key, QImage image);

    qsizetype budget() const { return m_budget; }
    // Keeps at most `budgetBytes` from now on, dropping the least recently used images to fit.
    void setBudget(qsizetype budgetBytes);

    qsizetype bytesKept() const { return m_bytes; }
    qsizetype count() const { return m_entries.size(); }

private:
    struct Entry {
        QByteArray key;
        QImage image;
    };
    void evictUntilFits(qsizetype incoming);

    qsizetype m_budget;
    qsizetype m_bytes = 0;
    std::list<Entry> m_recency; // most recent first
    QHash<QByteArray, std::list<Entry>::iterator> m_entries;
    QImage m_uncached;
};

} // namespace mirelo
