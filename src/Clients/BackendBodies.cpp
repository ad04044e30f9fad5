/*
 * Turns each backend response body into its value by taking the expected top-level member and
 * checking its type, throwing decodingError() on any mismatch.
 */
#include "Clients/BackendBodies.h"

#include "Support/BackendRequest.h"

#include <QJsonArray>

namespace mirelo {

QList<AssistantProfile> decodeAssistantProfiles(const QByteArray& body) {
    const auto list = decodeJsonObject(body).value(QStringLiteral("profiles"));
    if (!list.isArray()) {
        throw decodingError(QStringLiteral("The profiles response has no list of profiles."));
    }
    QList<AssistantProfile> profiles;
    // All or nothing: an empty array gives an empty list, but one entry that is not an object or
    // lacks a required member fails the whole response.
    for (const auto& entry : list.toArray()) {
        auto profile = entry.isObject() ? AssistantProfile::fromJson(entry.toObject()) : std::nullopt;
        if (!profile) {
            throw decodingError(QStringLiteral("A profile lacks a required member."));
        }
        profiles.append(*profile);
    }
    return profiles;
}

QString decodeValidatedUserId(const QByteArray& body) {
    const auto user = decodeJsonObject(body).value(QStringLiteral("user"));
    // toObject() on a non-object gives an empty object, so id is then undefined. The check below
    // covers both cases, and the session decoder works the same way.
    const auto id = user.toObject().value(QStringLiteral("id"));
    if (!user.isObject() || !id.isString()) {
        throw decodingError(QStringLiteral("The auth validation response has no user id."));
    }
    return id.toString();
}

QString decodeCreatedSessionId(const QByteArray& body) {
    const auto session = decodeJsonObject(body).value(QStringLiteral("session"));
    const auto id = session.toObject().value(QStringLiteral("id"));
    if (!session.isObject() || !id.isString()) {
        throw decodingError(QStringLiteral("The session response has no session id."));
    }
    return id.toString();
}

MemoryContextData decodeMemoryContext(const QByteArray& body) {
    const auto context = decodeJsonObject(body).value(QStringLiteral("context"));
    // The member must be an object that MemoryContextData::fromJson accepts; either failure gives
    // the same error.
    auto decoded = context.isObject() ? MemoryContextData::fromJson(context.toObject()) : std::nullopt;
    if (!decoded) {
        throw decodingError(QStringLiteral("The context response lacks a required member."));
    }
    return *decoded;
}

} // namespace mirelo
