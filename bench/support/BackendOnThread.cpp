/*
 * Runs a fake backend on a dedicated QThread, inside a QObject context moved there, so that
 * creating it, listening, adding routes, querying requests and deleting it all happen on that
 * thread. Each of these goes through a blocking queued invocation, so the caller waits. The
 * constructor returns only once the server listens and its base URL is stored. The destructor
 * deletes the backend on its thread before quitting and joining it.
 */
#include "BackendOnThread.h"

#include <chrono>

namespace mirelo::bench {

BackendOnThread::BackendOnThread(bool tls)
    : m_context(new QObject) {
    m_thread.setObjectName(QStringLiteral("fake backend"));
    m_thread.start();
    // Moving the context first makes the blocking invocations below run on m_thread; a blocking
    // queued call aimed at the caller's own thread would deadlock.
    m_context->moveToThread(&m_thread);
    QMetaObject::invokeMethod(
        m_context,
        [this, tls] {
            // Parented to the context, so the backend and its sockets belong to the backend
            // thread.
            m_backend = new fakes::FakeBackend(m_context);
            if (tls) {
                m_backend->listen(benchCertificate().serverConfiguration());
            } else {
                m_backend->listen();
            }
            m_baseURL = m_backend->baseURL();
        },
        Qt::BlockingQueuedConnection);
}

BackendOnThread::~BackendOnThread() {
    // Everything goes on its own thread: the backend and its sockets at once, the context
    // as the thread finishes.
    QMetaObject::invokeMethod(
        m_context, [this] { delete m_backend; }, Qt::BlockingQueuedConnection);
    m_context->deleteLater();
    m_thread.quit();
    m_thread.wait();
}

void BackendOnThread::run(const std::function<void(fakes::FakeBackend&)>& block) {
    QMetaObject::invokeMethod(
        m_context, [this, &block] { block(*m_backend); }, Qt::BlockingQueuedConnection);
}

fakes::RecordedRequest BackendOnThread::lastRequest(const QByteArray& method, const QString& pattern) {
    fakes::RecordedRequest found;
    run([&](fakes::FakeBackend& backend) {
        const auto requests = backend.requests(method, pattern);
        if (!requests.isEmpty()) {
            // Only the last matching request is kept; with no match the default-constructed
            // request is returned.
            found = requests.last();
        }
    });
    return found;
}

fakes::TestCertificate& benchCertificate() {
    static fakes::TestCertificate made;
    return made;
}

HttpClient::Options trustingBenchCertificate() {
    HttpClient::Options options;
    options.caFile = benchCertificate().pemPath();
    return options;
}

qint64 steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace mirelo::bench
