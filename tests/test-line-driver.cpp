// Line instruments read through their protocol files, against the simulator
// playing the same files on a pseudo-terminal and on TCP: every shipped
// description, and the ways an instrument or its peer answers badly.

#include "drivers/line/line-driver.h"
#include "drivers/port-stream.h"
#include "history/history-csv.h"
#include "history/history-store.h"
#include "monitor/instrument-link.h"
#include "monitor/monitor.h"
#include "support/simulator-process.h"
#include "support/test-main.h"
#include "support/wait-limits.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

namespace {

// Builds an absolute path into the source tree's data/protocols directory. FROSTGAUGE_SOURCE_DIR
// is pasted in as a string literal at compile time, so the name "compressor" gives "<source
// dir>/data/protocols/compressor.conf".
QString shipped(const QString &name)
{
    return QStringLiteral(FROSTGAUGE_SOURCE_DIR "/data/protocols/%1.conf").arg(name);
}

// Reads a description and stops the whole test run with the loader's error text if reading fails.
// Every test can therefore take a LineProtocol by value without checking it.
LineProtocol load(const QString &path)
{
    LineProtocol protocol;
    QString error;
    if (!loadLineProtocol(path, &protocol, &error))
        qFatal("%s", qPrintable(error));
    return protocol;
}

// What a driver said, as the tests look at it.
struct Heard {
    // Sized to the driver's channel count in the constructor, so a reading's channel number picks
    // the list it is added to.
    QVector<QVector<double>> readings; // per channel
    QStringList events;
    int lost = 0;

    // The three signals are hooked up with the driver as context, so the connections end when the
    // driver is destroyed. The lambdas keep this, so a Heard must outlive every signal its driver
    // sends.
    explicit Heard(LineDriver *driver)
    {
        readings.resize(driver->channels().size());
        QObject::connect(driver, &InstrumentDriver::reading, driver,
                         [this](int channel, double value) { readings[channel].append(value); });
        QObject::connect(driver, &InstrumentDriver::event, driver, [this](EventKind kind, const QString &detail) {
            // Each event is kept as "kind name: detail", the shape of the full texts that
            // badAnswers expects, e.g. "bad reply: no reply to 'STATE?' within 1000 ms".
            events << eventKindName(kind) + QStringLiteral(": ") + detail;
        });
        QObject::connect(driver, &InstrumentDriver::lost, driver, [this] { ++lost; });
    }
    // Gives the smallest count over all channels, so waiting for fewest() >= 3 needs three values
    // on every channel. With no channels at all it returns INT_MAX.
    int fewest() const
    {
        int fewest = INT_MAX;
        for (const auto &values : readings)
            fewest = qMin(fewest, int(values.size()));
        return fewest;
    }
    // Matches by prefix, so a test can give either the whole expected text or only its opening
    // words.
    int count(const QString &prefix) const
    {
        return int(std::count_if(events.cbegin(), events.cend(),
                                 [&](const QString &event) { return event.startsWith(prefix); }));
    }
};

} // namespace

