/*
 * Chooses which reachability object answers, and waits on it. current() returns the object
 * installed with setCurrent(), or else a lazily built one that reads Qt's network information and
 * re-emits its changes as changed(). waitForConnectivity() returns at once unless that object is
 * known offline. Otherwise it listens to changed() and arms a Deadline: it resolves on a
 * not-offline reading and fails with requestTimedOutError() when the deadline passes.
 */
#include "Support/NetworkReachability.h"

#include "Support/NetworkRequest.h"

#include <QNetworkInformation>
#include <memory>

namespace mirelo {

namespace {

NetworkReachability* g_installed = nullptr;

// Qt's network information, loaded once; nothing when no backend reports reachability.
QNetworkInformation* networkInformation() {
    // Loaded on the first call only; if no backend loads, instance() is null and stays null for
    // every later call.
    static QNetworkInformation* information = [] {
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
        return QNetworkInformation::instance();
    }();
    return information;
}

class QtNetworkReachability final : public NetworkReachability {
public:
    QtNetworkReachability() {
        if (auto* information = networkInformation()) {
            connect(information, &QNetworkInformation::reachabilityChanged, this,
                    &NetworkReachability::changed);
        }
    }
    bool isKnownOffline() const override {
        auto* information = networkInformation();
        // Only Disconnected counts; Unknown, any connected state or a missing backend all read as
        // not offline.
        return information != nullptr &&
               information->reachability() == QNetworkInformation::Reachability::Disconnected;
    }
};

} // namespace

NetworkReachability& NetworkReachability::current() {
    if (g_installed != nullptr) {
        return *g_installed;
    }
    static QtNetworkReachability qt;
    return qt;
}

void NetworkReachability::setCurrent(NetworkReachability* reachability) {
    g_installed = reachability;
}

bool NetworkReachability::isKnownOffline() const {
    return false;
}

Task<void> waitForConnectivity(double timeoutSeconds) {
    NetworkReachability& reachability = NetworkReachability::current();
    if (!reachability.isKnownOffline()) {
        co_return;
    }
    // Shared so that the start and stop callbacks reach the same connection and deadline.
    auto connection = std::make_shared<QMetaObject::Connection>();
    auto deadline = std::make_shared<std::unique_ptr<Deadline>>();
    std::function<void(Resolver<void>)> start = [&reachability, connection, deadline,
                                                 timeoutSeconds](Resolver<void> resolver) {
        *connection = QObject::connect(&reachability, &NetworkReachability::changed, &reachability,
                                       [&reachability, resolver] {
                                           // changed() carries no state, so reachability is read
                                           // again and only a not-offline reading resolves.
                                           if (!reachability.isKnownOffline()) {
                                               resolver.resolve();
                                           }
                                       });
        *deadline = std::make_unique<Deadline>(RequestTimeouts{0, timeoutSeconds},
                                               [resolver] { resolver.fail(requestTimedOutError()); });
    };
    std::function<void()> stop = [connection, deadline] {
        QObject::disconnect(*connection);
        deadline->reset();
    };
    auto online = awaitCallback<void>(std::move(start), stop);
    // However the wait ends, the listener and the timer are dropped before the task goes on.
    try {
        co_await online;
    } catch (...) {
        stop();
        throw;
    }
    stop();
}

} // namespace mirelo
