// The streamed reply as the reader keeps it: a reply past the bound is cut where a character,
// as the user sees characters, ends, and the reading ends there; a line too long to be read
// whole ends it too when it could hold text. Wherever the stream is split into pieces, the
// same text comes out.

#include "Clients/ClaudeStreamReader.h"
#include "fakes/FakeResponse.h"

#include <QTest>

using namespace mirelo;
namespace sse = mirelo::fakes::sse;

namespace {

QByteArray deltas(const QStringList& texts) {
    QByteArray stream = sse::messageStart();
    for (const auto& text : texts) {
        stream += sse::textDelta(text);
    }
    return stream + sse::messageEnd() + sse::done();
}

struct Read {
    QString text;
    bool wasCut = false;
    bool isDone = false;
};

Read readInPieces(const QByteArray& stream, qsizetype pieceSize, qsizetype maxTextBytes, qsizetype maxLineBytes) {
    ClaudeStreamReader reader(maxTextBytes, maxLineBytes);
    bool reading = true;
    for (qsizetype start = 0; reading && start < stream.size(); start += pieceSize) {
        reading = reader.append(QByteArrayView(stream).sliced(start, std::min(pieceSize, stream.size() - start)));
    }
    if (reading) {
        reader.finish();
    }
    return {reader.text(), reader.wasCut(), reader.isDone()};
}

} // namespace

class ClaudeStreamReaderTests : public QObject {
    Q_OBJECT

private slots:
    void aReplyPastTheBoundIsCutAndEndsTheReading_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<qsizetype>("maxTextBytes");
        QTest::addColumn<qsizetype>("maxLineBytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("wasCut");

        const QString longWord = QString(200, QLatin1Char('w'));
        QTest::newRow("exactly the bound is kept whole")
            << deltas({QStringLiteral("abcd"), QStringLiteral("efgh")}) << qsizetype(8) << qsizetype(1024)
            << QStringLiteral("abcdefgh") << false;
        QTest::newRow("one byte past: what follows is never read")
            << deltas({QStringLiteral("abcdefgh"), QStringLiteral("i"), QStringLiteral("more")}) << qsizetype(8)
            << qsizetype(1024) << QStringLiteral("abcdefgh…") << true;
        QTest::newRow("an emoji and its skin tone across the bound")
            << deltas({QStringLiteral("abcd"), QStringLiteral("👋🏽"), QStringLiteral("z")}) << qsizetype(8)
            << qsizetype(1024) << QStringLiteral("abcd…") << true;
        // The letter alone fits, but the mark that follows in the next delta belongs to it.
        QTest::newRow("a combining mark in the delta after the bound")
            << deltas({QStringLiteral("abcdefge"), QStringLiteral("\u0301 and on")}) << qsizetype(8)
            << qsizetype(1024) << QStringLiteral("abcdefg…") << true;
        QTest::newRow("a pointing tag past the bound goes with the rest")
            << deltas({QStringLiteral("Click it."), QStringLiteral(" [POINT:10,20:save]")}) << qsizetype(12)
            << qsizetype(1024) << QStringLiteral("Click it. [P…") << true;
        QTest::newRow("a data line too long to read ends the reply where it began")
            << deltas({QStringLiteral("ok"), longWord, QStringLiteral("after")}) << qsizetype(1024)
            << qsizetype(128) << QStringLiteral("ok…") << true;
        QTest::newRow("other lines that long are skipped")
            << QByteArray("event: " + QByteArray(200, 'e') + "\n:" + QByteArray(300, ' ') + "\n") +
                   deltas({QStringLiteral("ok"), QStringLiteral(" after")})
            << qsizetype(1024) << qsizetype(128) << QStringLiteral("ok after") << false;
    }
    void aReplyPastTheBoundIsCutAndEndsTheReading() {
        QFETCH(QByteArray, stream);
        QFETCH(qsizetype, maxTextBytes);
        QFETCH(qsizetype, maxLineBytes);
        QFETCH(QString, text);
        QFETCH(bool, wasCut);
        for (const qsizetype pieceSize : {stream.size(), qsizetype(1), qsizetype(7)}) {
            const Read read = readInPieces(stream, pieceSize, maxTextBytes, maxLineBytes);
            QCOMPARE(read.text, text);
            QCOMPARE(read.wasCut, wasCut);
            QVERIFY(read.isDone);
        }
    }

    // The bound of the program itself: generous beside a real reply, and what it keeps of a
    // long one is the start of it.
    void theProgramsBoundKeepsThirtyTwoKilobytes() {
        const QString sentence = QStringLiteral("Ça va très bien, merci — 🙂 ");
        QStringList pieces;
        QString whole;
        while (whole.toUtf8().size() < 200 * 1024) {
            pieces << sentence;
            whole += sentence;
        }
        const Read read = readInPieces(deltas(pieces), 4096, ClaudeStreamReader::kMaxTextBytes,
                                       ClaudeStreamReader::kMaxLineBytes);
        QVERIFY(read.wasCut);
        QVERIFY(read.text.endsWith(QChar(u'…')));
        const QString kept = read.text.chopped(1);
        QVERIFY(whole.startsWith(kept));
        QVERIFY(kept.toUtf8().size() <= ClaudeStreamReader::kMaxTextBytes);
        QVERIFY(kept.toUtf8().size() > ClaudeStreamReader::kMaxTextBytes - 8);
    }
};

QTEST_GUILESS_MAIN(ClaudeStreamReaderTests)
#include "ClaudeStreamReaderTests.moc"
