// frostgauge-monitor publishing to a real mosquitto: every reading with
// consecutive seq, nothing lost across a broker outage, the Last Will, a wrong
// password, TLS with a CA made here.

#include "history/history-store.h"
#include "support/monitor-run.h"
#include "support/mqtt-broker.h"
#include "support/simulator-process.h"
#include "support/test-certificates.h"
#include "support/test-files.h"
#include "support/test-main.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

// Runs the monitor as its own process against a mosquitto broker and the instrument simulator, and
// checks what a subscriber receives against what the history store holds. init gives each test a
// fresh temporary directory with a simulator on a tty inside it, and cleanup removes both. config
// writes monitor.conf, which points the store, the MQTT connection and the instrument at that
// directory. seqs pulls the seq of each temperature message out of the subscriber's lines. The
// tests compare those seqs with stored(), the count of cryo readings in the store, to show that no
// reading was skipped or reused.
class MqttTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<SimulatorProcess> sim;

    QString path(const QString &name) const { return dir->filePath(name); }

    QString config(int port, const QByteArray &mqttExtra = QByteArray())
    {
        // mqttExtra goes straight after the client_id line, so it must end with a newline of its
        // own, as every caller's does; the [instrument/cryo] section follows it.
        return writeTestFile(*dir, "monitor.conf",
                             "[store]\npath=" + QFile::encodeName(path("store.db"))
                                 + "\n"
                                   "[mqtt]\nhost=127.0.0.1\nport="
                                 + QByteArray::number(port) + "\nclient_id=lab1\n" + mqttExtra
                                 + "[instrument/cryo]\nport=" + QFile::encodeName(path("tty")) + "\n");
    }

    qint64 stored() { return storedReadings(path("store.db"), "cryo"); }

    // The seq of every temperature message, in arrival order.
    static QList<qint64> seqs(const QStringList &lines)
    {
        QList<qint64> result;
        for (const QString &line : lines) {
            // "frostgauge/cryo/temperature " is 28 characters long, so mid(28) leaves only the
            // JSON payload; a payload with no seq yields 0.
            if (line.startsWith("frostgauge/cryo/temperature "))
                result << QJsonDocument::fromJson(line.mid(28).toUtf8()).object().value("seq").toVariant().toLongLong();
        }
        return result;
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        // A period of 100 gives ten readings a second, so the waits below for tens of readings
        // take seconds.
        const QString state = writeTestFile(*dir, "state.json", "{\"rs232:period\": 100}");
        sim = std::make_unique<SimulatorProcess>(QStringList{"--link", path("tty"), "--state", state});
        QVERIFY(sim->started());
    }

    void cleanup()
    {
        // The simulator is dropped before the directory that holds its tty and state file.
        sim.reset();
        dir.reset();
    }

    void readingsStatesAndTheLastWill()
    {
        MqttBroker broker(dir->path());
        MqttSubscriber subscriber(broker.port());
        MonitorRun monitor;
        QVERIFY(monitor.start(config(broker.port())));
        // SIGKILL lets the monitor send nothing on its way out, so the offline status that follows
        // can only be the Last Will, which the broker publishes for it.
        QTRY_VERIFY_WITH_TIMEOUT(seqs(subscriber.lines()).size() >= 20, limitMs());
        ::kill(pid_t(monitor.process.processId()), SIGKILL);
        QVERIFY(monitor.process.waitForFinished(limitMs()));
        QTRY_VERIFY_WITH_TIMEOUT(subscriber.lines().contains("frostgauge/monitor/lab1/status offline"), limitMs());

        const QStringList lines = subscriber.lines();
        // The subscriber was running before the monitor started, so the monitor's first messages
        // must be among its lines.
        QVERIFY(lines.contains("frostgauge/monitor/lab1/status online"));
        QVERIFY(lines.contains("frostgauge/cryo/status online"));
        QVERIFY(lines.contains(
            "frostgauge/cryo/info {\"model\":\"VKRHX350\",\"serial_number\":\"SIM0001\",\"version\":\"1.5.2\"}"));
        const QList<qint64> received = seqs(lines);
        QVERIFY(received.size() >= 20);
        // Seqs start at 1 in a fresh store and arrive one after another, so the third temperature
        // message received must carry seq 3.
        for (int i = 0; i < received.size(); ++i)
            QCOMPARE(received.at(i), qint64(i + 1));
        const QJsonObject first =
            QJsonDocument::fromJson(lines.filter("frostgauge/cryo/temperature ").first().mid(28).toUtf8()).object();
        // The simulator starts at room temperature, so the first reading is well above 250 K.
        QVERIFY(first.value("time").toString().endsWith('Z'));
        QVERIFY(first.value("kelvin").toDouble() > 250);
    }

    void nothingLostAcrossABrokerOutage()
    {
        auto broker = std::make_unique<MqttBroker>(dir->path());
        const int port = broker->port();
        MqttSubscriber subscriber(port);
        MonitorRun monitor;
        QVERIFY(monitor.start(config(port)));
        QTRY_VERIFY_WITH_TIMEOUT(seqs(subscriber.lines()).size() >= 10, limitMs());
        // The broker goes away while the monitor keeps storing, and the monitor's log must report
        // the loss for this port.
        broker->stop();
        QVERIFY(monitor.waitForLog("mqtt: connection to 127.0.0.1:" + QString::number(port) + " lost"));
        // A second of readings the broker never saw live; the retries grow meanwhile.
        const qint64 atLoss = stored();
        // Ten more stored readings, about a second at ten a second; the subscriber can only get
        // these later, from the store.
        QTRY_VERIFY_WITH_TIMEOUT(stored() >= atLoss + 10, limitMs());
        // The broker restarts on the same port, which the monitor's config still names.
        QVERIFY(broker->start());
        // The monitor tries again at growing intervals, at most 10 s apart.
        QVERIFY(monitor.waitForLog("mqtt: connected", 2));
        // Live again: readings newer than the backlog arrive.
        const qint64 atReturn = stored();
        // A seq three past the count stored at reconnection belongs to a reading taken after the
        // broker came back.
        QTRY_VERIFY_WITH_TIMEOUT(seqs(subscriber.lines()).contains(atReturn + 3), limitMs());
        const QString log = monitor.stop();
        QVERIFY2(!log.startsWith("exit") && !log.startsWith("did not"), qPrintable(log));
        const qint64 stored = this->stored();
        QVERIFY(stored >= atLoss + 10);

        // Every seq at least once, without a gap (repeats may be dropped by seq).
        QTRY_VERIFY2_WITH_TIMEOUT(
            seqs(subscriber.lines()).contains(stored),
            qPrintable(QStringLiteral("stored %1, received %2 up to %3\n%4")
                           .arg(stored)
                           .arg(seqs(subscriber.lines()).size())
                           .arg(seqs(subscriber.lines()).isEmpty() ? 0 : seqs(subscriber.lines()).last())
                           .arg(log)),
            limitMs());
        // Once sorted and made unique, the received seqs must be exactly 1 to stored. With stored
        // at 57, that means 57 distinct seqs from 1 to 57, which leaves no room for a gap.
        QList<qint64> received = seqs(subscriber.lines());
        std::sort(received.begin(), received.end());
        received.erase(std::unique(received.begin(), received.end()), received.end());
        QCOMPARE(received.size(), int(stored));
        QCOMPARE(received.first(), qint64(1));
        QCOMPARE(received.last(), stored);
    }

    // Two runs share one store and one broker. The first run stops while the broker is down,
    // leaving at least 15 readings unpublished.
    void restartedMonitorResumesAfterTheAcknowledgedSeq()
    {
        auto broker = std::make_unique<MqttBroker>(dir->path());
        const int port = broker->port();
        MqttSubscriber subscriber(port);
        const QString configPath = config(port);
        qint64 firstRun = 0;
        {
            MonitorRun monitor;
            QVERIFY(monitor.start(configPath));
            QTRY_VERIFY_WITH_TIMEOUT(seqs(subscriber.lines()).size() >= 10, limitMs());
            broker->stop();
            // Readings of this run that never reached the broker.
            const qint64 atStop = stored();
            QTRY_VERIFY_WITH_TIMEOUT(stored() >= atStop + 15, limitMs());
            QVERIFY(!monitor.stop().startsWith("exit"));
            // The last seq the first run stored, taken before the second run starts.
            firstRun = stored();
        }
        QVERIFY(broker->start());
        MonitorRun monitor;
        QVERIFY(monitor.start(configPath));
        // The backlog, then live readings of the second run.
        QTRY_VERIFY_WITH_TIMEOUT(seqs(subscriber.lines()).contains(firstRun + 5), limitMs());
        QVERIFY(!monitor.stop().startsWith("exit"));
        const qint64 stored = this->stored();
        // Waiting for the last stored seq gives every backlog and live message time to arrive.
        QTRY_VERIFY_WITH_TIMEOUT(seqs(subscriber.lines()).contains(stored), limitMs());
        QList<qint64> received = seqs(subscriber.lines());
        std::sort(received.begin(), received.end());
        received.erase(std::unique(received.begin(), received.end()), received.end());
        // With repeats removed, equal counts and a last seq equal to stored mean the second run's
        // seqs carried on from the first run's, neither restarting at 1 nor skipping.
        QCOMPARE(received.size(), int(stored));
        // The second run went on counting where the first stopped.
        QCOMPARE(received.last(), stored);
    }

    // A monitor killed again and again: no seq goes out with two different
    // readings, and every reading published is in the store afterwards.
    void killedMonitorNeverReusesASeq()
    {
        MqttBroker broker(dir->path());
        MqttSubscriber subscriber(broker.port());
        const QString configPath = config(broker.port());
        // Six monitors, each killed with SIGKILL after 3, 4 or 5 new temperature messages (3 +
        // round % 3), so the kills fall at different points in publishing.
        for (int round = 0; round < 6; ++round) {
            MonitorRun monitor;
            QVERIFY(monitor.start(configPath));
            const int before = seqs(subscriber.lines()).size();
            QTRY_VERIFY_WITH_TIMEOUT(seqs(subscriber.lines()).size() >= before + 3 + round % 3, limitMs());
            ::kill(pid_t(monitor.process.processId()), SIGKILL);
            QVERIFY(monitor.process.waitForFinished(limitMs()));
        }
        // A seq may arrive more than once, but only with exactly the same payload.
        QHash<qint64, QString> published; // seq -> its payload
        for (const QString &line : subscriber.lines()) {
            if (!line.startsWith("frostgauge/cryo/temperature "))
                continue;
            const QString payload = line.mid(28);
            const qint64 seq = QJsonDocument::fromJson(payload.toUtf8()).object().value("seq").toVariant().toLongLong();
            QVERIFY2(
                !published.contains(seq) || published.value(seq) == payload,
                qPrintable(
                    QStringLiteral("seq %1 went out as %2 and as %3").arg(seq).arg(published.value(seq), payload)));
            published.insert(seq, payload);
        }
        HistoryStore store;
        QVERIFY(store.openForReading(path("store.db")));
        // One store through every restart: its identity in every payload.
        const QString id = store.meta("store id");
        // The store id must be 16 characters long, and it goes into every expected payload below.
        QCOMPARE(id.size(), 16);
        QHash<qint64, QString> stored;
        store.readings("cryo", 0, std::numeric_limits<qint64>::max(), [&](const StoredReading &reading) {
            // Builds each stored reading's payload in the exact text form the published ones are
            // compared against, with kelvin to three decimals: 4.2 K becomes "kelvin":4.200. Any
            // difference in field order or number format fails the comparison.
            stored.insert(reading.seq, QStringLiteral("{\"time\":\"%1\",\"kelvin\":%2,\"seq\":%3,\"store\":\"%4\"}")
                                           .arg(isoTime(reading.timeMs))
                                           .arg(reading.kelvin, 0, 'f', 3)
                                           .arg(reading.seq)
                                           .arg(id));
        });
        // Only published seqs are checked, so readings stored but not yet published before a kill
        // are allowed.
        for (auto it = published.cbegin(); it != published.cend(); ++it)
            QVERIFY2(stored.value(it.key()) == it.value(), qPrintable("published, not stored: " + it.value()));
    }

    void wrongPasswordIsRefusedAndLoggingGoesOn()
    {
        const QString passwords = path("passwords");
        QProcess tool;
        // -c creates the password file and -b takes the password from the command line, which
        // gives one user, lab, with the right password.
        tool.start("mosquitto_passwd", {"-b", "-c", passwords, "lab", "right-secret"});
        QVERIFY(tool.waitForFinished(limitMs()));
        QCOMPARE(tool.exitCode(), 0);
        // The extra broker settings forbid anonymous clients, so only lab with the right password
        // can connect.
        MqttBroker broker(dir->path(), "allow_anonymous false\npassword_file " + QFile::encodeName(passwords) + "\n");
        // The monitor reads its password from this file, which holds the wrong one.
        const QString secret = writeTestFile(*dir, "secret", "wrong-secret\n");
        MonitorRun monitor;
        QVERIFY(
            monitor.start(config(broker.port(), "username=lab\npassword_file=" + QFile::encodeName(secret) + "\n")));
        QVERIFY(monitor.waitForLog("refused the connection"));
        // Long enough for the next attempts (0.5 s, then 1 s later).
        QTRY_VERIFY_WITH_TIMEOUT(stored() >= 15, limitMs());
        const QString log = monitor.stop();
        QVERIFY2(log.contains("refused the connection: Connection Refused: not authorised"), qPrintable(log));
        // Said once, not at every attempt; and the password is in no log line.
        QCOMPARE(log.count("refused the connection"), 1);
        QVERIFY(!log.contains("wrong-secret"));
        // Readings kept being stored throughout the refusals.
        QVERIFY(stored() >= 15);
    }

    void readingsOverTls()
    {
        // A CA and a server certificate for 127.0.0.1, made here.
        const QString d = dir->path();
        QString why;
        // why receives the reason if the certificates cannot be made.
        QVERIFY2(makeTestCertificates(d, &why), qPrintable(why));
        MqttBroker broker(d, "cafile " + QFile::encodeName(d) + "/ca.crt\ncertfile " + QFile::encodeName(d)
                                 + "/server.crt\nkeyfile " + QFile::encodeName(d) + "/server.key\n");
        // The subscriber needs the same CA to connect over TLS.
        MqttSubscriber subscriber(broker.port(), {"--cafile", d + "/ca.crt"});
        MonitorRun monitor;
        // The CA file is the only TLS setting the monitor is given.
        QVERIFY(monitor.start(config(broker.port(), "ca_file=" + QFile::encodeName(d) + "/ca.crt\n")));
        QTRY_VERIFY_WITH_TIMEOUT(seqs(subscriber.lines()).size() >= 10, limitMs());
        QVERIFY(!monitor.stop().startsWith("exit"));
        // A stop that goes right also ends with the monitor's status offline.
        QTRY_VERIFY_WITH_TIMEOUT(subscriber.lines().contains("frostgauge/monitor/lab1/status offline"), limitMs());
    }
};

FROSTGAUGE_TEST_MAIN(MqttTest)
#include "test-mqtt.moc"
