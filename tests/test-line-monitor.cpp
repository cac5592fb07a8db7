// A monitor with a VKRHX350 and line instruments, as a lab runs it: every
// channel published on MQTT with Home Assistant's discovery, on the dashboard
// (in chromium) and in /metrics (checked by promtool), each in its unit.

#include "history/history-store.h"
#include "support/free-port.h"
#include "support/headless-browser.h"
#include "support/monitor-run.h"
#include "support/mqtt-broker.h"
#include "support/simulator-process.h"
#include "support/test-files.h"
#include "support/test-main.h"
#include "support/wait-limits.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Builds the path of a protocol description in the source tree's data/protocols folder from a name
// given without its .conf ending, so the test reads the descriptions as they are shipped.
QString shipped(const char *name)
{
    return QStringLiteral(FROSTGAUGE_SOURCE_DIR "/data/protocols/%1.conf").arg(QLatin1String(name));
}

// Runs curl in silent mode with its own ten-second limit and returns only what it wrote to
// standard output. A server that does not answer gives an empty or partial body, and the callers'
// pattern checks then fail on it.
QByteArray fetch(const QString &url)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {"-s", "--max-time", "10", url});
    curl.waitForFinished(limitMs());
    return curl.readAllStandardOutput();
}

} // namespace

class LineMonitorTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // The simulated instruments. cryo runs on a link in the temporary directory without a protocol
    // file. gauge speaks the shipped pressure-gauge-stream over its own link. compressor speaks
    // the shipped compressor protocol on a TCP port chosen at start, and compressor->path() gives
    // it to the configuration.
    std::unique_ptr<SimulatorProcess> cryo;
    std::unique_ptr<SimulatorProcess> gauge;
    std::unique_ptr<SimulatorProcess> compressor;
    // All test cases share one broker: the monitor publishes through it, and
    // archivedByTheFacility's second monitor subscribes through it.
    std::unique_ptr<MqttBroker> broker;
    // Started in initTestCase and stopped in cleanupTestCase, so every test between them sees the
    // same running monitor; base is its HTTP root.
    MonitorRun monitor;
    QString base;

