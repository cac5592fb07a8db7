// Prometheus remote write: the messages without a network, then against
// Debian's engines started on 127.0.0.1 (VictoriaMetrics, Prometheus with its
// receiver): every stored reading once with its time, across an engine
// stopped and started again and a monitor killed; readings too old for
// Prometheus counted and the rest sent on; a wrong login and an engine that
// cannot be reached said plainly.

#include "history/history-store.h"
#include "monitor/monitor.h"
#include "monitor/remote-write/remote-write-payloads.h"
#include "monitor/remote-write/remote-writer.h"
#include "support/monitor-run.h"
#include "support/scripted-driver.h"
#include "support/simulator-process.h"
#include "support/test-certificates.h"
#include "support/test-files.h"
#include "support/test-main.h"
#include "support/tsdb-process.h"
#include "support/wait-limits.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>

#include <limits>

namespace {

using RemoteWrite::Labels;

// Opens the store read-only and collects every reading of one series over the whole time range,
// from 0 to the largest qint64. If the store cannot be opened, the result is empty, so callers
// comparing counts see zero rather than an error.
QVector<StoredReading> stored(const QString &path, const QString &series)
{
    HistoryStore store;
    QVector<StoredReading> readings;
    if (store.openForReading(path))
        store.readings(series, 0, std::numeric_limits<qint64>::max(),
                       [&](const StoredReading &reading) { readings.append(reading); });
    return readings;
}

// What VictoriaMetrics holds of one instrument's temperature: time and value.
QVector<QPair<qint64, double>> exported(TsdbProcess &engine, const QString &instrument)
{
    // Forces recently ingested samples into searchable form before exporting, so the export below
    // reflects what the engine has just taken.
    engine.get(QStringLiteral("/internal/force_flush"));
    // The export endpoint answers one JSON object per line, each with parallel "values" and
    // "timestamps" arrays. The selector picks the temperature series of one instrument only.
    const QByteArray lines =
        engine
            .get(QStringLiteral("/api/v1/export?match[]={__name__=\"frostgauge_temperature_kelvin\",instrument=\"%1\"}")
                     .arg(instrument))
            .body;
    QVector<QPair<qint64, double>> samples;
    // Blank or unparsable lines, such as the one after the final newline, give an empty object
    // with empty arrays and add nothing.
    for (const QByteArray &line : lines.split('\n')) {
        const QJsonObject series = QJsonDocument::fromJson(line).object();
        const QJsonArray values = series.value("values").toArray();
        const QJsonArray times = series.value("timestamps").toArray();
        // Pairs index i of both arrays and stops at the shorter, so arrays of unequal length are
        // never read past their end.
        for (int i = 0; i < values.size() && i < times.size(); ++i)
            samples.append({qint64(times.at(i).toDouble()), values.at(i).toDouble()});
    }
    // A reading sent again (a monitor killed before it kept the engine's
    // answer) is the same sample twice, which the engine keeps apart until it
    // merges its parts and its queries give once: one of them is counted. Two
    // values at one time stay two, and fail the comparison.
    std::sort(samples.begin(), samples.end());
    samples.erase(std::unique(samples.begin(), samples.end()), samples.end());
    return samples;
}

// The store's readings as the engine should hold them.
QVector<QPair<qint64, double>> expected(const QString &path, const QString &series)
{
    // Unlike exported(), this keeps duplicates. A reading stored twice at one time and value makes
    // the two counts differ.
    QVector<QPair<qint64, double>> samples;
    for (const StoredReading &reading : stored(path, series))
        samples.append({reading.timeMs, reading.kelvin});
    // Sorted by time, then value, so it lines up index by index with exported()'s sorted list.
    std::sort(samples.begin(), samples.end());
    return samples;
}

// The extra text is appended raw after the last section, so its lines are read as [remote_write]
// keys (username, password_file, ca_file). The store lives under dir, and the one instrument
// "cryo" sits on the given tty.
QString monitorConfig(const QString &dir, const QString &tty, const QString &url, const QByteArray &extra = {})
{
    return QStringLiteral("[store]\npath=%1/store.db\n[instrument/cryo]\nport=%2\nperiod=100\n"
                          "[remote_write]\nurl=%3\nname=lab1\nlabels=facility=north\n")
               .arg(dir, tty, url)
           + QString::fromUtf8(extra);
}

// An engine behind a gateway on 127.0.0.1, as little HTTP as a remote-write
// client needs: each request is answered as answer() says from its number
// (from 0) and its samples; the samples of each request it takes are kept.
class ScriptedEngine : public QObject
{
public:
    using Answer = std::function<QPair<int, QByteArray>(int request, const QVector<RemoteWrite::Sample> &samples)>;
    // Must be set before the first request arrives. It gets the request's index, counted from 0,
    // and its parsed samples, and returns the status and body to answer with.
    Answer answer;
    // Samples of every request answered with a 2xx status, accumulated across requests; a refused
    // request adds none.
    QVector<RemoteWrite::Sample> taken;
    // Counts every complete request, refused ones included; the current value is passed to
    // answer() before the increment.
    int requests = 0;

    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, since one newConnection signal can stand for
            // several sockets.
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        });
        return m_server.listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/api/v1/write").arg(m_server.serverPort()); }

