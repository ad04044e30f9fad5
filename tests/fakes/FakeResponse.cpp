/*
 * Builds a scripted response as headers plus an ordered list of steps (data pieces, repeats,
 * pauses, stalls, drops) that the backend reads back through headers() and steps(). json(), text()
 * and chatStream() are ready-made compositions of these builders, and the sse helpers format the
 * server-sent events that chatStream() and tests put into pieces.
 */
#include "fakes/FakeResponse.h"

#include <QJsonDocument>

namespace mirelo::fakes {

FakeResponse::FakeResponse(int status)
    : m_status(status) {}

FakeResponse FakeResponse::json(int status, const QJsonObject& body) {
    FakeResponse response(status);
    response.header("Content-Type", "application/json");
    response.send(QJsonDocument(body).toJson(QJsonDocument::Compact));
    return response;
}

FakeResponse FakeResponse::text(int status, const QByteArray& body, const QByteArray& contentType) {
    FakeResponse response(status);
    response.header("Content-Type", contentType);
    response.send(body);
    return response;
}

// Piece layout for deltas {"a","b"} with withDone: start events, "a", "b", end events, "[DONE]",
// which is five pieces, so isStreamed() is true even without a gap.
FakeResponse FakeResponse::chatStream(const QStringList& deltas, int gapMilliseconds, bool withDone) {
    FakeResponse response(200);
    response.header("Content-Type", "text/event-stream");
    response.header("Cache-Control", "no-cache");
    response.send(sse::messageStart() + sse::contentBlockStart());
    for (const auto& delta : deltas) {
        // The gap comes before every delta, including the first, so three deltas at 50 ms give
        // three pauses and none after the last delta.
        if (gapMilliseconds > 0) {
            response.pause(gapMilliseconds);
        }
        response.send(sse::textDelta(delta));
    }
    response.send(sse::contentBlockStop() + sse::messageEnd());
    if (withDone) {
        response.send(sse::done());
    }
    return response;
}

// Headers are appended, not replaced, so setting the same name twice keeps both entries in order.
FakeResponse& FakeResponse::header(const QByteArray& name, const QByteArray& value) {
    m_headers.append({name, value});
    return *this;
}

FakeResponse& FakeResponse::send(const QByteArray& piece) {
    m_steps.append({Step::Kind::data, piece, 0});
    return *this;
}

// The step stores only the piece and the count, so a large repeat costs no more memory than one
// piece.
FakeResponse& FakeResponse::sendRepeated(const QByteArray& piece, qint64 count) {
    m_steps.append({Step::Kind::repeat, piece, 0, count});
    return *this;
}

FakeResponse& FakeResponse::pause(int milliseconds) {
    m_steps.append({Step::Kind::pause, {}, milliseconds});
    return *this;
}

FakeResponse& FakeResponse::stall() {
    m_steps.append({Step::Kind::stall, {}, 0});
    return *this;
}

FakeResponse& FakeResponse::drop() {
    m_steps.append({Step::Kind::drop, {}, 0});
    return *this;
}

// Any non-data step makes the response streamed at once. Otherwise it counts pieces: json() and
// text() give one piece and are not streamed, and an empty step list gives false.
bool FakeResponse::isStreamed() const {
    int pieces = 0;
    for (const auto& step : m_steps) {
        if (step.kind != Step::Kind::data) {
            return true;
        }
        ++pieces;
    }
    return pieces > 1;
}

namespace sse {

// The blank line ends the event. Compact JSON keeps the payload on the single data line.
QByteArray event(const QByteArray& name, const QJsonObject& data) {
    return "event: " + name + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
}

QByteArray messageStart() {
    return event("message_start",
                 {{"type", "message_start"},
                  {"message", QJsonObject{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}}}});
}

QByteArray contentBlockStart(int index) {
    return event("content_block_start", {{"type", "content_block_start"},
                                         {"index", index},
                                         {"content_block", QJsonObject{{"type", "text"}, {"text", ""}}}});
}

QByteArray textDelta(const QString& text, int index) {
    return event("content_block_delta", {{"type", "content_block_delta"},
                                         {"index", index},
                                         {"delta", QJsonObject{{"type", "text_delta"}, {"text", text}}}});
}

QByteArray contentBlockStop(int index) {
    return event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}

// Both closing events go in one byte array, so chatStream() sends them as a single piece.
QByteArray messageEnd() {
    return event("message_delta",
                 {{"type", "message_delta"}, {"delta", QJsonObject{{"stop_reason", "end_turn"}}}}) +
           event("message_stop", {{"type", "message_stop"}});
}

QByteArray ping() {
    return event("ping", {{"type", "ping"}});
}

QByteArray error(const QString& type, const QString& message) {
    return event("error", {{"type", "error"}, {"error", QJsonObject{{"type", type}, {"message", message}}}});
}

// Only a data line and no event name, unlike the other helpers.
QByteArray done() {
    return "data: [DONE]\n\n";
}

} // namespace sse

} // namespace mirelo::fakes