private slots:
    void initTestCase()
    {
        cryo = std::make_unique<SimulatorProcess>(QStringList{"--link", dir.filePath("cryo")});
        gauge = std::make_unique<SimulatorProcess>(
            QStringList{"--protocol", shipped("pressure-gauge-stream"), "--link", dir.filePath("gauge")});
        compressor = std::make_unique<SimulatorProcess>(
            QStringList{"--protocol", shipped("compressor"), "--tcp", "127.0.0.1:0"});
        // All three simulators must be running before the configuration is written, because the
        // compressor's path is read into it.
        QVERIFY(cryo->started() && gauge->started() && compressor->started());
        broker = std::make_unique<MqttBroker>(dir.path());
        // base is built from the same port, so the log line awaited below matches text for text.
        const quint16 port = freePort();
        base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        // The first three arg calls fill %1 (store), %2 (broker port) and %3 (HTTP port). The
        // four-argument arg then fills %4 to %7 in order. The vacuum alarm threshold of 1e-7 lies
        // below the gauge's reading of about 1.2e-6 mbar, so the tests expect it to be active.
        const QString config =
            QStringLiteral("[store]\npath=%1\n"
                           "[mqtt]\nhost=127.0.0.1\nport=%2\nclient_id=lab1\ndiscovery=homeassistant\n"
                           "[http]\nlisten=127.0.0.1:%3\n"
                           "[instrument/cryo]\nport=%4\nperiod=100\n"
                           "[instrument/gauge]\ndriver=line\nprotocol=%5\nport=%6\n"
                           "[instrument/compressor]\ndriver=line\nprotocol=compressor\nport=%7\nperiod=200\n"
                           "[alarm/vacuum]\ninstrument=gauge:pressure\nabove=1e-7\n")
                .arg(dir.filePath("store.db"))
                .arg(broker->port())
                .arg(port)
                .arg(dir.filePath("cryo"), shipped("pressure-gauge-stream"), dir.filePath("gauge"), compressor->path());
        // protocol=compressor is found by its name in the shipped folder only once
        // installed: here it is given as a path.
        QString text = config;
        // Only the literal key protocol=compressor is rewritten. The gauge's line already holds a
        // full path through %5.
        text.replace(QStringLiteral("protocol=compressor"), QStringLiteral("protocol=") + shipped("compressor"));
        QVERIFY(monitor.start(writeTestFile(dir, "monitor.conf", text.toUtf8())));
        // On failure the monitor's whole log is printed, since a bad configuration shows up there.
        QVERIFY2(monitor.waitForLog(QStringLiteral("http: serving on %1").arg(base)), qPrintable(monitor.log()));
        // Each series must hold at least two stored readings before any test runs, so published
        // values, metrics and tiles exist. A line instrument's series is named instrument:channel,
        // while cryo has one series under its own name.
        for (const char *series : {"cryo", "gauge:pressure", "compressor:state", "compressor:return_pressure"})
            QVERIFY2(waitUntil([&] { return storedReadings(dir.filePath("store.db"), series) >= 2; }),
                     qPrintable(QStringLiteral("%1\n%2").arg(series, monitor.log())));
    }

    // stop returns the full log; the "monitor stopped" line shows that shutdown ran to its end
    // rather than the process dying.
    void cleanupTestCase()
    {
        const QString log = monitor.stop();
        QVERIFY2(log.contains(QStringLiteral("monitor stopped")), qPrintable(log));
    }

    // Each channel's reading on its own topic in its unit, and a sensor for
    // Home Assistant with the class of its unit; the VKRHX350 as ever.
    void publishedWithDiscovery()
    {
        // With -v, mosquitto_sub prints each message as its topic followed by its payload, so a
        // wanted entry can match a topic together with the start of its JSON.
        QProcess subscriber;
        subscriber.start(QStringLiteral("mosquitto_sub"), {"-h", "127.0.0.1", "-p", QString::number(broker->port()),
                                                           "-v", "-t", "frostgauge/#", "-t", "homeassistant/#"});
        QString heard;
        const QStringList wanted{"frostgauge/cryo/temperature {\"time\"",
                                 "frostgauge/gauge:pressure/value {\"time\"",
                                 "frostgauge/compressor:state/value {\"time\"",
                                 "\"unit\":\"bar\"",
                                 "\"state\":\"ON\"",
                                 "\"device_class\":\"pressure\"",
                                 "\"unit_of_measurement\":\"mbar\""};
        // waitUntil polls the lambda until it is true or the limit passes. Each poll appends the
        // new output to heard, so matches from separate messages add up.
        const bool all = waitUntil([&] {
            heard += QString::fromUtf8(subscriber.readAllStandardOutput());
            return std::all_of(wanted.cbegin(), wanted.cend(),
                               [&](const QString &text) { return heard.contains(text); });
        });
        // The subscriber is stopped before the check, because a failing QVERIFY2 returns at once.
        // Only the last 3000 characters are shown.
        stopProcess(subscriber);
        QVERIFY2(all, qPrintable(heard.right(3000)));
        // A vacuum keeps its digits: not 0.000.
        QVERIFY2(
            QRegularExpression(QStringLiteral("gauge:pressure/value \\{[^}]*\"value\":1\\.\\d+e-06,\"unit\":\"mbar\""))
                .match(heard)
                .hasMatch(),
            qPrintable(heard.right(3000)));
    }

    void metricsInBaseUnits()
    {
        // Fetched once; every check below reads the same snapshot.
        const QByteArray metrics = fetch(base + QStringLiteral("/metrics"));
        QVERIFY2(
            QRegularExpression(QStringLiteral("\nfrostgauge_temperature_kelvin\\{instrument=\"cryo\"\\} [0-9.]+\n"))
                .match(QString::fromUtf8(metrics))
                .hasMatch(),
            metrics.constData());
        // 1.2e-6 mbar are 1.2e-4 Pa; 16.2 bar 1.62e6 Pa.
        const QRegularExpressionMatch vacuum =
            QRegularExpression(
                QStringLiteral("\nfrostgauge_pressure_pascals\\{instrument=\"gauge\",channel=\"pressure\"\\} (\\S+)\n"))
                .match(QString::fromUtf8(metrics));
        // The value is compared as a number, because its text form is not pinned.
        QVERIFY2(vacuum.hasMatch(), metrics.constData());
        // 1.2e-4 Pa is bracketed by about a factor of 2.4 below and 2.5 above.
        QVERIFY(vacuum.captured(1).toDouble() > 0.5e-4 && vacuum.captured(1).toDouble() < 3e-4);
        // A state is exposed as one series per word: 1 for the current word and 0 for the others.
        QVERIFY(metrics.contains("\nfrostgauge_state{instrument=\"compressor\",channel=\"state\",state=\"ON\"} 1\n"));
        QVERIFY(metrics.contains("\nfrostgauge_state{instrument=\"compressor\",channel=\"state\",state=\"OFF\"} 0\n"));
        // No leading newline here, so only the end of the metric line is pinned. It is active
        // because about 1.2e-6 mbar exceeds the threshold of 1e-7.
        QVERIFY(metrics.contains("frostgauge_alarm_active{alarm=\"vacuum\",instrument=\"gauge:pressure\"} 1\n"));
        // The monitor's own checks above run even where promtool is absent.
        if (QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty())
            QSKIP("promtool (package prometheus) is not installed");
        QProcess promtool;
        // promtool reads the exposition from standard input. closeWriteChannel ends that input,
        // and without it promtool would wait until the limit.
        promtool.start(QStringLiteral("promtool"), {"check", "metrics"});
        promtool.write(metrics);
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(limitMs()));
        // On failure, promtool's complaints from both output streams are shown.
        QVERIFY2(promtool.exitCode() == 0,
                 (promtool.readAllStandardOutput() + promtool.readAllStandardError()).constData());
    }

    // A facility archive on the same broker keeps every channel under the
    // lab's name, a pressure's values whole, and tells their units.
    void archivedByTheFacility()
    {
        // A second monitor with its own client_id and database reads lab1's topics under the
        // frostgauge prefix from the shared broker.
        MonitorRun archive;
        QVERIFY(archive.start(
            writeTestFile(dir, "archive.conf",
                          QStringLiteral("[store]\npath=%1\n[mqtt]\nhost=127.0.0.1\nport=%2\nclient_id=archive\n"
                                         "[source/lab1]\nclient_id=lab1\ntopic_prefix=frostgauge\n")
                              .arg(dir.filePath("archive.db"))
                              .arg(broker->port())
                              .toUtf8())));
        // The archive stores each series under the source's section name, lab1, then a slash.
        for (const char *series : {"lab1/cryo", "lab1/gauge:pressure", "lab1/compressor:state"})
            QVERIFY2(waitUntil([&] { return storedReadings(dir.filePath("archive.db"), series) >= 2; }),
                     qPrintable(QStringLiteral("%1\n%2").arg(series, archive.log())));
        // The archive is stopped before its database is opened for reading.
        archive.stop();
        HistoryStore store;
        QVERIFY(store.openForReading(dir.filePath("archive.db")));
        QCOMPARE(store.unitOf(QStringLiteral("lab1/gauge:pressure")), QStringLiteral("mbar"));
        QCOMPARE(store.unitOf(QStringLiteral("lab1/cryo")), QStringLiteral("K"));
        // The callback overwrites pressure on each call, so the last reading delivered is kept.
        // Its kelvin field holds the stored value, here in mbar, as the range below requires.
        double pressure = 0;
        QVERIFY(store.readings(QStringLiteral("lab1/gauge:pressure"), 0, std::numeric_limits<qint64>::max(),
                               [&](const StoredReading &reading) { pressure = reading.kelvin; }));
        // 0.5e-6 to 3e-6 brackets about 1.2e-6 in mbar: the archive keeps the published value
        // unconverted.
        QVERIFY2(pressure > 0.5e-6 && pressure < 3e-6, qPrintable(QString::number(pressure)));
    }

    // The dashboard's tiles: each channel in its unit, a state as its word.
    void dashboardInChromium()
    {
        if (!HeadlessBrowser::available())
            QSKIP("chromium is not installed");
        HeadlessBrowser browser;
        // The browser's profile lives in the temporary directory, so it goes away with the test.
        QVERIFY(browser.start(dir.filePath("chromium")));
        QVERIFY(browser.open(base + "/"));
        // Each tile gives "heading=value text", and tiles are joined with '|' in page order.
        const auto tiles = [&] {
            return browser
                .evaluate(QStringLiteral("[...document.querySelectorAll('.tile')].map(t => t.querySelector('h2')"
                                         ".textContent + '=' + t.querySelector('.kelvin').textContent).join('|')"))
                .toString();
        };
        QString seen;
        // Anchored on both ends, so the tiles' order and count are pinned too: cryo with three
        // decimals, the vacuum as 1.xxxe-6, and a return pressure from 10 to 19.99… bar.
        const QRegularExpression wanted(
            QStringLiteral("^cryo=\\d+\\.\\d{3} K\\|gauge:pressure=1\\.\\d{3}e-6 mbar\\|"
                           "compressor:state=ON\\|compressor:return_pressure=1\\d\\.\\d+ bar$"));
        // seen is assigned on every poll, so a failure prints the last tiles read.
        QVERIFY2(waitUntil([&] { return wanted.match(seen = tiles()).hasMatch(); }), qPrintable(seen));
        browser.keepScreenshot("screenshot-dashboard-channels.png");
        // A channel's page: its unit on the axis.
        QVERIFY(browser.open(base + "/instrument/gauge%3Apressure"));
        // waitFor evaluates the expression in the page until it holds; lastSeen gives the last
        // result on failure.
        QVERIFY2(browser.waitFor("chart.getOption('ylabel') === 'mbar'"), qPrintable(browser.lastSeen()));
        browser.keepScreenshot("screenshot-instrument-pressure.png");
    }
};

FROSTGAUGE_TEST_MAIN(LineMonitorTest)
#include "test-line-monitor.moc"
