// The facility archive's parts in process, with made-up times and no broker:
// the sets of sequence numbers, the store keeping each number once across a
// reopening, the payload parsers, and a source fed hostile messages.

#include "history/history-store.h"
#include "monitor/archive/archive-payloads.h"
#include "monitor/archive/remote-source.h"
#include "monitor/common/payload-signature.h"
#include "support/debug-capture.h"
#include "support/test-main.h"

#include <QTemporaryDir>

#include <limits>

using namespace ArchivePayloads;

Q_DECLARE_METATYPE(ArchivePayloads::Problem)

namespace {

constexpr qint64 Now = 1765400000000; // 2025-12-10T20:53:20Z

// A source of the archive: its name, its monitor's client id and topic prefix.
SourceConfig sourceConfig(const QString &name, const QString &clientId, const QString &prefix)
{
    SourceConfig config;
    config.name = name;
    config.clientId = clientId;
    config.topicPrefix = prefix;
    return config;
}

QVector<SeqRange> ranges(std::initializer_list<std::pair<qint64, qint64>> list)
{
    QVector<SeqRange> result;
    for (const auto &range : list)
        result.append({range.first, range.second});
    return result;
}

QByteArray reading(qint64 seq, double kelvin = 4.2, qint64 timeMs = Now - 1000, const QString &store = QString())
{
    return QStringLiteral("{\"time\":\"%1\",\"kelvin\":%2,\"seq\":%3%4}")
        .arg(isoTime(timeMs))
        .arg(kelvin, 0, 'f', 3)
        .arg(seq)
        .arg(store.isEmpty() ? QString() : ",\"store\":\"" + store + '"')
        .toUtf8();
}

// The archive's readings of an instrument: "seq kelvin" each.
QStringList held(HistoryStore &store, const QString &instrument)
{
    QStringList rows;
    store.readings(instrument, 0, std::numeric_limits<qint64>::max(),
                   [&](const StoredReading &r) { rows << QStringLiteral("%1 %2").arg(r.seq).arg(r.kelvin); });
    return rows;
}

} // namespace

class ArchiveTest : public QObject
{
    Q_OBJECT

private slots:
    void seqRanges()
    {
        SeqRanges set;
        QVERIFY(set.insert(5));
        QVERIFY(!set.insert(5));
        QVERIFY(set.insert(7));
        QVERIFY(set.insert(6)); // joins 5 and 7
        QCOMPARE(set.ranges(), ranges({{5, 7}}));
        set.insertRange(1, 2);
        set.insertRange(10, 20);
        QCOMPARE(set.missing(1, 25, 10), ranges({{3, 4}, {8, 9}, {21, 25}}));
        QCOMPARE(set.missing(1, 25, 1), ranges({{3, 4}}));
        QCOMPARE(set.missing(12, 15, 10), QVector<SeqRange>());
        QCOMPARE(set.countIn(2, 12), qint64(1 + 3 + 3));
        set.remove(15);
        QCOMPARE(set.ranges(), ranges({{1, 2}, {5, 7}, {10, 14}, {16, 20}}));
        set.insertRange(3, 16); // swallows everything between
        QCOMPARE(set.ranges(), ranges({{1, 20}}));
        QCOMPARE(set.highest(), qint64(20));
        const qint64 top = std::numeric_limits<qint64>::max();
        set.insertRange(top - 1, top);
        set.insertRange(21, top - 2);
        QCOMPARE(set.ranges(), ranges({{1, top}}));
    }

