/*
 * Keeps images in a list ordered by use, newest first, with a hash from each key to its list node.
 * m_bytes holds the sum of the kept sizes, checked against the budget.
 */
#include "Overlay/SpriteCache.h"

namespace mirelo {

SpriteCache::SpriteCache(qsizetype budgetBytes)
    : m_budget(budgetBytes) {}

const QImage* SpriteCache::find(const QByteArray& key) {
    const auto found = m_entries.constFind(key);
    if (found == m_entries.constEnd()) {
        return nullptr;
    }
    // splice moves the node to the front without copying it, so the iterator stored in m_entries
    // stays valid.
    m_recency.splice(m_recency.begin(), m_recency, *found);
    return &m_recency.front().image;
}

const QImage& SpriteCache::insert(const QByteArray& key, QImage image) {
    // An image already under this key is dropped first, so its bytes never count twice.
    if (const auto found = m_entries.constFind(key); found != m_entries.constEnd()) {
        m_bytes -= (*found)->image.sizeInBytes();
        m_recency.erase(*found);
        m_entries.erase(found);
    }
    const qsizetype size = image.sizeInBytes();
    // Kept apart in m_uncached, which the next image too large for the budget replaces.
    if (size > m_budget) {
        m_uncached = std::move(image);
        return m_uncached;
    }
    evictUntilFits(size);
    m_recency.push_front({key, std::move(image)});
    m_entries.insert(key, m_recency.begin());
    m_bytes += size;
    return m_recency.front().image;
}

void SpriteCache::setBudget(qsizetype budgetBytes) {
    m_budget = budgetBytes;
    // With nothing incoming, eviction stops as soon as what is kept fits the new budget.
    evictUntilFits(0);
}

void SpriteCache::evictUntilFits(qsizetype incoming) {
    while (!m_recency.empty() && m_bytes + incoming > m_budget) {
        const Entry& oldest = m_recency.back();
        m_bytes -= oldest.image.sizeInBytes();
        m_entries.remove(oldest.key);
        m_recency.pop_back();
    }
}

} // namespace mirelo