private:
    // Bytes are kept per socket because a request can arrive over several readyRead signals. The
    // loop then handles every complete request in the buffer, pipelined ones included.
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const int headersEnd = buffer.indexOf("\r\n\r\n");
            // The blank line ending the headers has not come yet; the next readyRead resumes with
            // what is buffered.
            if (headersEnd < 0)
                return;
            // Lowercased so that Content-Length is found whatever its case.
            const QByteArray headers = buffer.left(headersEnd).toLower();
            const int at = headers.indexOf("content-length:");
            // The length is the text between "content-length:" (15 characters) and the next CR,
            // trimmed. For example, "content-length: 42\r" gives 42. With no such header, the body
            // is taken as empty.
            const int length = at < 0 ? 0 : headers.mid(at + 15, headers.indexOf('\r', at) - at - 15).trimmed().toInt();
            // The body is not all here yet, so the buffer is kept as is until more bytes arrive.
            if (buffer.size() < headersEnd + 4 + length)
                return;
            const QByteArray body = buffer.mid(headersEnd + 4, length);
            // Drops the handled request so the next pass of the loop starts at the following one.
            buffer.remove(0, headersEnd + 4 + length);
            QVector<RemoteWrite::Labels> series;
            QVector<RemoteWrite::Sample> samples;
            // The parse result is not checked. If the body does not decode, the request is still
            // answered, with whatever samples the parser left behind.
            RemoteWrite::readWriteRequest(body, &series, &samples);
            const QPair<int, QByteArray> reply = answer(requests++, samples);
            // Only 2xx statuses count as taken. For example, 204 / 100 gives 2, while 400 or 503
            // do not.
            if (reply.first / 100 == 2)
                taken += samples;
            // Every reply carries the reason phrase "X", which is why the outage text checked
            // below contains "503 X". Content-Length lets the client read the body on a kept-open
            // connection.
            socket->write("HTTP/1.1 " + QByteArray::number(reply.first) + " X\r\nContent-Length: "
                          + QByteArray::number(reply.second.size()) + "\r\n\r\n" + reply.second);
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// Base time of the scripted readings in milliseconds since the epoch; readings and clocks below
// are offsets from it.
constexpr qint64 Start = 1800000000000;

// The events of one kind among a writer's.
QStringList eventsOf(const QSignalSpy &events, EventKind kind)
{
    // Each spy entry holds one event signal's arguments: index 0 is the kind and index 1 is its
    // text. Texts of the wanted kind come back in emission order.
    QStringList found;
    for (const QList<QVariant> &event : events) {
        if (event.at(0).value<EventKind>() == kind)
            found << event.at(1).toString();
    }
    return found;
}

} // namespace

// Each private slot is a Qt Test case, and each *_data slot supplies the rows for the slot of the
// same name.
class RemoteWriteTest : public QObject
{
    Q_OBJECT

private slots:
    // The labels of each kind of series, as the protocol and /metrics want them.
    void seriesLabels_data()
    {
        QTest::addColumn<QString>("instrument");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<bool>("state");
        QTest::addColumn<QString>("labels");
        // The factor that converts the row's unit to the one named in the metric: kelvin, pascals
        // or cubic meters per second.
        QTest::addColumn<double>("factor");
        // With no channel and no source, neither label appears, and kelvin needs a factor of 1.
        QTest::newRow("a VKRHX350") << "cryo"
                                    << ""
                                    << ""
                                    << "K" << false
                                    << "__name__=frostgauge_temperature_kelvin facility=north instrument=cryo "
                                       "monitor=lab1 unit=kelvin"
                                    << 1.0;
        // 1 mbar is 100 Pa, hence the factor of 100.0 and the unit label "pascals".
        QTest::newRow("a vacuum in mbar") << "gauge"
                                          << "pressure"
                                          << ""
                                          << "mbar" << false
                                          << "__name__=frostgauge_pressure_pascals channel=pressure facility=north "
                                             "instrument=gauge monitor=lab1 unit=pascals"
                                          << 100.0;
        // A state series has no unit, so no unit label, and its code is sent unscaled.
        QTest::newRow("a state") << "compressor"
                                 << "state"
                                 << ""
                                 << "" << true
                                 << "__name__=frostgauge_state_code channel=state facility=north "
                                    "instrument=compressor monitor=lab1"
                                 << 1.0;
        // An archived series gains a source label. For the factor, 1 L is 1e-3 m³ and a minute is
        // 60 s, so 1 L/min = 1e-3/60 ≈ 1.667e-5 m³/s.
        QTest::newRow("an archived flow") << "cryo2"
                                          << "flow"
                                          << "lab2"
                                          << "L/min" << false
                                          << "__name__=frostgauge_flow_cubic_meters_per_second channel=flow "
                                             "facility=north instrument=cryo2 monitor=lab1 source=lab2 "
                                             "unit=cubic_meters_per_second"
                                          << 1e-3 / 60;
    }

