// CompanionManager: following the identity service's signed-in user and validating a newly
// signed-in user with the backend proxy.

#include "Companion/CompanionManager.h"
#include "Support/BackendRequest.h"
#include "Support/Log.h"
#include "Support/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QPointer>

namespace mirelo {

namespace {

std::optional<QString> displayLabel(const IdentityUser& user) {
    if (user.displayName && !user.displayName->isEmpty()) {
        return user.displayName;
    }
    return user.email;
}

} // namespace

// The listener is installed only while no handle is stored, so repeated calls do not stack
// listeners. The current user is then applied directly, without the overlay update that a
// listener-driven change makes.
void CompanionManager::configureFirebaseAuthStateListener() {
    auto* identity = m_dependencies.identityClient;
    if (!m_firebaseAuthStateDidChangeListenerHandle) {
        // The listener can fire after this manager is gone, so it holds only a guarded pointer and
        // checks it again on the posted turn.
        QPointer<CompanionManager> weakSelf(this);
        m_firebaseAuthStateDidChangeListenerHandle =
            identity->addAuthStateListener([weakSelf](const std::optional<IdentityUser>& user) {
                // Applied on a later turn of the loop, as a new main-thread task would be.
                detail::postToMainThread([weakSelf, user] {
                    if (weakSelf) {
                        weakSelf->handleFirebaseAuthStateChange(user);
                    }
                });
            });
    }
    // The current user is applied synchronously so the flag and label are right at once, before
    // any listener callback arrives.
    const auto user = identity->currentUser();
    setIsFirebaseSignedIn(user.has_value());
    if (user) {
        setFirebaseSignedInUserDisplayLabel(displayLabel(*user));
        syncFirebaseUserWithBackendIfNeeded(*user);
    } else {
        setFirebaseSignedInUserDisplayLabel(std::nullopt);
    }
}

void CompanionManager::handleFirebaseAuthStateChange(const std::optional<IdentityUser>& user) {
    setIsFirebaseSignedIn(user.has_value());
    if (user) {
        setFirebaseSignedInUserDisplayLabel(displayLabel(*user));
        // The overlay is updated after the label and before validation starts, so a slow backend
        // never delays showing or hiding it.
        updateOverlayForAuthenticationState(user);
        syncFirebaseUserWithBackendIfNeeded(*user);
    } else {
        setFirebaseSignedInUserDisplayLabel(std::nullopt);
        updateOverlayForAuthenticationState(std::nullopt);
    }
}

// Does nothing until onboarding has completed. A sign-in shows the overlay only when every
// permission is granted and the cursor is enabled. A sign-out always hides it.
void CompanionManager::updateOverlayForAuthenticationState(const std::optional<IdentityUser>& user) {
    if (!hasCompletedOnboarding()) {
        return;
    }
    if (user) {
        if (!allPermissionsGranted() || !m_isBrisolCursorEnabled) {
            return;
        }
        m_overlayWindowManager->setHasShownOverlayBefore(true);
        showOverlayOnAllScreens();
        setIsOverlayVisible(true);
    } else {
        // The pending transient hide is cancelled and then cleared, so it cannot act on the
        // overlay after this hide.
        m_transientHideTask.cancel();
        m_transientHideTask = {};
        m_overlayWindowManager->hideOverlay();
        setIsOverlayVisible(false);
    }
}

void CompanionManager::syncFirebaseUserWithBackendIfNeeded(const IdentityUser& user) {
    // Keyed by uid, so a listener firing again or a second configure call for the same user does
    // not validate twice.
    if (m_lastFirebaseUserIDSyncedToBackend == user.uid) {
        return;
    }
    // The uid is recorded before the sync finishes, so a validation that fails is not retried here
    // for the same user.
    m_lastFirebaseUserIDSyncedToBackend = user.uid;
    detach(syncFirebaseLoginWithBackend(user), QStringLiteral("Backend login sync"));
}

// Runs token, then validation, then storing both results, then the profile fetch. The manager is
// checked after each suspension because it may have been destroyed meanwhile.
Task<void> CompanionManager::syncFirebaseLoginWithBackend(IdentityUser user) {
    QPointer<CompanionManager> self(this);
    QString token;
    QString databaseUserId;
    try {
        token = co_await awaitFirebaseIDToken(user);
        if (!self) {
            co_return;
        }
        databaseUserId = co_await validateFirebaseIDTokenWithWorker(token);
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        logLine(QStringLiteral("⚠️ Backend Firebase login validation failed: ") +
                describeError(std::current_exception()));
        co_return;
    }
    if (!self) {
        co_return;
    }
    // The user id and the token are stored together and only after validation succeeds. A failure
    // leaves the previous values untouched.
    m_currentDatabaseUserId = databaseUserId;
    m_cachedFirebaseIDToken = token;
    logLine(QStringLiteral("✅ Memory: database user ID stored — ") + databaseUserId);
    co_await fetchAssistantProfiles();
}

// Failures use the "MireloWorkerProxy" domain: -1 for a URL that cannot be built, -2 for a
// non-HTTP response, and the status itself for a non-2xx reply, so a 401 becomes code 401.
Task<QString> CompanionManager::validateFirebaseIDTokenWithWorker(QString token) {
    const auto workerDomain = QStringLiteral("MireloWorkerProxy");
    const auto url = backendURL(m_dependencies.backendBaseURL, QStringLiteral("/auth/validate"));
    if (!url) {
        throw PlatformError(workerDomain, -1, QStringLiteral("Invalid worker URL."));
    }
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setRawHeader("Accept", "application/json");
    const auto response = co_await sendBackendRequest(network(), request, "POST");
    if (!response.isHTTP) {
        throw PlatformError(workerDomain, -2, QStringLiteral("Worker returned a non-HTTP response."));
    }
    if (response.status < 200 || response.status > 299) {
        throw PlatformError(workerDomain, response.status,
                            QStringLiteral("Worker auth validation failed (%1).").arg(response.status));
    }
    // The body must carry a string at user.id. For example, {"user":{"id":"u1"}} yields "u1"; a
    // missing or non-object user, or a non-string id, is a decoding error.
    const auto user = decodeJsonObject(response.body).value(QStringLiteral("user"));
    const auto id = user.toObject().value(QStringLiteral("id"));
    if (!user.isObject() || !id.isString()) {
        throw decodingError(QStringLiteral("The auth validation response has no user id."));
    }
    co_return id.toString();
}

Task<std::optional<QString>> CompanionManager::fetchFreshFirebaseIDToken() {
    auto* identity = m_dependencies.identityClient;
    // Returns nothing when there is no identity client or nobody is signed in.
    if (identity == nullptr || !identity->currentUser()) {
        co_return std::nullopt;
    }
    try {
        co_return co_await awaitFirebaseIDToken(*identity->currentUser());
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        logLine(QStringLiteral("⚠️ Failed to get fresh Firebase ID token: ") +
                describeError(std::current_exception()));
    }
    co_return std::nullopt;
}

Task<QString> CompanionManager::awaitFirebaseIDToken(IdentityUser user) {
    auto* identity = m_dependencies.identityClient;
    // The client hands out the signed-in user's token; a user who has been replaced meanwhile
    // gets none, so a token is never validated or sent on behalf of someone else.
    const auto isSignedIn = [identity, &user] {
        const auto current = identity->currentUser();
        return current && current->uid == user.uid;
    };
    QString token;
    if (isSignedIn()) {
        token = co_await identity->idToken();
    }
    // Either an empty token or a user who is no longer signed in yields the same -2 error.
    if (token.isEmpty() || !isSignedIn()) {
        throw PlatformError(QStringLiteral("MireloFirebaseAuth"), -2,
                            QStringLiteral("Firebase did not return an ID token."));
    }
    co_return token;
}

} // namespace mirelo