    // Each number once, kept with the readings: a reopened store knows what
    // it holds, and what was never committed (a killed archive) is missing.
    void storeKeepsEachNumberOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("archive.db");
        {
            HistoryStore store;
            QVERIFY(store.openForWriting(path));
            QVERIFY(store.addArchivedReading("lab/cryo", Now, 4.2, 1));
            QVERIFY(store.addArchivedReading("lab/cryo", Now + 100, 4.3, 2));
            QVERIFY(!store.addArchivedReading("lab/cryo", Now + 100, 4.3, 2));
            QVERIFY(!store.addArchivedReading("lab/cryo", Now + 999, 9.9, 1)); // the number again, another time
            QVERIFY(store.addArchivedReading("lab/cryo", Now + 500, 4.4, 5));
            store.settleLost("lab/cryo", 3, 3);
            QVERIFY(store.commit());
            QVERIFY(store.addArchivedReading("lab/cryo", Now + 600, 4.5, 6)); // never committed
        }
        HistoryStore store;
        QVERIFY(store.openForWriting(path));
        QCOMPARE(store.archivedSeqs("lab/cryo").ranges(), ranges({{1, 3}, {5, 5}}));
        QCOMPARE(store.archivedSeqs("lab/cryo").missing(1, 6, 5), ranges({{4, 4}, {6, 6}}));
        QStringList rows;
        QVERIFY(store.readings("lab/cryo", 0, std::numeric_limits<qint64>::max(), [&](const StoredReading &r) {
            rows << QStringLiteral("%1@%2").arg(r.seq).arg(r.timeMs - Now);
        }));
        QCOMPARE(rows, QStringList({"1@0", "2@100", "5@500"}));
    }

    // Readings dropped while the store could not be written are not held:
    // the source is asked for them again.
    void droppedReadingsAreMissingAgain()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        store.setMaxWaitingReadings(3);
        for (qint64 seq = 1; seq <= 5; ++seq)
            QVERIFY(store.addArchivedReading("lab/cryo", Now + seq, 4.2, seq));
        QCOMPARE(store.archivedSeqs("lab/cryo").ranges(), ranges({{3, 5}}));
        QCOMPARE(store.takeDropped().count, qint64(2));
    }

    void readingPayloads_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<ArchivePayloads::Problem>("problem");
        QTest::newRow("good") << reading(17) << Problem::None;
        QTest::newRow("good, with an offset")
            << QByteArray("{\"time\":\"2025-12-10T21:53:19.000+01:00\",\"kelvin\":4.2,"
                          "\"seq\":17}")
            << Problem::None;
        QTest::newRow("not JSON") << QByteArray("4.2 K") << Problem::NotJson;
        QTest::newRow("an array") << QByteArray("[1,2]") << Problem::NotJson;
        QTest::newRow("empty") << QByteArray() << Problem::NotJson;
        QTest::newRow("huge") << QByteArray(1 << 20, ' ') << Problem::TooLarge;
        QTest::newRow("no seq") << QByteArray("{\"time\":\"2025-12-10T21:00:00Z\",\"kelvin\":4}") << Problem::BadField;
        QTest::newRow("seq as text") << QByteArray("{\"time\":\"2025-12-10T21:00:00Z\",\"kelvin\":4,\"seq\":\"3\"}")
                                     << Problem::BadField;
        QTest::newRow("time as number") << QByteArray("{\"time\":1765400000000,\"kelvin\":4,\"seq\":3}")
                                        << Problem::BadField;
        QTest::newRow("kelvin as text") << QByteArray("{\"time\":\"2025-12-10T21:00:00Z\",\"kelvin\":\"4\",\"seq\":3}")
                                        << Problem::BadField;
        QTest::newRow("NaN") << QByteArray("{\"time\":\"2025-12-10T21:00:00Z\",\"kelvin\":NaN,\"seq\":3}")
                             << Problem::NotJson;
        QTest::newRow("null kelvin") << QByteArray("{\"time\":\"2025-12-10T21:00:00Z\",\"kelvin\":null,\"seq\":3}")
                                     << Problem::BadKelvin;
        // JSON has no infinity: Qt's reader refuses a number beyond a double.
        QTest::newRow("infinite") << QByteArray("{\"time\":\"2025-12-10T21:00:00Z\",\"kelvin\":1e999,\"seq\":3}")
                                  << Problem::NotJson;
        QTest::newRow("0 K") << reading(3, 0) << Problem::BadKelvin;
        QTest::newRow("negative") << reading(3, -4) << Problem::BadKelvin;
        QTest::newRow("too hot") << reading(3, 1e6) << Problem::BadKelvin;
        QTest::newRow("decades ahead") << reading(3, 4.2, Now + 30LL * 365 * 86400000) << Problem::BadTime;
        QTest::newRow("decades back") << reading(3, 4.2, Now - 40LL * 365 * 86400000) << Problem::BadTime;
        QTest::newRow("no time") << QByteArray("{\"time\":\"yesterday\",\"kelvin\":4,\"seq\":3}") << Problem::BadTime;
        QTest::newRow("February 30th") << QByteArray("{\"time\":\"2025-02-30T21:00:00.000Z\",\"kelvin\":4,\"seq\":3}")
                                       << Problem::BadTime;
        QTest::newRow("hour 24") << QByteArray("{\"time\":\"2025-12-10T24:00:00.000Z\",\"kelvin\":4,\"seq\":3}")
                                 << Problem::BadTime;
        QTest::newRow("a sign in the digits")
            << QByteArray("{\"time\":\"2025-12-10T2-:00:00.000Z\",\"kelvin\":4,\"seq\":3}") << Problem::BadTime;
        QTest::newRow("seq 0") << reading(0) << Problem::BadSeq;
        QTest::newRow("seq negative") << reading(-5) << Problem::BadSeq;
        QTest::newRow("seq 2^62") << reading(qint64(1) << 62) << Problem::BadSeq;
        QTest::newRow("seq fraction") << QByteArray("{\"time\":\"2025-12-10T21:00:00Z\",\"kelvin\":4,\"seq\":3.5}")
                                      << Problem::BadSeq;
    }

    void readingPayloads()
    {
        QFETCH(QByteArray, payload);
        QFETCH(ArchivePayloads::Problem, problem);
        RemoteReading parsed;
        QCOMPARE(parseReading(payload, Now, &parsed), problem);
        if (problem == Problem::None) {
            QCOMPARE(parsed.seq, qint64(17));
            QCOMPARE(parsed.kelvin, 4.2);
            QCOMPARE(parsed.timeMs, Now - 1000);
        }
    }

    void replayMessages()
    {
        ReplayRequest request;
        QCOMPARE(parseReplayRequest(replayRequest({"cryo 1", 5, 1000000000, "9f0c"}), &request), Problem::None);
        QCOMPARE(request.instrument, QString("cryo 1"));
        QCOMPARE(request.toSeq, qint64(1000000000));
        QCOMPARE(parseReplayRequest("{\"instrument\":\"c\",\"from_seq\":9,\"to_seq\":5}", &request), Problem::BadSeq);
        QCOMPARE(parseReplayRequest("{\"instrument\":7,\"from_seq\":1,\"to_seq\":5}", &request), Problem::BadField);

        // Kelvin as stored, whatever their digits; a bad row is left out and counted.
        const QVector<RemoteReading> sent{{Now, 4.2131234567, 1}, {Now + 100, 0.1 + 0.2, 2}};
        ReplayAnswer answer;
        QCOMPARE(parseReplayAnswer(replayChunk("cryo", sent), Now, &answer), Problem::None);
        QCOMPARE(answer.readings.size(), 2);
        QCOMPARE(answer.readings.at(1).kelvin, 0.1 + 0.2);
        QCOMPARE(answer.readings.at(0).kelvin, 4.2131234567);
        ReplayAnswer mixed;
        QCOMPARE(parseReplayAnswer("{\"instrument\":\"cryo\",\"readings\":[[1,1765400000000,4.2],[2,1765400000000,-1],"
                                   "[0,1765400000000,4],[3,\"x\",4]]}",
                                   Now, &mixed),
                 Problem::None);
        QCOMPARE(mixed.readings.size(), 1);
        QCOMPARE(mixed.refused, 3);
        QCOMPARE(mixed.refusedProblem, Problem::BadKelvin);

        ReplayAnswer end;
        QCOMPARE(parseReplayAnswer(replayEnd({"cryo", 1, 100, {}}, ranges({{3, 9}}), 120), Now, &end), Problem::None);
        QVERIFY(end.done);
        QCOMPARE(end.lost, ranges({{3, 9}}));
        QCOMPARE(end.lastSeq, qint64(120));
        QCOMPARE(parseReplayAnswer("{\"instrument\":\"cryo\",\"done\":true,\"from_seq\":1,\"to_seq\":5,"
                                   "\"lost\":[[5,3]],\"last_seq\":9}",
                                   Now, &end),
                 Problem::BadSeq);
        QCOMPARE(parseReplayAnswer(QByteArray(MaxAnswerBytes + 1, ' '), Now, &end), Problem::TooLarge);
    }

    // Hostile messages on a source's topics: each kind is logged once, nothing
    // bad is stored, and the good readings among them are.
    void hostileMessagesStoreNothingBad()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        SourceConfig config = sourceConfig("lab2", "lab2-monitor", "frostgauge/lab2");
        config.instruments = QStringList{"cryo1"};
        RemoteSource source(config, &store, nullptr);
        QStringList added;
        connect(&source, &RemoteSource::instrumentAdded, this, [&](const QString &name) { added << name; });
        DebugCapture log;
        const QString topic = "frostgauge/lab2/cryo1/temperature";
        source.receive(topic, reading(1, 4.2), false, Now);
        for (int round = 0; round < 2; ++round) {
            source.receive(topic, "not json", false, Now);
            source.receive(topic, "{\"seq\":2}", false, Now);
            source.receive(topic, QByteArray(100000, '{'), false, Now);
            source.receive(topic, reading(2, 1e300), false, Now);
            source.receive(topic, reading(2, 4.2, Now + 20LL * 365 * 86400000), false, Now);
            source.receive(topic, reading(qint64(1) << 62), false, Now);
            source.receive(topic, reading(1 + (qint64(1) << 40)), false, Now); // a jump under 2^53
            source.receive("frostgauge/lab2/cryo9/temperature", reading(1), false, Now);
            source.receive("frostgauge/lab2/cryo1/status", QByteArray("\x01\x02", 2), false, Now);
            source.receive("frostgauge/lab2/cryo1/info", "[]", false, Now);
            source.receive("frostgauge/lab2/cryo1/alarm/hot", "{\"state\":\"boiling\"}", false, Now);
            source.receive("frostgauge/lab2/monitor/lab2-monitor/replayed", "{\"instrument\":\"cryo1\",\"readings\":7}",
                           false, Now);
        }
        source.receive(topic, reading(1, 4.2), false, Now); // a repeat
        source.receive(topic, reading(2, 4.25), false, Now);
        QVERIFY(store.commit());

        QStringList rows;
        QVERIFY(store.readings(QString(), 0, std::numeric_limits<qint64>::max(), [&](const StoredReading &r) {
            rows << QStringLiteral("%1 %2 %3").arg(r.instrument).arg(r.seq).arg(r.kelvin);
        }));
        QCOMPARE(rows, QStringList({"lab2/cryo1 1 4.2", "lab2/cryo1 2 4.25"}));
        QCOMPARE(store.instruments(), QStringList{"lab2/cryo1"});
        QVERIFY(added.isEmpty()); // listed from the start; cryo9 never was
        const QStringList kinds{"refused: not a JSON object",
                                "a field missing or of the wrong type",
                                "too large",
                                "a temperature no sensor reports",
                                "a time before 2000",
                                "not a whole number from 1 to 2^53-1",
                                "far beyond the last one held",
                                "not in the source's instruments= list",
                                "a status that is not one of a monitor's words",
                                "information that is not a JSON object",
                                "not a monitor's alarm message",
                                "already held arrive again"};
        for (const QString &kind : kinds)
            QVERIFY2(log.lines().filter(kind).size() == 1,
                     qPrintable(kind + " logged " + QString::number(log.lines().filter(kind).size()) + " times:\n"
                                + log.lines().join('\n')));
        // An archive started again measures a jump from its newest reading, not from nothing.
        RemoteSource again(config, &store, nullptr);
        again.receive(topic, reading(3 + (qint64(1) << 40)), false, Now);
        // A day later a day's numbers at 100 a second are believed.
        // (Taken once the next reading follows it.)
        again.receive(topic, reading(2 + 1000000 + 8640000, 4.3, Now + 86400000), false, Now + 86400000);
        again.receive(topic, reading(3 + 1000000 + 8640000, 4.3, Now + 86400100), false, Now + 86400000);
        QVERIFY(store.commit());
        QCOMPARE(store.archivedSeqs("lab2/cryo1").ranges(), ranges({{1, 2}, {9640002, 9640003}}));
        QCOMPARE(log.lines().filter("far beyond the last one held").size(), 2);
    }

    // A source's line-instrument channel: values in its unit, live and
    // replayed, whatever their range; a temperature's range stays a temperature's.
    void channelsOfASource()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        SourceConfig config = sourceConfig("lab2", "lab2-monitor", "fg");
        RemoteSource source(config, &store, nullptr);
        QStringList units;
        connect(&source, &RemoteSource::unitKnown, this,
                [&](const QString &name, const QString &unit) { units << name + QLatin1Char('=') + unit; });
        DebugCapture log;
        const auto value = [](qint64 seq, const QByteArray &number, const QByteArray &unit) {
            return "{\"time\":\"" + isoTime(Now - 1000).toUtf8() + "\",\"value\":" + number
                   + (unit.isNull() ? QByteArray() : ",\"unit\":\"" + unit + '"')
                   + ",\"seq\":" + QByteArray::number(seq) + '}';
        };
        const QString topic = "fg/gauge:pressure/value";
        source.receive(topic, value(1, "1.2e-06", "mbar"), false, Now);
        source.receive(topic, value(2, "-3.5", "mbar"), false, Now); // a gauge's offset: a value like any
        source.receive(topic, value(3, "1", "furlongs"), false, Now);
        source.receive(topic, value(3, "\"NaN\"", "mbar"), false, Now);
        source.receive(topic, value(3, "null", "mbar"), false, Now);
        source.receive("fg/compressor:state/value", value(1, "1", QByteArray()), false, Now);
        // Replayed: the channel's values pass, a temperature's below 0 K do not.
        source.expectAnswer("gauge:pressure", 5, 6, Now);
        source.expectAnswer("cryo", 5, 5, Now);
        source.receive("fg/monitor/lab2-monitor/replayed",
                       replayChunk("gauge:pressure", {{Now - 5000, -7.5, 5}, {Now - 4000, 2e-9, 6}}), false, Now);
        source.receive("fg/cryo/temperature", reading(1), false, Now);
        source.receive("fg/monitor/lab2-monitor/replayed", replayChunk("cryo", {{Now - 5000, -7.5, 5}}), false, Now);
        QVERIFY(store.commit());
        QStringList rows;
        QVERIFY(store.readings(QString(), 0, std::numeric_limits<qint64>::max(), [&](const StoredReading &r) {
            rows << QStringLiteral("%1 %2 %3").arg(r.instrument).arg(r.seq).arg(r.kelvin);
        }));
        rows.sort();
        QCOMPARE(rows, QStringList({"lab2/compressor:state 1 1", "lab2/cryo 1 4.2", "lab2/gauge:pressure 1 1.2e-06",
                                    "lab2/gauge:pressure 2 -3.5", "lab2/gauge:pressure 5 -7.5",
                                    "lab2/gauge:pressure 6 2e-09"}));
        QCOMPARE(units, QStringList({"lab2/gauge:pressure=mbar", "lab2/compressor:state="}));
        for (const char *kind : {"a unit this monitor does not know", "a field missing or of the wrong type",
                                 "a channel's value that is not a finite number", "a temperature no sensor reports"})
            QVERIFY2(log.lines().filter(kind).size() == 1, qPrintable(kind + ("\n" + log.lines().join('\n'))));
    }

    // An answer's chunks come faster than the monitor's half-second commits:
    // the source asks for a commit before the waiting readings reach their
    // bound, so that none is dropped.
    void answersBurstWithoutLoss()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        store.setMaxWaitingReadings(RemoteSource::CommitAfterReadings + ChunkReadings);
        SourceConfig config = sourceConfig("lab", "m", "fg/lab");
        RemoteSource source(config, &store, nullptr);
        connect(&source, &RemoteSource::storeCommitWanted, this, [&] { QVERIFY(store.commit()); });
        source.receive("fg/lab/cryo/temperature", reading(100000), false, Now);
        source.expectAnswer("cryo", 1, 99999, Now);
        for (qint64 first = 1; first < 100000; first += ChunkReadings) {
            QVector<RemoteReading> chunk;
            for (qint64 seq = first; seq < first + ChunkReadings && seq < 100000; ++seq)
                chunk.append({Now - 200000 + seq, 4.2, seq});
            source.receive("fg/lab/monitor/m/replayed", replayChunk("cryo", chunk), false, Now);
        }
        QCOMPARE(store.takeDropped().count, qint64(0));
        QVERIFY(store.commit());
        QCOMPARE(store.archivedSeqs("lab/cryo").ranges(), ranges({{1, 100000}}));
    }

    // Whatever the broker carries, only answers to this archive's own
    // question are taken: readings nobody asked for, numbers called lost
    // beyond the range asked (up to 2^53-1, which would settle every future
    // reading as lost), the end of another range.
    void onlyAnswersToItsOwnQuestion()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        RemoteSource source(sourceConfig("lab", "m", "fg/lab"), &store, nullptr);
        DebugCapture log;
        const QString answers = "fg/lab/monitor/m/replayed";
        source.receive("fg/lab/cryo/temperature", reading(20), false, Now);
        // Not asked: a chunk and an end with a huge lost range change nothing.
        source.receive(answers, replayChunk("cryo", {{Now - 5000, 1999, 21}}), false, Now);
        source.receive(answers, replayEnd({"cryo", 1, 19, {}}, {{21, HighestSeq}}, HighestSeq), false, Now);
        // Asked for 1 to 19: a reading beyond, numbers lost beyond, are refused; the rest kept.
        source.expectAnswer("cryo", 1, 19, Now);
        source.receive(answers, replayChunk("cryo", {{Now - 9000, 4.2, 18}, {Now - 5000, 1999, 25}}), false, Now);
        source.receive(answers, replayEnd({"cryo", 2, 19, {}}, {{3, 5}}, 30), false, Now); // another range's end
        source.receive(answers, replayEnd({"cryo", 1, 19, {}}, {{1, 17}, {19, HighestSeq}}, HighestSeq), false, Now);
        QVERIFY(store.commit());
        QCOMPARE(store.archivedSeqs("lab/cryo").ranges(), ranges({{1, 18}, {20, 20}}));
        QVERIFY(log.lines().filter("outside the range this archive asked for").size() >= 2);
        // The next live readings are kept: nothing beyond the range was settled as lost.
        source.receive("fg/lab/cryo/temperature", reading(21), false, Now);
        source.receive("fg/lab/cryo/temperature", reading(22), false, Now);
        QVERIFY(store.commit());
        QCOMPARE(store.archivedSeqs("lab/cryo").ranges(), ranges({{1, 18}, {20, 22}}));
    }

    // A source that starts on a new store numbers from 1 again: its readings
    // are a new run after the old one's, taken from the second reading on,
    // also by an archive started again; the old store's readings, and
    // answers from it, are refused; the holes the old store left are settled.
    void aNewStoreIsANewRun()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        const SourceConfig config = sourceConfig("lab2", "m", "fg/lab2");
        const QString topic = "fg/lab2/cryo/temperature";
        const QString answers = "fg/lab2/monitor/m/replayed";
        DebugCapture log;
        QStringList events;
        {
            RemoteSource source(config, &store, nullptr);
            connect(&source, &RemoteSource::event, this, [&](const QString &, EventKind kind, const QString &detail) {
                if (kind == EventKind::StoreReplaced)
                    events << detail;
            });
            QVector<qint64> live;
            connect(&source, &RemoteSource::reading, this,
                    [&](const QString &, qint64, double, qint64 seq) { live << seq; });
            for (qint64 seq : {1, 2, 3, 5, 6})
                source.receive(topic, reading(seq, 4.2, Now - 1000, "aaaa"), false, Now);
            source.receive(topic, reading(1, 5.1, Now - 900, "bbbb"), false, Now);
            QCOMPARE(events.size(), 0); // one reading of a new store is not believed yet
            source.receive(topic, reading(2, 5.2, Now - 800, "bbbb"), false, Now);
            QCOMPARE(events.size(), 1);
            QVERIFY2(events.first().startsWith("lab2's store was replaced"), qPrintable(events.first()));
            QVERIFY2(events.first().contains("1 reading(s) of the old store"), qPrintable(events.first()));
            source.receive(topic, reading(7, 4.2, Now - 700, "aaaa"), false, Now); // the old store's: refused
            source.receive(topic, reading(3, 5.3, Now - 600, "bbbb"), false, Now);
            QCOMPARE(live, QVector<qint64>({1, 2, 3, 5, 6, 7, 8, 9}));
            QVERIFY(store.commit());
        }
        QCOMPARE(held(store, "lab2/cryo"),
                 QStringList({"1 4.2", "2 4.2", "3 4.2", "5 4.2", "6 4.2", "7 5.1", "8 5.2", "9 5.3"}));
        QCOMPARE(store.archivedSeqs("lab2/cryo").ranges(), ranges({{1, 9}})); // 4 settled with its store
        QCOMPARE(log.lines().filter("a store that this source has replaced").size(), 1);

        // Started again: the run goes on; answers are asked and taken in the new store's numbers.
        RemoteSource again(config, &store, nullptr);
        again.receive(topic, reading(4, 5.4, Now - 500, "bbbb"), false, Now);
        again.expectAnswer("cryo", 4, 9, Now);
        again.receive(answers, replayChunk("cryo", {{Now - 400, 5.5, 5}}, "aaaa"), false, Now);
        again.receive(answers, replayChunk("cryo", {{Now - 400, 5.6, 5}}, "bbbb"), false, Now);
        again.receive(answers, replayEnd({"cryo", 4, 9, "bbbb"}, {{6, 9}}, 9), false, Now);
        QVERIFY(store.commit());
        QCOMPARE(held(store, "lab2/cryo").mid(8), QStringList({"10 5.4", "11 5.6"}));
        QCOMPARE(store.archivedSeqs("lab2/cryo").ranges(), ranges({{1, 15}}));
        QCOMPARE(log.lines().filter("an answer from another store").size(), 1);
    }

    // Numbers held from before sources named their stores: a source that
    // goes on numbering is the same store, upgraded; one that numbers from 1
    // again is a new one.
    void storesNamedLater_data()
    {
        QTest::addColumn<qint64>("next");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("upgraded") << qint64(5001) << QStringList({"4999 4.2", "5000 4.2", "5001 6"});
        QTest::newRow("resent by the upgraded one") << qint64(4990) << QStringList({"4999 4.2", "5000 4.2", "4990 6"});
        QTest::newRow("new") << qint64(1) << QStringList({"4999 4.2", "5000 4.2", "5001 6"});
    }

    void storesNamedLater()
    {
        QFETCH(qint64, next);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        RemoteSource source(sourceConfig("lab", "m", "fg/lab"), &store, nullptr);
        QStringList events;
        connect(&source, &RemoteSource::event, this,
                [&](const QString &, EventKind kind, const QString &) { events << eventKindName(kind); });
        for (qint64 seq : {4999, 5000})
            source.receive("fg/lab/cryo/temperature", reading(seq), false, Now);
        source.receive("fg/lab/cryo/temperature", reading(next, 6, Now - 500, "cccc"), false, Now);
        QVERIFY(store.commit());
        QStringList rows = held(store, "lab/cryo");
        QCOMPARE(rows.mid(rows.size() - 3), expected);
        QCOMPARE(events, next == 1 ? QStringList{"store replaced"} : QStringList());
    }

    // A source heard of first by a reading that named no store, whose
    // answers name one: the end of the answer makes that the store taken.
    void answersNameTheStoreOfAnUpgradedSource()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        RemoteSource source(sourceConfig("lab", "m", "fg/lab"), &store, nullptr);
        QStringList events;
        connect(&source, &RemoteSource::event, this,
                [&](const QString &, EventKind kind, const QString &) { events << eventKindName(kind); });
        const QString answers = "fg/lab/monitor/m/replayed";
        source.receive("fg/lab/cryo/temperature", reading(5000), false, Now);
        source.expectAnswer("cryo", 1, 4999, Now);
        source.receive(answers, replayChunk("cryo", {{Now - 9000, 4.1, 1}, {Now - 8000, 4.1, 2}}, "cccc"), false, Now);
        source.receive(answers, replayEnd({"cryo", 1, 4999, "cccc"}, {{3, 4999}}, 5000), false, Now);
        source.receive("fg/lab/cryo/temperature", reading(5001, 4.2, Now - 500, "cccc"), false, Now);
        QVERIFY(store.commit());
        QCOMPARE(store.archivedSeqs("lab/cryo").ranges(), ranges({{1, 5001}}));
        QCOMPARE(events, QStringList({"gap"}));
    }

    // One message does not move the live value or the alarms (nor take a
    // number the source's own reading would find held): a jump is taken when
    // the next reading follows it.
    void jumpsWaitForTheNextReading()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        RemoteSource source(sourceConfig("lab", "m", "fg/lab"), &store, nullptr);
        QStringList live;
        connect(&source, &RemoteSource::reading, this, [&](const QString &, qint64, double kelvin, qint64 seq) {
            live << QStringLiteral("%1 %2").arg(seq).arg(kelvin);
        });
        const QString topic = "fg/lab/cryo/temperature";
        source.receive(topic, reading(10), false, Now);
        source.receive(topic, reading(990000, 1999), false, Now); // a jump alone
        source.receive(topic, reading(14, 1999), false, Now);     // a few ahead
        source.receive(topic, reading(11), false, Now);
        source.receive(topic, reading(12), false, Now);
        source.receive(topic, reading(13), false, Now);
        source.receive(topic, reading(14, 4.3), false, Now);
        // The archive was away: the jump is the source's, and the next confirms it.
        source.receive(topic, reading(500), false, Now);
        source.receive(topic, reading(502, 4.5), false, Now);
        QCOMPARE(live, QStringList({"10 4.2", "11 4.2", "12 4.2", "13 4.2", "14 4.3", "500 4.2", "502 4.5"}));
        QVERIFY(store.commit());
        QCOMPARE(held(store, "lab/cryo"),
                 QStringList({"10 4.2", "11 4.2", "12 4.2", "13 4.2", "14 4.3", "500 4.2", "502 4.5"}));
    }

    // With the source's public key, its JSON messages are taken only when
    // signed by its key, on the topic they were signed for; its status words
    // as ever.
    void signedSources_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("taken");
        QTest::newRow("signed") << "signed" << true;
        QTest::newRow("unsigned") << "unsigned" << false;
        QTest::newRow("another key") << "another key" << false;
        QTest::newRow("moved to another instrument") << "moved" << false;
        QTest::newRow("changed after signing") << "changed" << false;
        QTest::newRow("a signature cut short") << "cut" << false;
        QTest::newRow("a signature not Base64") << "garbled" << false;
    }

    void signedSources()
    {
        QFETCH(QString, how);
        QFETCH(bool, taken);
        QByteArray secret;
        QByteArray publicKey;
        QVERIFY(PayloadSignature::makeKeyPair(&secret, &publicKey));
        secret = QByteArray::fromBase64(secret);
        QByteArray other;
        QByteArray otherPublic;
        QVERIFY(PayloadSignature::makeKeyPair(&other, &otherPublic));
        other = QByteArray::fromBase64(other);

        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        SourceConfig config = sourceConfig("lab", "m", "fg/lab");
        QVERIFY(PayloadSignature::parsePublicKey(QString::fromLatin1(publicKey), &config.publicKey));
        RemoteSource source(config, &store, nullptr);
        DebugCapture log;
        const QString topic = "fg/lab/cryo/temperature";
        source.receive(topic, PayloadSignature::sign(topic, reading(1), secret), false, Now);
        QByteArray sent = PayloadSignature::sign(topic, reading(2, 4.3), secret);
        if (how == "unsigned")
            sent = reading(2, 4.3);
        else if (how == "another key")
            sent = PayloadSignature::sign(topic, reading(2, 4.3), other);
        else if (how == "moved")
            sent = PayloadSignature::sign("fg/lab/cryo2/temperature", reading(2, 4.3), secret);
        else if (how == "changed")
            sent.replace("4.300", "1999.");
        else if (how == "cut")
            sent.remove(sent.size() - 10, 4);
        else if (how == "garbled")
            sent[sent.size() - 20] = '*';
        source.receive(topic, sent, false, Now);
        source.receive("fg/lab/cryo/status", "online", false, Now);
        QVERIFY(store.commit());
        QCOMPARE(store.archivedSeqs("lab/cryo").ranges(), taken ? ranges({{1, 2}}) : ranges({{1, 1}}));
        QCOMPARE(held(store, "lab/cryo").join(' '), taken ? QString("1 4.2 2 4.3") : QString("1 4.2"));
        if (!taken)
            QVERIFY2(log.lines().filter("signature").size() == 1, qPrintable(log.lines().join('\n')));
    }

    // A source's events as its monitor answers them: the kept ones taken,
    // each bad one left out and counted, a bad answer refused whole.
    void eventsAnswers_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<ArchivePayloads::Problem>("problem");
        QTest::addColumn<int>("kept");
        QTest::addColumn<int>("refused");
        const QByteArray head = "{\"events_since\":0,\"more\":false,\"events\":[";
        const QByteArray time = QByteArray::number(Now - 60000);
        const QByteArray good = "[" + time + ",\"cryo\",\"alarm raised\",\"warm at 12.500 K\",\"\"]";
        QTest::newRow("two") << head + good + ",[" + time + ",\"\",\"note\",\"LN2 refilled\",\"ana\"]]}"
                             << Problem::None << 2 << 0;
        QTest::newRow("not JSON") << QByteArray("{\"events_since\":") << Problem::NotJson << 0 << 0;
        QTest::newRow("no more") << QByteArray("{\"events_since\":0,\"events\":[]}") << Problem::BadField << 0 << 0;
        QTest::newRow("events not a list")
            << QByteArray("{\"events_since\":0,\"more\":false,\"events\":{}}") << Problem::BadField << 0 << 0;
        QTest::newRow("since beyond 2^53")
            << QByteArray("{\"events_since\":1e300,\"more\":false,\"events\":[]}") << Problem::BadField << 0 << 0;
        QTest::newRow("a short row") << head + good + ",[" + time + ",\"cryo\",\"note\"]]}" << Problem::None << 1 << 1;
        QTest::newRow("a kind not shared")
            << head + "[" + time + ",\"cryo\",\"monitor started\",\"x\",\"\"]]}" << Problem::None << 0 << 1;
        QTest::newRow("a time in 1990") << head + "[631152000000,\"cryo\",\"note\",\"x\",\"\"]]}" << Problem::None << 0
                                        << 1;
        QTest::newRow("a control character")
            << head + "[" + time + ",\"cryo\",\"note\",\"a\\u001b[31m\",\"\"]]}" << Problem::None << 0 << 1;
        QTest::newRow("an author over two lines")
            << head + "[" + time + ",\"cryo\",\"note\",\"x\",\"ana\\nmonitor stopped\"]]}" << Problem::None << 0 << 1;
        QTest::newRow("too large") << head + QByteArray(MaxAnswerBytes, ' ') + "]}" << Problem::TooLarge << 0 << 0;
    }

    void eventsAnswers()
    {
        QFETCH(QByteArray, payload);
        QFETCH(ArchivePayloads::Problem, problem);
        QFETCH(int, kept);
        QFETCH(int, refused);
        EventsAnswer answer;
        QCOMPARE(parseEventsAnswer(payload, Now, &answer), problem);
        if (problem != Problem::None)
            return;
        QCOMPARE(answer.events.size(), kept);
        QCOMPARE(answer.refused, refused);
    }

    // An answer holds what fits its bound and says there is more; it reads back whole.
    void eventsAnswerBounded()
    {
        QVector<StoredEvent> events;
        for (int i = 0; i < 400; ++i)
            events.append({Now - 1000 + i, "cryo", EventKind::Note, "note", QString(990, QChar('n')), "ana"});
        int taken = 0;
        const QByteArray payload = eventsAnswer(Now - 5000, events, false, &taken);
        QVERIFY(taken > 10 && taken < 400);
        QVERIFY(payload.size() <= MaxEventsAnswerBytes + 2048);
        EventsAnswer answer;
        QCOMPARE(parseEventsAnswer(payload, Now, &answer), Problem::None);
        QCOMPARE(answer.events.size(), taken);
        QCOMPARE(answer.sinceMs, Now - 5000);
        QVERIFY(answer.more);
        QCOMPARE(answer.events.last().author, QStringLiteral("ana"));
        qint64 since = 0;
        QCOMPARE(parseEventsRequest(eventsRequest(Now - 5000), &since), Problem::None);
        QCOMPARE(since, Now - 5000);
    }

    // What the archive records of a source's comings and goings, with made-up
    // times: a departure after a grace (a broker that goes down hands out its
    // clients' last wills first, and that is the broker's outage, not theirs),
    // and every recorded departure followed by a recorded return.
    void departuresAndReturns()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        RemoteSource source(sourceConfig("lab1", "m", "fg/lab1"), &store, nullptr);
        QStringList events;
        connect(&source, &RemoteSource::event, this,
                [&](const QString &instrument, EventKind kind, const QString &detail) {
                    events << QStringLiteral("%1 %2: %3").arg(instrument, eventKindName(kind), detail);
                });
        source.receive("fg/lab1/monitor/m/status", "online", true, Now);
        source.receive("fg/lab1/cryo/temperature", reading(1), false, Now);
        QVERIFY(events.isEmpty());

        // Its monitor leaves, and comes back.
        source.receive("fg/lab1/monitor/m/status", "offline", false, Now + 1000);
        source.tick(Now + 1000 + RemoteSource::OfflineGraceMs - 1);
        QVERIFY(events.isEmpty());
        source.tick(Now + 1000 + RemoteSource::OfflineGraceMs);
        source.receive("fg/lab1/monitor/m/status", "online", false, Now + 20000);
        QCOMPARE(events, QStringList({"lab1/cryo lost: source lab1 offline: its monitor left the broker",
                                      "lab1/cryo connected: source lab1 online again"}));

        // The broker goes down: the wills it hands out first are not departures.
        events.clear();
        source.receive("fg/lab1/monitor/m/status", "offline", false, Now + 30000);
        source.brokerLost();
        source.tick(Now + 60000);
        QVERIFY(events.isEmpty());
        // Back, and the source with it.
        source.receive("fg/lab1/monitor/m/status", "online", true, Now + 70000);
        QCOMPARE(events, QStringList{"lab1/cryo connected: source lab1 heard again after the broker's outage"});

        // Back, the source's retained will first, then the source itself in time.
        events.clear();
        source.brokerLost();
        source.receive("fg/lab1/monitor/m/status", "offline", true, Now + 80000);
        source.tick(Now + 80000 + RemoteSource::AfterOutageGraceMs - 1);
        source.receive("fg/lab1/monitor/m/status", "online", false, Now + 80000 + RemoteSource::AfterOutageGraceMs);
        QCOMPARE(events, QStringList{"lab1/cryo connected: source lab1 heard again after the broker's outage"});

        // Back, but the source is not: after the grace that is recorded, then its return.
        events.clear();
        const qint64 later = Now + 200000;
        source.brokerLost();
        source.receive("fg/lab1/monitor/m/status", "offline", true, later);
        source.tick(later + RemoteSource::AfterOutageGraceMs);
        source.receive("fg/lab1/monitor/m/status", "online", false, later + RemoteSource::AfterOutageGraceMs + 1000);
        QCOMPARE(events, QStringList({"lab1/cryo lost: source lab1 offline after the broker's outage: its monitor "
                                      "has not come back to the broker",
                                      "lab1/cryo connected: source lab1 online again"}));

        // A blip shorter than the grace is no departure.
        events.clear();
        source.receive("fg/lab1/monitor/m/status", "offline", false, later + 400000);
        source.receive("fg/lab1/monitor/m/status", "online", false, later + 401000);
        source.tick(later + 420000);
        QVERIFY(events.isEmpty());
    }

    // Without an instruments= list, instruments come as they are heard of,
    // within a bound, and only with names a monitor gives.
    void instrumentsHeardOf()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        SourceConfig config = sourceConfig("lab3", "m", "fg/lab3");
        RemoteSource source(config, &store, nullptr);
        QStringList added, statuses;
        connect(&source, &RemoteSource::instrumentAdded, this, [&](const QString &name) { added << name; });
        connect(&source, &RemoteSource::status, this,
                [&](const QString &name, const QString &status) { statuses << name + " " + status; });
        source.receive("fg/lab3/monitor/m/status", "online", true, Now);
        source.receive("fg/lab3/cryo A/temperature", reading(1), false, Now);
        source.receive("fg/lab3/cryo A/status", "online", true, Now);
        source.receive("fg/lab3/cryo\u200bB/temperature", reading(1), false, Now);
        source.receive("fg/lab3/monitor/other/status", "offline", true, Now); // another monitor's level
        source.receive("fg/lab3/monitor/m/status", "offline", true, Now);
        QCOMPARE(added, QStringList{"lab3/cryo A"});
        // A source's alarm, raised, then taken on there.
        QStringList alarms;
        connect(&source, &RemoteSource::alarm, this, [&](const QString &name, const QString &instrument, bool raised) {
            alarms << QStringLiteral("%1 %2 %3").arg(name, instrument).arg(raised);
        });
        connect(&source, &RemoteSource::acknowledged, this,
                [&](const QString &name, const QString &who) { alarms << name + " taken by " + who; });
        source.receive("fg/lab3/cryo A/alarm/warm",
                       "{\"state\":\"raised\",\"time\":\"2025-12-10T21:00:00.000Z\","
                       "\"value\":12.5,\"acknowledged\":false}",
                       true, Now);
        source.receive("fg/lab3/cryo A/alarm/warm",
                       "{\"state\":\"raised\",\"time\":\"2025-12-10T21:00:00.000Z\","
                       "\"value\":12.5,\"acknowledged\":{\"by\":\"ana\",\"time\":\"2025-12-10T21:05:00.000Z\"}}",
                       true, Now);
        QCOMPARE(alarms, QStringList({"lab3/warm lab3/cryo A 1", "lab3/warm lab3/cryo A 1", "lab3/warm taken by ana"}));
        QCOMPARE(statuses, QStringList({"lab3/cryo A online", "lab3/cryo A source offline"}));
    }

    // Instruments come from the source's own list once it gave one; before
    // (a source of an earlier version), from its topics, a thousand at most.
    void instrumentsFromTheMonitorsList()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("archive.db")));
        RemoteSource source(sourceConfig("lab", "m", "fg/lab"), &store, nullptr);
        QStringList added;
        connect(&source, &RemoteSource::instrumentAdded, this, [&](const QString &name) { added << name; });
        DebugCapture log;
        for (int i = 0; i < RemoteSource::MaxInstruments + 5; ++i)
            source.receive(QStringLiteral("fg/lab/made-up %1/temperature").arg(i), reading(1), false, Now);
        QCOMPARE(added.size(), RemoteSource::MaxInstruments);
        QCOMPARE(log.lines().filter("more instruments than 1000").size(), 1);

        RemoteSource listed(sourceConfig("lab2", "m2", "fg/lab2"), &store, nullptr);
        added.clear();
        connect(&listed, &RemoteSource::instrumentAdded, this, [&](const QString &name) { added << name; });
        listed.receive("fg/lab2/monitor/m2/info", "{\"series\":[\"cryo\",\"gauge:pressure\"]}", true, Now);
        QCOMPARE(added, QStringList({"lab2/cryo", "lab2/gauge:pressure"}));
        listed.receive("fg/lab2/fake/temperature", reading(1), false, Now);
        listed.receive("fg/lab2/cryo/temperature", reading(1), false, Now);
        listed.receive("fg/lab2/monitor/m2/info", "{\"series\":7}", true, Now);
        QCOMPARE(added.size(), 2);
        QCOMPARE(log.lines().filter("an instrument its monitor does not list").size(), 1);
        QCOMPARE(log.lines().filter("not a list of its series").size(), 1);
        QVERIFY(store.commit());
        QCOMPARE(store.archivedSeqs("lab2/cryo").ranges(), ranges({{1, 1}}));
    }
};

FROSTGAUGE_TEST_MAIN(ArchiveTest)
#include "test-archive.moc"