    // The extra labels include one with an empty value, "empty", which appears in no expected
    // string, so it must be left out. The comparison is in order, and the expected strings list
    // labels in byte order of their names, with __name__ first.
    void seriesLabels()
    {
        QFETCH(QString, instrument);
        QFETCH(QString, channel);
        QFETCH(QString, source);
        QFETCH(QString, unit);
        QFETCH(bool, state);
        QFETCH(QString, labels);
        QFETCH(double, factor);
        // Starts at 0, so a factor never written fails the comparison; no row expects 0.
        double got = 0;
        const Labels made = RemoteWrite::seriesLabels({instrument, channel, source, unit, state}, "lab1",
                                                      {{"facility", "north"}, {"empty", ""}}, &got);
        QStringList text;
        for (const auto &label : made)
            text << label.first + '=' + label.second;
        QCOMPARE(text.join(' '), labels);
        QCOMPARE(got, factor);
        // An archive's name reads back into its parts.
        if (!source.isEmpty()) {
            // An archived series is named "source/instrument:channel", for example
            // "lab2/cryo2:flow".
            const RemoteWrite::SeriesName name =
                RemoteWrite::archivedSeries(source + '/' + instrument + ':' + channel, unit);
            QCOMPARE(name.source, source);
            QCOMPARE(name.instrument, instrument);
            QCOMPARE(name.channel, channel);
        }
    }

    // A request: each series once, its samples in order, snappy's block format.
    void requestRoundTrip()
    {
        const QVector<Labels> series{{{"__name__", "a"}, {"instrument", "x"}}, {{"__name__", "b"}}};
        // Each sample is the index of its series, its time in ms and its value. The samples
        // interleave series 0, 1, 0, but they read back with series 0's two samples first. So
        // index 1 is series 0 at 2000 and index 2 is series 1's 1e-7.
        const QVector<RemoteWrite::Sample> samples{{0, 1000, 4.2}, {1, 1000, 1e-7}, {0, 2000, 4.3}};
        const QByteArray body = RemoteWrite::writeRequest(series, samples);
        QVector<Labels> readSeries;
        QVector<RemoteWrite::Sample> readSamples;
        QVERIFY(RemoteWrite::readWriteRequest(body, &readSeries, &readSamples));
        QCOMPARE(readSeries, series);
        QCOMPARE(readSamples.size(), 3);
        QCOMPARE(readSamples.at(0).timeMs, 1000);
        QCOMPARE(readSamples.at(1).timeMs, 2000); // the first series' samples together, in order
        QCOMPARE(readSamples.at(2).value, 1e-7);
        // Bytes that are not a snappy block must be rejected with false, not decoded into
        // something.
        QVERIFY(!RemoteWrite::readWriteRequest("not snappy at all", &readSeries, &readSamples));
    }