class LineDriverTest : public QObject
{
    Q_OBJECT

private slots:
    // Each shipped description read through the simulator playing it: every
    // channel gets values near the simulator's, and nothing is said of bad
    // replies.
    // An instrument on TCP that sends far faster than it is read: the stream
    // takes it a bounded piece at a time, one piece per turn of the loop, so
    // whatever else runs on the loop gets its turns meanwhile; nothing is lost.
    void floodIsReadInPieces()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        // 8 MiB sent in a single write from the server side, as soon as the connection is
        // accepted.
        const QByteArray flood = QByteArray(8 * 1024 * 1024, 'x');
        connect(&server, &QTcpServer::newConnection, this, [&] { server.nextPendingConnection()->write(flood); });
        PortStream stream;
        int otherTurns = 0;
        QTimer other; // another instrument, the store, a stop request
        connect(&other, &QTimer::timeout, this, [&] { ++otherTurns; });
        // A zero-interval timer fires once per turn of the event loop, so otherTurns counts the
        // turns that anything besides the stream got.
        other.start(0);
        qint64 received = 0;
        qint64 largest = 0;
        int pieces = 0;
        int piecesWithoutATurn = 0;
        int turnsAtLastPiece = 0;
        connect(&stream, &PortStream::received, this, [&](const QByteArray &bytes) {
            received += bytes.size();
            largest = qMax<qint64>(largest, bytes.size());
            // The first piece has no earlier piece to compare with, hence pieces++ > 0. After
            // that, a piece that arrives while otherTurns still equals its value at the previous
            // piece means two pieces came with no other turn between them. Pieces seen at turns 5,
            // 6 and 6 give piecesWithoutATurn 1.
            if (pieces++ > 0 && otherTurns == turnsAtLastPiece)
                ++piecesWithoutATurn;
            turnsAtLastPiece = otherTurns;
        });
        QString why;
        QVERIFY2(stream.open(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()), SerialLine(), &why),
                 qPrintable(why));
        // On timeout, the failure message shows how many bytes had arrived.
        QVERIFY2(waitUntil([&] { return received == flood.size(); }), qPrintable(QString::number(received)));
        // No single received signal may carry more than ReadPieceBytes.
        QVERIFY2(largest <= PortStream::ReadPieceBytes, qPrintable(QString::number(largest)));
        QCOMPARE(piecesWithoutATurn, 0);
    }

    // Each of the four descriptions runs twice, once on a pseudo-terminal and once over TCP,
    // giving eight rows named like "compressor on TCP".
    void shippedDescriptions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tcp");
        for (const char *name :
             {"scpi-thermometer", "pressure-gauge-stream", "three-stage-thermometer", "compressor"}) {
            QTest::addRow("%s on a terminal", name) << name << false;
            QTest::addRow("%s on TCP", name) << name << true;
        }
    }

    void shippedDescriptions()
    {
        QFETCH(QString, name);
        QFETCH(bool, tcp);
        const QString path = shipped(name);
        // The simulator is given serial number SN42, so a description with an identify query
        // reports it back to the driver.
        QStringList arguments{QStringLiteral("--protocol"), path, QStringLiteral("--serial"), QStringLiteral("SN42")};
        if (tcp)
            arguments << QStringLiteral("--tcp") << QStringLiteral("127.0.0.1:0");
        SimulatorProcess sim(arguments);
        QVERIFY(sim.started());
        QCOMPARE(sim.path().startsWith(QLatin1String("tcp://")), tcp);
        DriverOptions options;
        options.protocol = load(path);
        options.periodMs = 100;
        LineDriver driver(options);
        Heard heard(&driver);
        QVector<InstrumentIdentity> connected;
        connect(&driver, &InstrumentDriver::connected, this,
                [&](const InstrumentIdentity &identity) { connected << identity; });
        QVERIFY(driver.open(sim.path()));
        // Waits for three readings on every channel. On timeout the events said so far are
        // printed.
        QVERIFY2(waitUntil([&] { return heard.fewest() >= 3; }), qPrintable(heard.events.join('\n')));
        QCOMPARE(connected.size(), 1);
        // Only a description with an identify query can report a serial number. Every description
        // must still give exactly one connected signal, which the line above checks.
        if (!options.protocol.identify.isEmpty())
            QCOMPARE(connected.first().serialNumber, QStringLiteral("SN42"));
        // A single event of any kind fails the row, since the simulator plays the description
        // without faults.
        QVERIFY2(heard.events.isEmpty(), qPrintable(heard.events.join('\n')));
        const QVector<InstrumentChannel> channels = driver.channels();
        for (int i = 0; i < channels.size(); ++i) {
            // Pairs the driver's channel i with the description's channel i, so both must be in
            // the same order.
            const LineChannel &about = options.protocol.channels.at(i);
            for (const double value : qAsConst(heard.readings.at(i))) {
                // A numeric channel passes when it is within 50% of the simulator's value: with a
                // simValue of 4.2, readings above 2.1 and below 6.3 pass. A channel with states
                // must read the value of its second state, the ON one.
                if (about.states.isEmpty())
                    QVERIFY2(qAbs(value / about.simValue.toDouble() - 1) < 0.5,
                             qPrintable(QStringLiteral("%1: %2").arg(about.name).arg(value)));
                else
                    QCOMPARE(value, about.states.at(1).second); // ON
            }
        }
        driver.close();
    }

    // An instrument that answers badly gives no value, and each kind of bad
    // answer is said once for the whole burst.
    void badAnswers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("said");
        QTest::newRow("error replies") << "scpi-thermometer"
                                       << "error"
                                       << "error reply: 'MEAS:TEMP?' answered '-113,\"Undefined header\"'";
        QTest::newRow("garbage") << "scpi-thermometer"
                                 << "garbage"
                                 << "bad reply: 'MEAS:TEMP?' answered '#?%&!': temperature does not match reply=";
        QTest::newRow("no reply") << "compressor"
                                  << "silent"
                                  << "bad reply: no reply to 'STATE?' within 1000 ms";
        QTest::newRow("half a line") << "scpi-thermometer"
                                     << "partial"
                                     << "bad reply: a reply to 'MEAS:TEMP?' cut short: no \\n came within 100 ms";
        QTest::newRow("no terminator") << "three-stage-thermometer"
                                       << "no-terminator"
                                       << "bad reply: a reply to 'READ?' cut short: no \\r\\n came within 100 ms";
        QTest::newRow("bytes that are not text") << "scpi-thermometer"
                                                 << "binary"
                                                 << "bad reply: a reply that is not text: '\\x01\\x02\\xff\\xfe'";
        QTest::newRow("an endless line") << "scpi-thermometer"
                                         << "endless"
                                         << "bad reply: 1 line(s) of more than 4096 bytes without their end; dropped";
    }

    void badAnswers()
    {
        QFETCH(QString, name);
        QFETCH(QString, fault);
        QFETCH(QString, said);
        // The simulator plays the same description with the named fault. The driver loads that
        // description unchanged.
        SimulatorProcess sim({QStringLiteral("--protocol"), shipped(name), QStringLiteral("--fault"), fault});
        QVERIFY(sim.started());
        DriverOptions options;
        options.protocol = load(shipped(name));
        options.periodMs = 100;
        LineDriver driver(options);
        Heard heard(&driver);
        // Counts finished rounds. After two rounds each bad answer has come at least twice, so a
        // count of exactly one below shows that repeats are not said again.
        QSignalSpy rounds(&driver, &LineDriver::roundDone);
        QVERIFY(driver.open(sim.path()));
        // Two rounds: each bad answer came at least twice.
        QVERIFY2(waitUntil([&] { return rounds.size() >= 2; }), qPrintable(heard.events.join('\n')));
        // fewest() being zero shows only that one channel is empty; the loop checks that every
        // channel is.
        QCOMPARE(heard.fewest(), 0);
        for (const auto &values : qAsConst(heard.readings))
            QVERIFY(values.isEmpty());
        // said is the full expected text, but count() matches by prefix.
        QVERIFY2(heard.count(said) == 1, qPrintable(heard.events.join('\n')));
        // The silent compressor also gets one "no answer" event besides its "bad reply" event.
        if (fault == "silent") // every query of a round without a reply: the instrument is silent
            QCOMPARE(heard.count("no answer: no reply to any of the last 2 queries"), 1);
    }

    // A peer that closes every connection at once: the link tries again and
    // again, and says so once for the outage.
    void peerClosingAtOnceIsOneEvent()
    {
        // The simulator listens on a free TCP port and closes each connection at once.
        SimulatorProcess sim({QStringLiteral("--protocol"), shipped("scpi-thermometer"), QStringLiteral("--tcp"),
                              QStringLiteral("127.0.0.1:0"), QStringLiteral("--fault"), QStringLiteral("close")});
        QVERIFY(sim.started());
        InstrumentConfig config;
        config.name = QStringLiteral("thermo");
        config.driver = QStringLiteral("line");
        config.port = sim.path();
        config.protocol = load(shipped("scpi-thermometer"));
        DriverOptions options;
        options.protocol = config.protocol;
        auto *driver = new LineDriver(options);
        int attempts = 0;
        // Each lost signal from the driver counts as one failed connection, so three of them show
        // the link retried at least twice.
        connect(driver, &InstrumentDriver::lost, this, [&] { ++attempts; });
        InstrumentLink link(config, driver, [] { return qint64(0); });
        QStringList events;
        connect(&link, &InstrumentLink::event, this, [&](const QString &, EventKind kind, const QString &detail) {
            events << eventKindName(kind) + QStringLiteral(": ") + detail;
        });
        // The link opens the driver itself; the test never calls driver->open.
        link.start();
        QVERIFY(waitUntil([&] { return attempts >= 3; }));
        link.stop();
        // However many losses there were, the link gives exactly one event, and it names the port.
        QCOMPARE(events.size(), 1);
        QVERIFY2(events.first().startsWith(QStringLiteral("lost: ") + sim.path()), qPrintable(events.first()));
    }

    // Another instrument of the protocol on the port (another serial number)
    // is refused, as a VKRHX350 is.
    void otherSerialNumberIsRefused()
    {
        // The simulator reports serial number OTHER, while the configuration below asks for SN42.
        SimulatorProcess sim({QStringLiteral("--protocol"), shipped("scpi-thermometer"), QStringLiteral("--serial"),
                              QStringLiteral("OTHER")});
        QVERIFY(sim.started());
        InstrumentConfig config;
        config.name = QStringLiteral("thermo");
        config.driver = QStringLiteral("line");
        config.port = sim.path();
        config.serial = QStringLiteral("SN42");
        DriverOptions options;
        options.protocol = load(shipped("scpi-thermometer"));
        auto *driver = new LineDriver(options);
        // Attached before the link starts, so any reading sent before the refusal would still be
        // counted.
        Heard heard(driver);
        InstrumentLink link(config, driver, [] { return qint64(0); });
        QStringList events;
        connect(&link, &InstrumentLink::event, this, [&](const QString &, EventKind kind, const QString &detail) {
            events << eventKindName(kind) + QStringLiteral(": ") + detail;
        });
        link.start();
        // The first event the link gives must be the refusal, naming the port and both serial
        // numbers.
        QVERIFY(waitUntil([&] { return !events.isEmpty(); }));
        QCOMPARE(events.first(), QStringLiteral("refused: Refused: the instrument on %1 reports serial number OTHER, "
                                                "not SN42")
                                     .arg(sim.path()));
        link.stop();
        QCOMPARE(heard.fewest(), 0);
    }

    // A monitor with a VKRHX350 and two line instruments, one on a terminal and
    // one on TCP: every channel is a series of the one store, and alarms
    // watch a pressure in its unit and a compressor's state word.
    void everyChannelInOneStore()
    {
        // The store and the config file live in a temporary directory that is removed when the
        // test ends.
        QTemporaryDir dir;
        // Built with no arguments; its path serves the [instrument/cryo] section, which names no
        // driver.
        SimulatorProcess vkrhx350;
        SimulatorProcess thermometers({QStringLiteral("--protocol"), shipped("three-stage-thermometer")});
        SimulatorProcess compressor({QStringLiteral("--protocol"), shipped("compressor"), QStringLiteral("--tcp"),
                                     QStringLiteral("127.0.0.1:0")});
        QVERIFY(vkrhx350.started() && thermometers.started() && compressor.started());
        const QString path = dir.filePath(QStringLiteral("monitor.conf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Arguments %1 to %6 are filled in order: store file, cryo port, stages port and
        // description, then compressor port and description. channels= leaves out stage2. One
        // alarm fires when return_pressure is above 10, the other when state reads ON.
        file.write(QStringLiteral("[store]\npath=%1\n"
                                  "[instrument/cryo]\nport=%2\nperiod=100\n"
                                  "[instrument/stages]\ndriver=line\nport=%3\nprotocol=%4\nperiod=100\n"
                                  "channels=stage1, stage3\n"
                                  "[instrument/compressor]\ndriver=line\nport=%5\nprotocol=%6\nperiod=100\n"
                                  "[alarm/return-pressure]\ninstrument=compressor:return_pressure\nabove=10\n"
                                  "[alarm/running]\ninstrument=compressor:state\nstate=ON\n")
                       .arg(dir.filePath(QStringLiteral("history.db")), vkrhx350.path(), thermometers.path(),
                            shipped("three-stage-thermometer"), compressor.path(), shipped("compressor"))
                       .toUtf8());
        file.close();
        MonitorConfig config;
        QString error;
        QVERIFY2(readMonitorConfig(path, &config, &error), qPrintable(error));
        Monitor monitor(config);
        QHash<QString, int> readings;
        QHash<QString, QString> units;
        // Counts durable readings per series and keeps the unit of the latest one.
        connect(&monitor, &Monitor::readingDurable, this,
                [&](const QString &series, qint64, double, qint64, const QString &unit) {
                    ++readings[series];
                    units[series] = unit;
                });
        QStringList alarms;
        // Only raised alarms are kept, written as "instrument: alarm".
        connect(&monitor, &Monitor::alarmChanged, this,
                [&](const QString &alarm, const QString &instrument, bool raised) {
                    if (raised)
                        alarms << QStringLiteral("%1: %2").arg(instrument, alarm);
                });
        QVERIFY(monitor.start());
        // cryo's series carries the instrument name alone; a line instrument's series are named
        // "instrument:channel".
        const QStringList series{"cryo", "stages:stage1", "stages:stage3", "compressor:state",
                                 "compressor:return_pressure"};
        // Waits for three readings in every series and for both alarms to be raised.
        QVERIFY2(waitUntil([&] {
                     return std::all_of(series.cbegin(), series.cend(),
                                        [&](const QString &name) { return readings.value(name) >= 3; })
                            && alarms.size() >= 2;
                 }),
                 qPrintable(QStringLiteral("%1 / %2").arg(readings.keys().join(','), alarms.join('\n'))));
        QVERIFY(!readings.contains(QStringLiteral("stages:stage2"))); // not among channels=
        QCOMPARE(units.value(QStringLiteral("cryo")), QStringLiteral("K"));
        QCOMPARE(units.value(QStringLiteral("compressor:return_pressure")), QStringLiteral("bar"));
        // Sorted, so the order in which the two alarms were raised does not matter.
        alarms.sort();
        QCOMPARE(alarms, QStringList({"compressor:return_pressure: return-pressure", "compressor:state: running"}));
        // The monitor is stopped before the store is opened for reading.
        monitor.stop();
        HistoryStore store;
        QVERIFY(store.openForReading(config.storePath));
        // The history says each alarm's value in its channel's words.
        QVector<StoredEvent> events;
        // Passes an empty instrument name and the whole time range from 0 to the largest qint64.
        QVERIFY(store.events(QString(), 0, std::numeric_limits<qint64>::max(), &events));
        QStringList raised;
        for (const StoredEvent &event : qAsConst(events)) {
            if (event.kind == EventKind::AlarmRaised)
                raised << event.instrument + QStringLiteral(": ") + event.detail;
        }
        raised.sort();
        QCOMPARE(raised.size(), 2);
        // The return-pressure detail carries its value with the unit: a pressure of 16 point
        // something bar is above the limit of 10.
        QVERIFY2(raised.at(0).startsWith(QStringLiteral("compressor:return_pressure: return-pressure at 16."))
                     && raised.at(0).endsWith(QStringLiteral(" bar")),
                 qPrintable(raised.at(0)));
        // A state alarm's detail uses the state's name, ON, not its number.
        QCOMPARE(raised.at(1), QStringLiteral("compressor:state: running at ON"));
        // Each series' unit is kept with it; a channel's CSV has its values as they came.
        QCOMPARE(store.unitOf(QStringLiteral("cryo")), QStringLiteral("K"));
        QCOMPARE(store.unitOf(QStringLiteral("compressor:return_pressure")), QStringLiteral("bar"));
        // A state channel has no unit, so an empty QString is stored for it.
        QCOMPARE(store.unitOf(QStringLiteral("compressor:state")), QString());
        QString csv;
        QTextStream out(&csv);
        QVERIFY(writeReadingsCsv(store, QStringLiteral("compressor:return_pressure"), 0,
                                 std::numeric_limits<qint64>::max(), out));
        out.flush();
        // The pattern wants a line made of a timestamp ending in Z, the series name, a value from
        // 10 to 19 with decimals, and bar, e.g. "...Z,compressor:return_pressure,16.25,bar".
        QVERIFY2(csv.startsWith(QStringLiteral("time,instrument,value,unit\n"))
                     && QRegularExpression(QStringLiteral("\n[0-9T:.-]+Z,compressor:return_pressure,1\\d\\.\\d+,bar\n"))
                            .match(csv)
                            .hasMatch(),
                 qPrintable(csv.left(300)));
        csv.clear();
        QVERIFY(writeReadingsCsv(store, QStringLiteral("cryo"), 0, std::numeric_limits<qint64>::max(), out));
        out.flush();
        // cryo's CSV has a different header: its unit is written into the column name, and there
        // is no unit column.
        QVERIFY(csv.startsWith(QStringLiteral("time,instrument,temperature_K\n")));
        // Each series in the file, and nothing under the instruments' own names.
        for (const QString &name : series + QStringList{"stages", "compressor", "stages:stage2"}) {
            qint64 count = 0;
            QVERIFY(
                store.readings(name, 0, std::numeric_limits<qint64>::max(), [&](const StoredReading &) { ++count; }));
            // Each listed series needs at least three stored readings; every other name needs
            // none.
            QVERIFY2(series.contains(name) ? count >= 3 : count == 0, qPrintable(name));
        }
    }
};

FROSTGAUGE_TEST_MAIN(LineDriverTest)
#include "test-line-driver.moc"
