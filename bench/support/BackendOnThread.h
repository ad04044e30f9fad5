#pragma once

// The tests' fake backend proxy serving from a thread of its own, so that the times it
// notes for a request's body (first and last byte read) are not held up by the client's
// work on the main thread.
// Created and destroyed on the main thread; run() blocks until the backend's thread has
// run the block.

#include "Support/HttpClient.h"
#include "fakes/FakeBackend.h"
#include "fakes/TestCertificate.h"

#include <QString>
#include <QThread>
#include <functional>

namespace mirelo::bench {

class BackendOnThread {
public:
    // Over TLS with benchCertificate() when `tls`.
    explicit BackendOnThread(bool tls = false);
    ~BackendOnThread();
    BackendOnThread(const BackendOnThread&) = delete;
    BackendOnThread& operator=(const BackendOnThread&) = delete;

    // "http://127.0.0.1:<port>" ("https://" over TLS).
    QString baseURL() const { return m_baseURL; }
    // Runs `block` with the backend on its thread (routes, requests) and waits for it.
    void run(const std::function<void(fakes::FakeBackend&)>& block);
    // The last request that matched, or an empty one.
    fakes::RecordedRequest lastRequest(const QByteArray& method, const QString& pattern);

private:
    QThread m_thread;
    QObject* m_context;
    fakes::FakeBackend* m_backend = nullptr;
    QString m_baseURL;
};

// The throwaway certificate the benchmarks' TLS servers serve, made once.
fakes::TestCertificate& benchCertificate();
// A client's options that trust that certificate alone.
HttpClient::Options trustingBenchCertificate();

// Nanoseconds of std::chrono::steady_clock, the clock of the fake backend's body times.
qint64 steadyNowNs();

} // namespace mirelo::bench