    // What a refusal says decides what it is: a 4xx that names the data
    // refuses those readings for good; any other (a proxy's, an auth
    // gateway's, an engine restarting behind a load balancer) is an outage
    // that loses nothing, said once and recorded once with every reading
    // sent after it.
    void refusalsByWhatTheySay_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // True when the refusal names the readings themselves, so they are refused for good. False
        // when it is only an outage and they must be sent again.
        QTest::addColumn<bool>("aboutTheData");
        // A 400 whose body is a proxy's HTML page or plain text is an outage. So is a 418 with no
        // body at all. Only the bodies that name the samples' times count as refusing data.
        QTest::newRow("a proxy's 400") << 400 << QByteArray("<html><body><h1>400 Bad Request</h1></body></html>")
                                       << false;
        QTest::newRow("no healthy upstream") << 400 << QByteArray("no healthy upstream") << false;
        QTest::newRow("a gateway's 418") << 418 << QByteArray() << false;
        QTest::newRow("Prometheus: too old") << 400 << QByteArray("out of bounds") << true;
        QTest::newRow("Mimir: out of order")
            << 400
            << QByteArray("err-mimir-sample-out-of-order: the sample has been rejected because another sample "
                          "with a more recent timestamp has already been ingested")
            << true;
    }
    void refusalsByWhatTheySay()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, aboutTheData);
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("store.db")));
        // Adds readings i in [from, to), 100 ms apart from Start, with the value 4.2 + i/1000,
        // then commits so the writer can read them.
        const auto add = [&](int from, int to) {
            for (int i = from; i < to; ++i)
                store.addReading(QStringLiteral("cryo"), Start + i * 100, 4.2 + i / 1000.0);
            QVERIFY(store.commit());
        };
        // 150 readings cover Start to Start + 14.9 s.
        add(0, 150);
        ScriptedEngine engine;
        // The gateway fails the first two requests; the engine refuses what is older than a second.
        engine.answer = [&](int request, const QVector<RemoteWrite::Sample> &samples) {
            if (!aboutTheData && request < 2)
                return qMakePair(status, body);
            if (aboutTheData && std::any_of(samples.cbegin(), samples.cend(), [](const RemoteWrite::Sample &sample) {
                    return sample.timeMs < Start + 1000;
                }))
                return qMakePair(status, body);
            return qMakePair(204, QByteArray());
        };
        QVERIFY(engine.listen());
        RemoteWriteConfig config;
        config.enabled = true;
        config.url = engine.url();
        config.monitorName = QStringLiteral("lab1");
        SeriesInfo cryo;
        cryo.name = cryo.instrument = QStringLiteral("cryo");
        cryo.unit = QStringLiteral("K");
        // The writer's clock stays at Start + 60000, one minute after the first reading.
        RemoteWriter writer(config, &store, {cryo}, [] { return Start + 60000; });
        // The writer asks for commits through this signal and the test's own store does them.
        connect(&writer, &RemoteWriter::storeCommitWanted, this, [&] { store.commit(); });
        QSignalSpy events(&writer, &RemoteWriter::event);
        QString why;
        QVERIFY2(writer.start(&why), qPrintable(why));
        // More readings while the first request is refused.
        QVERIFY(waitUntil([&] { return engine.requests >= 1; }));
        add(150, 200);
        writer.readingsStored();
        // In the data rows, 200 − 10 = 190 must be taken. This means the other readings of each
        // refused request reach the engine in later requests, without the 10. In the outage rows,
        // all 200 arrive once the gateway stops failing.
        const int refused = aboutTheData ? 10 : 0;
        QVERIFY2(
            waitUntil([&] { return engine.taken.size() == 200 - refused && writer.samplesRefused() == refused; }),
            qPrintable(QStringLiteral("%1 taken, %2 refused").arg(engine.taken.size()).arg(writer.samplesRefused())));
        QVERIFY(waitUntil([&] {
            return !eventsOf(events, aboutTheData ? EventKind::SamplesRefused : EventKind::RemoteWriteOutage).isEmpty();
        }));
        if (aboutTheData) {
            QCOMPARE(eventsOf(events, EventKind::SamplesRefused).size(), 1);
            QVERIFY(eventsOf(events, EventKind::RemoteWriteOutage).isEmpty());
        } else {
            const QStringList outages = eventsOf(events, EventKind::RemoteWriteOutage);
            QCOMPARE(outages.size(), 1);
            // The outage is closed by the first request taken after it, and every one of the 200
            // readings went after it began.
            QVERIFY2(outages.first().endsWith("; 200 reading(s) sent after it"), qPrintable(outages.first()));
            QVERIFY(eventsOf(events, EventKind::SamplesRefused).isEmpty());
        }
        writer.stop();
    }

    // An outage open when the monitor is killed is recorded after its next
    // start, from when it began.
    void outageOpenAtAKill()
    {
        QTemporaryDir dir;
        ScriptedEngine engine;
        bool down = true;
        // While down is true, every request gets 503 with the body "starting"; afterwards 204.
        engine.answer = [&](int, const QVector<RemoteWrite::Sample> &) {
            return down ? qMakePair(503, QByteArray("starting")) : qMakePair(204, QByteArray());
        };
        QVERIFY(engine.listen());
        RemoteWriteConfig config;
        config.enabled = true;
        config.url = engine.url();
        SeriesInfo cryo;
        cryo.name = cryo.instrument = QStringLiteral("cryo");
        cryo.unit = QStringLiteral("K");
        QString why;
        {
            HistoryStore store;
            QVERIFY(store.openForWriting(dir.filePath("store.db")));
            store.addReading(QStringLiteral("cryo"), Start, 4.2);
            QVERIFY(store.commit());
            // This writer's clock is Start + 1000, so the outage it opens begins there.
            RemoteWriter writer(config, &store, {cryo}, [] { return Start + 1000; });
            connect(&writer, &RemoteWriter::storeCommitWanted, this, [&] { store.commit(); });
            QVERIFY(writer.start(&why));
            // Waits until the writer has put the open outage into the store's meta
            // "remote_write_outage". It then commits, so the outage survives the end of the scope.
            QVERIFY(waitUntil([&] { return engine.requests >= 1 && !store.meta("remote_write_outage").isEmpty(); }));
            QVERIFY(store.commit());
        } // killed: nothing said at a stop
        down = false;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("store.db")));
        // The new clock is Start + 600000. The outage began at Start + 1000, so its length is
        // 600000 − 1000 = 599000 ms, the "599 s" checked below.
        RemoteWriter writer(config, &store, {cryo}, [] { return Start + 600000; });
        connect(&writer, &RemoteWriter::storeCommitWanted, this, [&] { store.commit(); });
        QSignalSpy events(&writer, &RemoteWriter::event);
        QVERIFY(writer.start(&why));
        QVERIFY(waitUntil([&] { return !eventsOf(events, EventKind::RemoteWriteOutage).isEmpty(); }));
        const QString outage = eventsOf(events, EventKind::RemoteWriteOutage).first();
        // The single stored reading is the one "sent after it", and the text marks the outage as
        // still open when the monitor stopped.
        QVERIFY2(
            outage.contains("(599 s): 503 X (starting) (open when the monitor stopped); 1 reading(s) sent after it"),
            qPrintable(outage));
        // Once the outage is recorded as an event, the writer clears the meta key.
        QVERIFY(waitUntil([&] { return store.meta("remote_write_outage").isEmpty(); }));
    }

    // Every reading of the store in VictoriaMetrics, once, with its time and
    // value: across the engine stopped and started again, and across the
    // monitor killed with SIGKILL and started again.
    void everyReadingOnceInVictoriaMetrics()
    {
        if (!TsdbProcess::available(TsdbProcess::VictoriaMetrics))
            QSKIP("victoria-metrics is not installed");
        QTemporaryDir dir;
        TsdbProcess engine(TsdbProcess::VictoriaMetrics, dir.filePath("vm"));
        QVERIFY(engine.start());
        // The simulator links a terminal at the path the config names as the instrument's port.
        SimulatorProcess sim({"--link", dir.filePath("tty")});
        QVERIFY(sim.started());
        const QString config = writeTestFile(
            dir, "monitor.conf", monitorConfig(dir.path(), dir.filePath("tty"), engine.writeUrl()).toUtf8());
        const QString store = dir.filePath("store.db");
        auto monitor = std::make_unique<MonitorRun>();
        QVERIFY(monitor->start(config));
        // Waits until the engine already holds 20 readings, so the outage starts after data has
        // flowed.
        QVERIFY(waitUntil([&] { return exported(engine, "cryo").size() >= 20; }));

        // The engine away: said once, readings wait in the store.
        engine.stop();
        // At least 30 readings must be stored while the engine is away. Those are the ones that
        // must arrive later.
        const int before = stored(store, "cryo").size();
        QVERIFY2(monitor->waitForLog("readings wait in the store and go when it takes them again"),
                 qPrintable(monitor->log()));
        QVERIFY(waitUntil([&] { return stored(store, "cryo").size() >= before + 30; }));
        QVERIFY(engine.start());
        QVERIFY2(monitor->waitForLog("takes readings again"), qPrintable(monitor->log()));
        QVERIFY2(monitor->waitForLog("remote write outage: "), qPrintable(monitor->log()));
        // Counts the waiting message over the whole outage: it must appear exactly once, not once
        // per failed request.
        QCOMPARE(monitor->log().count("readings wait in the store"), 1);
        // Committed before the kill (a kill takes what waits for the next commit).
        QVERIFY(waitUntil([&] {
            HistoryStore reader;
            QVector<StoredEvent> events;
            return reader.openForReading(store)
                   && reader.events(QString(), 0, std::numeric_limits<qint64>::max(), &events)
                   && std::any_of(events.cbegin(), events.cend(),
                                  [](const StoredEvent &event) { return event.kind == EventKind::RemoteWriteOutage; });
        }));

        // Killed between its commits and its requests, then started again.
        monitor->process.kill();
        // Waits for the killed process to end, within the test's time limit, before a new one
        // opens the same store.
        monitor->process.waitForFinished(limitMs());
        // The new run uses the same config and store, so it must resume from what the killed one
        // had committed.
        monitor = std::make_unique<MonitorRun>();
        QVERIFY(monitor->start(config));
        // 20 more readings after the restart show the new run is measuring and storing again.
        const int later = stored(store, "cryo").size();
        QVERIFY(waitUntil([&] { return stored(store, "cryo").size() >= later + 20; }));
        sim.stop(); // no new readings: what the store holds is the whole run

        QVector<QPair<qint64, double>> held;
        QVector<QPair<qint64, double>> wanted;
        // Polls until the export and the store hold the same, non-zero number of readings.
        // Duplicates from resending after the kill are merged by exported(), so only a missing or
        // extra reading keeps the counts apart.
        const bool same = waitUntil([&] {
            held = exported(engine, "cryo");
            wanted = expected(store, "cryo");
            return held.size() == wanted.size() && wanted.size() > 0;
        });
        QVERIFY2(same, qPrintable(QStringLiteral("%1 in the engine, %2 stored").arg(held.size()).arg(wanted.size())));
        // Compares in time order: times must match exactly and values within 1e-9.
        for (int i = 0; i < wanted.size(); ++i) {
            QCOMPARE(held.at(i).first, wanted.at(i).first);
            QVERIFY2(qAbs(held.at(i).second - wanted.at(i).second) < 1e-9,
                     qPrintable(QStringLiteral("%1: %2 against %3")
                                    .arg(wanted.at(i).first)
                                    .arg(held.at(i).second)
                                    .arg(wanted.at(i).second)));
        }
        // The outage is in the history with its length and what went after it.
        HistoryStore reader;
        QVERIFY(reader.openForReading(store));
        QVector<StoredEvent> events;
        QVERIFY(reader.events(QString(), 0, std::numeric_limits<qint64>::max(), &events));
        QStringList outages;
        for (const StoredEvent &event : qAsConst(events)) {
            if (event.kind == EventKind::RemoteWriteOutage)
                outages << event.detail;
        }
        QCOMPARE(outages.size(), 1);
        // The outage text must give a whole number of seconds in parentheses and end with a count
        // of at least 1 (first digit 1–9) of readings sent after it.
        QVERIFY2(QRegularExpression(QStringLiteral(" \\(\\d+ s\\): .*; [1-9]\\d* reading\\(s\\) sent after it$"))
                     .match(outages.first())
                     .hasMatch(),
                 qPrintable(outages.first()));
        monitor->stop();
    }

    // Readings older than Prometheus' head block (a clock set back three hours)
    // are refused: counted once for the burst, never sent again, and the
    // readings after them go on.
    void prometheusRefusesWhatIsTooOld()
    {
        if (!TsdbProcess::available(TsdbProcess::Prometheus))
            QSKIP("prometheus is not installed");
        QTemporaryDir dir;
        TsdbProcess engine(TsdbProcess::Prometheus, dir.filePath("prometheus"));
        QVERIFY(engine.start());
        // The monitor runs in-process from a config built in code, not from a file.
        MonitorConfig config;
        config.path = dir.filePath("monitor.conf");
        config.storePath = dir.filePath("store.db");
        InstrumentConfig instrument;
        instrument.name = "cryo";
        instrument.port = dir.filePath("tty");
        // Creates the port path as an empty file; the readings come from the scripted driver the
        // factory returns, not from this file.
        QFile(instrument.port).open(QIODevice::WriteOnly);
        config.instruments << instrument;
        config.remoteWrite.enabled = true;
        config.remoteWrite.url = engine.writeUrl();
        config.remoteWrite.monitorName = "lab1";
        // The monitor reads time from this variable, so the test sets each reading's time by
        // moving it.
        qint64 now = QDateTime::currentMSecsSinceEpoch();
        Monitor monitor(config);
        monitor.setClock([&] { return now; });
        ScriptedDriver *driver = nullptr;
        // Keeps the driver the monitor creates so the test can drive measurements; it stays null
        // until the monitor opens the instrument.
        monitor.setDriverFactory([&](const InstrumentConfig &) { return driver = new ScriptedDriver("cryo"); });
        QVERIFY(monitor.start());
        QVERIFY(waitUntil([&] { return driver && driver->isOpen(); }));
        driver->answer("S1");
        // Moves the clock on 1 s before each measurement, so n seconds give n readings 1 s apart.
        const auto measureSeconds = [&](int seconds) {
            for (int i = 0; i < seconds; ++i) {
                now += 1000;
                driver->measure(4.2 + i * 0.001);
            }
        };
        // Asks Prometheus how many temperature samples lie in the 6 h before now, giving now in
        // seconds with three decimals. The value comes back as [time, "text"], hence
        // toString().toInt(); an empty result counts as 0.
        const auto count = [&] {
            const QJsonObject answer =
                QJsonDocument::fromJson(
                    engine
                        .get(QStringLiteral(
                                 "/api/v1/query?query=count_over_time(frostgauge_temperature_kelvin[6h])&time=%1")
                                 .arg(now / 1000.0, 0, 'f', 3))
                        .body)
                    .object();
            const QJsonArray result = answer.value("data").toObject().value("result").toArray();
            return result.isEmpty() ? 0 : result.first().toObject().value("value").toArray().at(1).toString().toInt();
        };
        measureSeconds(30);
        QVERIFY2(waitUntil([&] { return count() == 30; }), qPrintable(QString::number(count())));
        // Say readings began at T. After 30 s, now is T + 30 s, and setting it back gives T + 30 s
        // − 3 h. The 40 readings then fall about three hours before what the engine already holds.
        now -= 3 * 3600 * 1000; // the clock set back three hours
        measureSeconds(40);
        // This moves now to T + 70 s + 60 s = T + 130 s, and the 20 readings end at T + 150 s. All
        // 90 lie within the 6 h window, so a count of 50 (30 + 20) shows none of the 40 was
        // stored.
        now += 3 * 3600 * 1000 + 60 * 1000;
        measureSeconds(20);
        QVERIFY2(waitUntil([&] { return count() == 50; }), qPrintable(QString::number(count())));
        // The burst is said once it ends, in the store at the next commit.
        QStringList refused;
        QVERIFY(waitUntil([&] {
            HistoryStore reader;
            QVector<StoredEvent> events;
            refused.clear();
            if (reader.openForReading(config.storePath)
                && reader.events(QString(), 0, std::numeric_limits<qint64>::max(), &events)) {
                for (const StoredEvent &event : qAsConst(events)) {
                    if (event.kind == EventKind::SamplesRefused)
                        refused << event.detail;
                }
            }
            return !refused.isEmpty();
        }));
        monitor.stop();
        QCOMPARE(refused.size(), 1);
        // One event covers the whole burst of 40, naming the URL and the 400 status.
        QVERIFY2(refused.first().startsWith(QStringLiteral("40 reading(s) refused by %1: 400").arg(engine.writeUrl())),
                 qPrintable(refused.first()));
    }

    // A wrong password fails --check and is said by the running monitor; an
    // engine that cannot be reached is a warning at --check.
    void loginsAndUnreachableEngines()
    {
        if (!TsdbProcess::available(TsdbProcess::VictoriaMetrics))
            QSKIP("victoria-metrics is not installed");
        QTemporaryDir dir;
        // The engine requires the login lab1 with the password "right".
        TsdbProcess engine(TsdbProcess::VictoriaMetrics, dir.filePath("vm"),
                           {"-httpAuth.username=lab1", "-httpAuth.password=right"});
        QVERIFY(engine.start());
        writeTestFile(dir, "wrong", "wrong\n");
        writeTestFile(dir, "right", "right\n");
        // Runs the monitor with --check on a config whose password comes from the named file, and
        // returns its exit code and its error output.
        const auto check = [&](const QString &url, const QString &password) {
            const QString path =
                writeTestFile(dir, "check.conf",
                              monitorConfig(dir.path(), dir.filePath("tty"), url,
                                            "username=lab1\npassword_file=" + dir.filePath(password).toUtf8() + "\n")
                                  .toUtf8());
            QProcess process;
            process.start(QStringLiteral(FROSTGAUGE_MONITOR_EXECUTABLE), {"--config", path, "--check"});
            process.waitForFinished(limitMs());
            return qMakePair(process.exitCode(), QString::fromUtf8(process.readAllStandardError()));
        };
        const auto wrong = check(engine.writeUrl(), "wrong");
        // A refused login makes --check fail with exit code 2. The message names the section, the
        // URL and the 401 status.
        QCOMPARE(wrong.first, 2);
        QVERIFY2(wrong.second.contains(QStringLiteral("[remote_write]: %1: 401").arg(engine.writeUrl()))
                     && wrong.second.contains("the engine refused the login"),
                 qPrintable(wrong.second));
        const auto right = check(engine.writeUrl(), "right");
        QVERIFY2(right.first == 0 && !right.second.contains("login"), qPrintable(right.second));
        // The right password over plain http still passes, with a warning that the password is not
        // encrypted.
        QVERIFY(right.second.contains("sends the password in the clear; use https"));
        // A URL on a port from freePort(), where the test expects no engine to listen.
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1/api/v1/write").arg(freePort());
        const auto unreachable = check(nowhere, "right");
        // An engine that cannot be reached is only a warning, so --check still exits 0.
        QVERIFY2(unreachable.first == 0
                     && unreachable.second.contains(
                         QStringLiteral("warning: [remote_write] url: %1: Connection refused").arg(nowhere)),
                 qPrintable(unreachable.second));

        // The running monitor says a wrong password once, plainly.
        SimulatorProcess sim({"--link", dir.filePath("tty")});
        QVERIFY(sim.started());
        MonitorRun monitor;
        QVERIFY(monitor.start(
            writeTestFile(dir, "run.conf",
                          monitorConfig(dir.path(), dir.filePath("tty"), engine.writeUrl(),
                                        "username=lab1\npassword_file=" + dir.filePath("wrong").toUtf8() + "\n")
                              .toUtf8())));
        // A running monitor given the wrong password must say so in its log.
        QVERIFY2(monitor.waitForLog("the engine refused the login"), qPrintable(monitor.log()));
        monitor.stop();
    }

    // Over HTTPS with the facility's own authority: readings go; without
    // trusting it, --check fails with the reason.
    void overTls()
    {
        if (!TsdbProcess::available(TsdbProcess::VictoriaMetrics))
            QSKIP("victoria-metrics is not installed");
        QTemporaryDir dir;
        const QString d = dir.path();
        QString why;
        // Writes a certificate authority plus a server certificate and key into d; the engine
        // serves TLS with the latter two.
        QVERIFY2(makeTestCertificates(d, &why), qPrintable(why));
        TsdbProcess engine(TsdbProcess::VictoriaMetrics, dir.filePath("vm"),
                           {"-tls", "-tlsCertFile=" + d + "/server.crt", "-tlsKeyFile=" + d + "/server.key"});
        engine.setScheme(QStringLiteral("https"), d + "/ca.crt");
        QVERIFY(engine.start());
        const auto check = [&](const QByteArray &extra) {
            const QString path = writeTestFile(
                dir, "check.conf", monitorConfig(d, dir.filePath("tty"), engine.writeUrl(), extra).toUtf8());
            QProcess process;
            process.start(QStringLiteral(FROSTGAUGE_MONITOR_EXECUTABLE), {"--config", path, "--check"});
            process.waitForFinished(limitMs());
            return qMakePair(process.exitCode(), QString::fromUtf8(process.readAllStandardError()));
        };
        // Without ca_file, the engine's certificate is not trusted. --check exits 2, naming TLS
        // and pointing to ca_file.
        const auto untrusted = check({});
        QVERIFY2(untrusted.first == 2 && untrusted.second.contains("[remote_write]: ")
                     && untrusted.second.contains("TLS: ") && untrusted.second.contains("check ca_file"),
                 qPrintable(untrusted.second));
        // With ca_file naming the authority, --check passes and says nothing about TLS.
        const auto trusted = check("ca_file=" + QFile::encodeName(d) + "/ca.crt\n");
        QVERIFY2(trusted.first == 0 && !trusted.second.contains("TLS"), qPrintable(trusted.second));
        SimulatorProcess sim({"--link", dir.filePath("tty")});
        QVERIFY(sim.started());
        MonitorRun monitor;
        QVERIFY(monitor.start(writeTestFile(
            dir, "run.conf",
            monitorConfig(d, dir.filePath("tty"), engine.writeUrl(), "ca_file=" + QFile::encodeName(d) + "/ca.crt\n")
                .toUtf8())));
        // Ten exported readings show that data reaches the engine over TLS.
        QVERIFY2(waitUntil([&] { return exported(engine, "cryo").size() >= 10; }), qPrintable(monitor.log()));
        monitor.stop();
    }
};

FROSTGAUGE_TEST_MAIN(RemoteWriteTest)
#include "test-remote-write.moc"
