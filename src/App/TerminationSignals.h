#pragma once

// SIGINT and SIGTERM end the program through its event loop, so that termination runs as it
// does for the panel's Quit. One per process, made on the main thread once the application
// object exists; the signals get their default action back when it goes.

#include <QObject>

class QSocketNotifier;

namespace mirelo {

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    TerminationSignals();
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void signalReceived();

    QSocketNotifier* m_notifier = nullptr;
};

} // namespace mirelo
