#pragma once

// A GlobalInputMonitor for tests: the test drives events in with send() and reads what the
// owner did through the shared Record, which outlives the fake.

#include "Platform/GlobalInputMonitor.h"

#include <QList>
#include <memory>

namespace mirelo {

class FakeGlobalInputMonitor final : public GlobalInputMonitor {
public:
    struct Record {
        bool refuseOpen = false;
        bool refuseAttach = false;
        int openCount = 0;
        int attachCount = 0;
        int detachCount = 0;
        int closeCount = 0;
        bool isOpen = false;
        bool isAttached = false;
        // Set by lose(): the platform's connection went away under an open source.
        bool isLost = false;
        QList<quint64> masks;
        EventHandler handler;
    };

    explicit FakeGlobalInputMonitor(std::shared_ptr<Record> record)
        : m_record(std::move(record)) {}
    // Leaves closing to the owner, so that tests see whether it did.
    ~FakeGlobalInputMonitor() override = default;

    bool open(quint64 eventMask, EventHandler handler) override {
        ++m_record->openCount;
        m_record->masks.append(eventMask);
        if (m_record->refuseOpen) {
            return false;
        }
        m_record->isOpen = true;
        m_record->isLost = false;
        m_record->handler = std::move(handler);
        return true;
    }
    bool attachToEventLoop() override {
        ++m_record->attachCount;
        if (m_record->refuseAttach || !m_record->isOpen) {
            return false;
        }
        m_record->isAttached = true;
        return true;
    }
    void detachFromEventLoop() override {
        ++m_record->detachCount;
        m_record->isAttached = false;
    }
    void close() override {
        if (m_record->isOpen) {
            ++m_record->closeCount;
        }
        m_record->isOpen = false;
        m_record->isAttached = false;
        m_record->handler = nullptr;
    }
    bool isOpen() const override { return m_record->isOpen && !m_record->isLost; }

    // The source loses its connection as the real one does: it stays open until closed, but
    // delivers nothing more.
    static void lose(Record& record) {
        record.isLost = true;
        record.isAttached = false;
    }

    // Delivers one event the way the real source would: only while open and attached.
    static bool send(Record& record, const GlobalInputEvent& event) {
        if (!record.isOpen || record.isLost || !record.isAttached || !record.handler) {
            return false;
        }
        record.handler(event);
        return true;
    }

private:
    std::shared_ptr<Record> m_record;
};

} // namespace mirelo
