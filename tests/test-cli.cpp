// frostgauge-cli against the simulator (and a bare pty where nothing may arrive).

#include "device/device-serial.h"
#include "device/sensor-curve.h"
#include "support/cli-run.h"
#include "support/pty-peer.h"
#include "support/simulator-process.h"
#include "support/test-files.h"
#include "support/test-main.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include <sys/stat.h>

// Each test runs the command-line tool as a child process, against a simulator or a bare pty peer,
// and checks its exit code, its output and, where it matters, the bytes that reached the port. In
// these tests exit code 2 marks input refused before any work and 1 marks a failure while talking
// to the instrument.
class CliTest : public QObject
{
    Q_OBJECT

private:
    // One temporary directory for the whole test object, so files written by one test function or
    // data row stay for the next. This is why later tests remove or reuse names such as
    // "stall-flash.bin" and "cli-fifo".
    QTemporaryDir dir;

    using Run = CliRun;

    // Runs the tool through runCli and returns its exit code and both streams. The extra-port list
    // is put in FROSTGAUGE_EXTRA_PORTS only when it is non-empty, so the default argument leaves
    // that variable out of the child's environment.
    static Run cli(const QStringList &args, const QByteArray &extraPorts = QByteArray())
    {
        QMap<QString, QString> environment;
        if (!extraPorts.isEmpty())
            environment.insert(QStringLiteral("FROSTGAUGE_EXTRA_PORTS"), QString::fromLocal8Bit(extraPorts));
        return runCli(args, environment);
    }

    // Writes data under name in the temporary directory through writeTestFile; callers pass the
    // returned string to the tool as the file's path.
    QString writeFile(const QString &name, const QByteArray &data) { return writeTestFile(dir, name, data); }

private slots:
    // The tool's port list must end with the extra ports, in the order given, after whatever it
    // finds itself. Neither path needs to exist for it to be listed.
    void portsIncludeExtraPorts()
    {
        // The colon splits the variable's value into two entries, "/dev/pts/9991" and
        // "/tmp/vkr-bridge".
        const Run run = cli({"ports"}, "/dev/pts/9991:/tmp/vkr-bridge");
        QCOMPARE(run.code, 0);
        QVERIFY(run.out.endsWith("/dev/pts/9991\n/tmp/vkr-bridge\n"));
    }

    // identify prints fixed "key: value" lines; the serial-number line echoes the simulator's
    // --serial option, "CLI-7".
    void identify()
    {
        SimulatorProcess sim({"--serial", "CLI-7", "--revision", "2"});
        const Run run = cli({"identify", sim.path()});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out, QStringLiteral("manufacturer: NORDA\nmodel: VKRHX350\nserial number: CLI-7\n"
                                         "version: 1.5.2\n"
                                         "compatibility identifier: 21de3ef209bf4a7883a09eb750df2e57\n"));
    }

    // With no keys, get prints every setting in one fixed order. With keys and --json it gives
    // exactly those keys, each value as a string, and an unknown key is refused with code 2.
    void getInTheWindowsOrder()
    {
        SimulatorProcess sim;
        Run run = cli({"get", sim.path()});
        QCOMPARE(run.code, 0);
        // These are the simulator's settings when it starts without a state file; reals print with
        // three decimals.
        QCOMPARE(run.out, QStringLiteral("cal = dt-670\nrs232:period = 0\nrs485:period = 0\n"
                                         "relay1:default = 0\nrelay1:temp = 77.000\nrelay1:hyst = 2.000\n"
                                         "relay2:default = 0\nrelay2:temp = 150.000\nrelay2:hyst = 5.000\n"
                                         "display:period = 500\n"));
        // The JSON object's order is not checked; the size check of 2 makes sure no unrequested
        // key was added.
        run = cli({"get", sim.path(), "relay2:temp", "cal", "--json"});
        QCOMPARE(run.code, 0);
        const QJsonObject json = QJsonDocument::fromJson(run.out.toUtf8()).object();
        QCOMPARE(json.value("relay2:temp").toString(), QStringLiteral("150.000"));
        QCOMPARE(json.value("cal").toString(), QStringLiteral("dt-670"));
        QCOMPARE(json.size(), 2);
        QCOMPARE(cli({"get", sim.path(), "relay9:temp"}).code, 2);
    }

    // Settings written with --save must survive a restart of the simulator on the same state file.
    void setReadsBackAndSaves()
    {
        const QString state = dir.filePath("cli-state.json");
        {
            // Scoped so this simulator is destroyed before the restarted one below opens the same
            // state file.
            SimulatorProcess sim({"--state", state});
            const Run run = cli({"set", sim.path(), "relay1:temp=4.2", "cal=user", "rs232:period=250",
                                 "display:period=700", "relay2:default=1", "--save"});
            QCOMPARE(run.code, 0);
            // set prints the values it reads back in get's format, so "relay1:temp=4.2" comes back
            // as "4.200".
            QVERIFY2(run.out.contains("relay1:temp = 4.200\n") && run.out.contains("cal = user\n"),
                     qPrintable(run.out));
        }
        // A fresh simulator on the same state file; the three values must match what was set, with
        // relay1:temp at three decimals.
        SimulatorProcess restarted({"--state", state});
        const Run run = cli({"get", restarted.path(), "relay1:temp", "rs232:period", "display:period"});
        QCOMPARE(run.out, QStringLiteral("relay1:temp = 4.200\nrs232:period = 250\ndisplay:period = 700\n"));
    }

    // Each row gives one assignment the tool must refuse and a fragment of the message it must
    // give.
    void outOfRangeSendsNothing_data()
    {
        // clang-format off
        QTest::addColumn<QString>("assignment");
        QTest::addColumn<QString>("message");
        // 5000 is above the 1000 K limit named in the message.
        QTest::newRow("set-point") << "relay1:temp=5000" << "outside 0.1 to 1000 K";
        // 0 is below the 0.1 K lower limit, so a hysteresis of zero is refused.
        QTest::newRow("hysteresis") << "relay2:hyst=0" << "outside 0.1 to 1000 K";
        // 50 ms is below the 100 ms lower bound of the serial period.
        QTest::newRow("period") << "rs485:period=50" << "within 100 to 1000 ms";
        // 20000 ms is above the 10000 ms display limit.
        QTest::newRow("display") << "display:period=20000" << "outside 100 to 10000 ms";
        QTest::newRow("state") << "relay1:default=2" << "not 0 (off) or 1 (on)";
        QTest::newRow("sensor") << "cal=nitrogen" << "not one of vkr";
        QTest::newRow("unknown key") << "relay3:temp=4" << "known key";
        // clang-format on
    }

    // The valid "relay1:temp=10" comes before the bad assignment, so passing needs every
    // assignment checked before anything is written. A refusal only after sending the first would
    // leave bytes on the peer and fail the drain check.
    void outOfRangeSendsNothing()
    {
        QFETCH(QString, assignment);
        QFETCH(QString, message);
        // A bare pty instead of a simulator, so every byte the tool writes can be seen and nothing
        // answers it.
        PtyPeer peer;
        const Run run = cli({"set", peer.path(), "relay1:temp=10", assignment});
        QCOMPARE(run.code, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QCOMPARE(peer.drain(50), QByteArray());
    }

    // Three commands that each talk to the instrument; upgrade's placeholder image name is
    // replaced with a real file in the test body.
    void foreignInstrumentIsRefused_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("identify") << QStringList{"identify"};
        QTest::newRow("set") << QStringList{"set", "relay1:temp=10"};
        // "image.crp" is only a placeholder here; the test puts a written file's path in its
        // place.
        QTest::newRow("upgrade") << QStringList{"upgrade", "image.crp", "--yes"};
        // clang-format on
    }

    // The peer answers the identification as a different instrument. Each command must stop with
    // code 1, name the identity it got and send nothing more to the port.
    void foreignInstrumentIsRefused()
    {
        QFETCH(QStringList, arguments);
        PtyPeer peer;
        // A real 200-byte file stands in for the image, because badNumbersAndFiles shows the file
        // is checked before the port is opened. A missing file would fail too early to test the
        // identity check.
        if (arguments.first() == "upgrade")
            arguments[1] = writeFile("image.crp", QByteArray(200, 'i'));
        // The port goes right after the command name, e.g. {"set", port, "relay1:temp=10"}.
        arguments.insert(1, peer.path());
        QProcess process;
        process.start(QStringLiteral(FROSTGAUGE_CLI_EXECUTABLE), arguments + QStringList{"--timeout", "2"});
        // The tool's first eight bytes must be exactly this opening sequence ending in the
        // lowercase identification query.
        QCOMPARE(peer.waitForBytes(8), QByteArray("\x03\n*idn?\n"));
        peer.take();
        // An identification line from another maker, followed by a compatibility line with a
        // different identifier.
        peer.write("ACME,TM-9,42,2.0\n*COMPAT = 3cc3a93f426145ff95bf653df2686cb0\n");
        QVERIFY(process.waitForFinished(limitMs()));
        // Code 1, not 2: the refusal comes from the instrument's answer, not from the arguments.
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains("not a VKRHX350 (ACME,TM-9,42,2.0 answered)"), qPrintable(err));
        // Nothing but the identification went to it.
        QCOMPARE(peer.drain(50), QByteArray());
    }

    // Two monitor runs append to one CSV file. The first prints four readings on standard output;
    // the second adds two rows, and the header must appear only once.
    void monitorWritesCsv()
    {
        SimulatorProcess sim;
        const QString csv = dir.filePath("log.csv");
        // --enable-output 100 turns the instrument's periodic output on
        // (monitorAcrossARestartOnTheSamePort shows it sends ":rs232:period 100"). Without it the
        // default simulator's period of 0 gives no readings.
        Run run = cli({"monitor", sim.path(), "--count", "4", "--enable-output", "100", "--csv", csv});
        QCOMPARE(run.code, 0);
        // Each printed line has an ISO time with milliseconds and an optional non-space suffix,
        // then a space, a value with three decimals and " K".
        QCOMPARE(
            run.out.count(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\S* \\d+\\.\\d{3} K$",
                                             QRegularExpression::MultilineOption)),
            4);
        // A second run into the same file, to check that it appends rather than starting over.
        run = cli({"monitor", sim.path(), "--count", "2", "--csv", csv});
        QCOMPARE(run.code, 0);
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        // 7 = one header + 4 rows from the first run + 2 rows from the second.
        QCOMPARE(lines.size(), 7);
        QCOMPARE(lines.first(), QStringLiteral("time,elapsed_s,temperature_K"));
        QCOMPARE(lines.filter("time,").size(), 1);
        // Rows are time, elapsed seconds and kelvin, both numbers with three decimals.
        QVERIFY(QRegularExpression("^\\S+,\\d+\\.\\d{3},\\d+\\.\\d{3}$").match(lines.last()).hasMatch());
    }

    // The default simulator sends no readings, so a one-second timeout must end the run with code
    // 1 and say so.
    void monitorWithoutOutputTimesOut()
    {
        SimulatorProcess sim;
        const Run run = cli({"monitor", sim.path(), "--timeout", "1", "--count", "3"});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains("no temperature reading within 1 s"), qPrintable(run.err));
    }

    // The monitor has no --count and runs until the simulator is killed. Every reading printed
    // before the drop must also be in the CSV.
    void monitorKeepsRowsWhenTheLineDrops()
    {
        SimulatorProcess sim;
        const QString csv = dir.filePath("dropped.csv");
        QProcess monitor;
        monitor.start(QStringLiteral(FROSTGAUGE_CLI_EXECUTABLE),
                      {"monitor", sim.path(), "--enable-output", "100", "--csv", csv});
        QVERIFY(monitor.waitForStarted(limitMs()));
        QFile file(csv);
        // Polls until the file holds a header and at least three rows; the lambda reopens the file
        // on each try to see its current content.
        QTRY_VERIFY_WITH_TIMEOUT(
            file.exists() && file.size() > 0 && QFile(csv).open(QIODevice::ReadOnly) &&
                [&] {
                    QFile f(csv);
                    f.open(QIODevice::ReadOnly);
                    return f.readAll().count('\n') >= 4;
                }(),
            limitMs());
        // Killing the simulator drops the line under the running monitor, which must exit with
        // code 1 and "connection lost".
        sim.process().kill();
        QVERIFY(monitor.waitForFinished(limitMs()));
        QCOMPARE(monitor.exitCode(), 1);
        QVERIFY(monitor.readAllStandardError().contains("connection lost"));
        const QByteArray printed = monitor.readAllStandardOutput();
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Splitting on '\n' gives the header plus one element per row plus an empty one after the
        // final newline.
        const QList<QByteArray> rows = file.readAll().split('\n');
        // Every reading printed is also in the file.
        QCOMPARE(rows.size() - 2, printed.count('\n'));
    }

    void measure()
    {
        // The printed voltage is the exact six-decimal text expected for this simulator option,
        // not the option's value itself.
        SimulatorProcess sim({"--adc-input", "0.6"});
        Run run = cli({"measure", sim.path()});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out, QStringLiteral("0.490000 V\n"));
        // With --calibrated the same reading is printed and marked "(uncalibrated)".
        run = cli({"measure", sim.path(), "--calibrated"});
        QCOMPARE(run.out, QStringLiteral("0.490000 V (uncalibrated)\n"));
        // A simulator reporting an older firmware version; measure must refuse it with code 1 and
        // name the required version.
        SimulatorProcess old({"--version", "1.4.2"});
        run = cli({"measure", old.path()});
        QCOMPARE(run.code, 1);
        QVERIFY(run.err.contains("needs 1.5.0.0"));
    }

    // Uploads a three-point curve under a name, saves it with cal=user --save, then compares the
    // state file's "curve" field with the record built from the same text. A file with no points
    // is refused with code 2.
    void uploadCurve()
    {
        const QString state = dir.filePath("curve-state.json");
        SimulatorProcess sim({"--state", state});
        const QByteArray file("4.2 1.6259\n10 1.4207\n77 1.0253\n");
        const QString path = writeFile("curve.txt", file);
        Run run = cli({"upload-curve", sim.path(), path, "--name", "Probe7"});
        QCOMPARE(run.code, 0);
        QVERIFY(run.out.contains("uploaded 3 points"));
        QCOMPARE(cli({"set", sim.path(), "cal=user", "--save"}).code, 0);
        QFile saved(state);
        // Polled rather than checked once, waiting within limitMs() for the simulator's state file
        // to appear.
        QTRY_VERIFY_WITH_TIMEOUT(saved.exists(), limitMs());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The expected record comes from parsing the same bytes the tool read, so both go through
        // parseSensorCurve.
        const SensorCurve curve = parseSensorCurve(file);
        QCOMPARE(
            QByteArray::fromHex(QJsonDocument::fromJson(saved.readAll()).object().value("curve").toString().toLatin1()),
            sensorCurveRecord("Probe7", curve.temperatures, curve.voltages));

        // A file whose only line holds no numbers gives no points and is refused before upload.
        run = cli({"upload-curve", sim.path(), writeFile("empty.txt", "no points\n")});
        QCOMPARE(run.code, 2);
        QVERIFY(run.err.contains("no calibration points"));
    }

    void droppedAcknowledgementTimesOut()
    {
        // The simulator leaves one acknowledgement unanswered, so the upload must stop with code 1
        // once the one-second timeout passes.
        SimulatorProcess sim({"--drop-ack", "2"});
        QByteArray file;
        // Twenty lines, from "4 1.6" up to temperature 23, each voltage 0.01 lower than the one
        // before.
        for (int i = 0; i < 20; ++i)
            file += QByteArray::number(4 + i) + " " + QByteArray::number(1.6 - i * 0.01) + "\n";
        const Run run = cli({"upload-curve", sim.path(), writeFile("long.txt", file), "--timeout", "1"});
        QCOMPARE(run.code, 1);
        QVERIFY2(
            run.err.contains("Calibration upload stopped: no acknowledgement of the write at offset 48 within 1 s"),
            qPrintable(run.err));
    }

    // Builds a firmware image with the separate image tool, then checks the confirmation prompt, a
    // full upgrade whose flash dump must equal the build bytes, and refusal of a file that is no
    // image.
    void upgrade()
    {
        QByteArray build;
        // char(i * 7) wraps through all byte values in a varying pattern, so a chunk written at
        // the wrong place would change the dump.
        for (int i = 0; i < 5000; ++i)
            build.append(char(i * 7));
        QProcess tool;
        const QString image = dir.filePath("cli.crp");
        tool.start(QStringLiteral(FROSTGAUGE_IMAGE_EXECUTABLE),
                   {"create", "--output", image, "--version", "1.6", "--build", "r1=" + writeFile("b.bin", build)});
        // The image must be complete before the tool reads it.
        QVERIFY(tool.waitForFinished(limitMs()));
        const QString dump = dir.filePath("cli-flash.bin");
        SimulatorProcess sim({"--flash-dump", dump});

        // Without --yes the tool only asks, names --yes on standard error and exits with code 2.
        Run run = cli({"upgrade", sim.path(), image});
        QCOMPARE(run.code, 2);
        QVERIFY(run.out.contains("Upgrade firmware from version 1.5.2 to version 1.6?"));
        QVERIFY(run.err.contains("--yes"));

        run = cli({"upgrade", sim.path(), image, "--yes"});
        QCOMPARE(run.code, 0);
        // Both streams go into the failure message to show why the upgrade did not report success.
        QVERIFY2(run.out.contains("upgraded: VKRHX350 version 1.5.2"), qPrintable(run.out + run.err));
        QFile flash(dump);
        QVERIFY(flash.open(QIODevice::ReadOnly));
        // The simulator's flash dump must hold exactly the build bytes, no more and no fewer.
        QCOMPARE(flash.readAll(), build);

        // 300 bytes of 'x' are not an image; this is refused with code 2, as bad input.
        run = cli({"upgrade", sim.path(), writeFile("bad.crp", QByteArray(300, 'x')), "--yes"});
        QCOMPARE(run.code, 2);
        QVERIFY(run.err.contains("invalid or unsupported firmware file"));
    }

    // Two ways an upgrade stops with code 1: the instrument never enters its management firmware,
    // or a write is never acknowledged. Only the second leaves the instrument able to take the
    // upgrade again.
    void upgradeThatCannotProceed_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("simulatorOptions");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("retryCompletes");
        // The message comes from Device::NotInManagementFirmware, so the test tracks the library's
        // own text.
        QTest::newRow("instrument stays in its application")
            << QStringList{"--stay-in-application"}
            << QString::fromLatin1(Device::NotInManagementFirmware) << false;
        QTest::newRow("write never acknowledged")
            << QStringList{"--drop-ack", "2"}
            << QStringLiteral("Firmware upgrade stopped: no acknowledgement of the write at offset 112 "
                              "within 1 s. The instrument waits in its management firmware")
            << true;
        // clang-format on
    }

    // After a failed upgrade, either nothing reached flash or a second attempt on the same
    // simulator completes with the full build.
    void upgradeThatCannotProceed()
    {
        QFETCH(QStringList, simulatorOptions);
        QFETCH(QString, message);
        QFETCH(bool, retryCompletes);
        QByteArray build;
        // 1000 bytes in a pattern of char(i * 13), so a partial or shifted write would not match.
        for (int i = 0; i < 1000; ++i)
            build.append(char(i * 13));
        QProcess tool;
        const QString image = dir.filePath("stall.crp");
        tool.start(QStringLiteral(FROSTGAUGE_IMAGE_EXECUTABLE),
                   {"create", "--output", image, "--version", "1.6", "--build", "r1=" + writeFile("s.bin", build)});
        QVERIFY(tool.waitForFinished(limitMs()));
        const QString dump = dir.filePath("stall-flash.bin");
        // Both rows share this dump name in the shared directory, so one left by an earlier row is
        // removed first.
        QFile::remove(dump);
        // The row's options come first, followed by the flash-dump path.
        SimulatorProcess sim(simulatorOptions + QStringList{"--flash-dump", dump});

        // A one-second timeout keeps the unacknowledged case short.
        Run run = cli({"upgrade", sim.path(), image, "--yes", "--timeout", "1"});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        if (!retryCompletes) {
            // Nothing erased, nothing written.
            sim.stop();
            QFile flash(dump);
            // An absent or empty dump means nothing was erased or written.
            QVERIFY(!flash.exists() || (flash.open(QIODevice::ReadOnly) && flash.readAll().isEmpty()));
            return;
        }
        // Left in its management firmware, the instrument takes the upgrade again.
        run = cli({"upgrade", sim.path(), image, "--yes", "--timeout", "1"});
        // The second run uses the same simulator, still in its management firmware, and must exit
        // with 0.
        QVERIFY2(run.code == 0, qPrintable(run.err));
        QFile flash(dump);
        QVERIFY(flash.open(QIODevice::ReadOnly));
        QCOMPARE(flash.readAll(), build);
    }

    // Each row is an argument list the tool must refuse with code 2 and a message on standard
    // error.
    void usageErrors_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("args");
        QTest::newRow("nothing") << QStringList();
        QTest::newRow("unknown command") << QStringList{"frobnicate"};
        QTest::newRow("no port") << QStringList{"identify"};
        QTest::newRow("unknown option") << QStringList{"identify", "/dev/null", "--fast"};
        QTest::newRow("bad timeout") << QStringList{"identify", "/dev/null", "--timeout", "soon"};
        // --duration and --count together are refused.
        QTest::newRow("duration and count") << QStringList{"monitor", "/dev/null", "--duration", "1", "--count", "2"};
        // A name longer than the tool accepts; FILE is replaced with a valid curve so that only
        // the name is at fault.
        QTest::newRow("long name") << QStringList{"upload-curve", "/dev/null", "FILE", "--name", "TooLongName"};
        // clang-format on
    }

    // FILE is replaced before the run; rows without it are left unchanged.
    void usageErrors()
    {
        QFETCH(QStringList, args);
        args.replaceInStrings("FILE", writeFile("ok.txt", "4.2 1.6\n"));
        const Run run = cli(args);
        QCOMPARE(run.code, 2);
        QVERIFY(!run.err.isEmpty());
        // For contrast, asking for a command's help exits with 0.
        QCOMPARE(cli({"get", "--help"}).code, 0);
    }

    // Rows use the placeholders PTY, FIFO, DIR and COLD, replaced in the test body with real
    // paths.
    void badNumbersAndFiles_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        const QString timeoutRange = "--timeout takes a number of seconds from 0.001 to 3600";
        const QString durationRange = "--duration takes a number of seconds from 0.001 to 31536000";
        const QString countRange = "--count takes a whole number of readings from 1 to 2147483647";
        // nan and inf are not numbers in range; -1 and 0 fall below 0.001, and 1e9 is above 3600.
        for (const char *value : {"nan", "inf", "-1", "0", "1e9"})
            QTest::newRow(qPrintable(QStringLiteral("timeout %1").arg(value)))
                << QStringList{"identify", "PTY", "--timeout", value} << timeoutRange;
        // 1e12 seconds is above the 31536000 upper limit; nan, -inf, 0 and -5 fail on the other
        // side.
        for (const char *value : {"nan", "-inf", "0", "-5", "1e12"})
            QTest::newRow(qPrintable(QStringLiteral("duration %1").arg(value)))
                << QStringList{"monitor", "PTY", "--duration", value} << durationRange;
        // 1.5 is not whole, "many" is not a number, and 99999999999 is above 2147483647, the
        // largest count accepted.
        for (const char *value : {"0", "-3", "1.5", "many", "99999999999"})
            QTest::newRow(qPrintable(QStringLiteral("count %1").arg(value)))
                << QStringList{"monitor", "PTY", "--count", value} << countRange;
        QTest::newRow("empty port") << QStringList{"identify", ""} << "the PORT given to identify is empty";
        QTest::newRow("curve from a FIFO") << QStringList{"upload-curve", "PTY", "FIFO"}
                                          << "FIFO is a pipe (FIFO), not a regular file";
        QTest::newRow("curve from a folder") << QStringList{"upload-curve", "PTY", "DIR"}
                                            << "DIR is a folder, not a file";
        // /dev/zero is a character device, so it is refused as an image even with --yes.
        QTest::newRow("image from a device") << QStringList{"upgrade", "PTY", "/dev/zero", "--yes"}
                                            << "/dev/zero is a device, not a regular file";
        // The second line of the COLD file has -1 K; the message names that line and says nothing
        // was sent.
        QTest::newRow("curve below absolute zero") << QStringList{"upload-curve", "PTY", "COLD"}
                                                  << "COLD: line 2: -1 K is below absolute zero; nothing was sent";
        // clang-format on
    }

    // Each bad number or file must be refused with code 2, and nothing may reach the pty.
    void badNumbersAndFiles()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        PtyPeer peer;
        const QString fifo = dir.filePath("cli-fifo");
        // The FIFO is made only once; later rows find it in the shared directory, and mkfifo would
        // fail on an existing path.
        if (!QFileInfo::exists(fifo))
            mkfifo(QFile::encodeName(fifo).constData(), 0600);
        const QString cold = writeFile("cold.txt", "4.2 1.6\n-1 1.7\n");
        const QStringList from = {"PTY", "FIFO", "DIR", "COLD"};
        const QStringList to = {peer.path(), fifo, dir.path(), cold};
        // In arguments, only whole-string matches are replaced, so "PTY" becomes the peer's path
        // but no other argument changes. In the message, only a leading placeholder is replaced:
        // "FIFO is a pipe (FIFO)" keeps its second "(FIFO)".
        for (int i = 0; i < from.size(); ++i) {
            args.replaceInStrings(QRegularExpression("^" + from.at(i) + "$"), to.at(i));
            message.replace(QRegularExpression("^" + from.at(i)), to.at(i));
        }
        const Run run = cli(args);
        QCOMPARE(run.code, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        // Nothing reached the port: bad input is found before it is opened.
        QCOMPARE(peer.drain(50), QByteArray());
    }

    // "-" as the curve file makes the tool read the points from its standard input.
    void curveFromStandardInput()
    {
        SimulatorProcess sim;
        QProcess process;
        process.start(QStringLiteral(FROSTGAUGE_CLI_EXECUTABLE), {"upload-curve", sim.path(), "-", "--name", "Piped"});
        process.write("4.2 1.6259\n77 1.02\n300 0.5\n");
        // Closing the write channel gives the tool end of input, so it reads all three points and
        // can finish.
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(limitMs()));
        QCOMPARE(process.exitCode(), 0);
        // The output names the count and the quoted curve name.
        QVERIFY(process.readAllStandardOutput().contains("uploaded 3 points as \"Piped\""));
    }

    // Four readings arrive in a single write, but --count 2 must print exactly two lines and stop
    // before the third.
    void monitorCountHoldsInBursts()
    {
        PtyPeer peer;
        QProcess process;
        process.start(QStringLiteral(FROSTGAUGE_CLI_EXECUTABLE), {"monitor", peer.path(), "--count", "2"});
        // Waits until the tool has sent eight bytes, so the readings come after it is on the port.
        peer.waitForBytes(8);
        peer.write("*T = 1.000 K\n*T = 2.000 K\n*T = 3.000 K\n*T = 4.000 K\n");
        QVERIFY(process.waitForFinished(limitMs()));
        QCOMPARE(process.exitCode(), 0);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        QCOMPARE(out.count('\n'), 2);
        QVERIFY(out.contains("2.000 K") && !out.contains("3.000 K"));
    }

    // Three ways writing readings can fail: the CSV on a full device, standard output on a full
    // device, and a CSV in a missing folder.
    void monitorWriteFailuresAreFailures_data()
    {
        // clang-format off
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("message");
        // Writes to /dev/full fail for lack of space.
        QTest::newRow("full disk (CSV)") << "csv" << "cannot write /dev/full";
        QTest::newRow("full disk (standard output)") << "stdout" << "cannot write standard output";
        QTest::newRow("folder gone") << "gone" << "cannot write";
        // clang-format on
    }

    // Each failure to write readings must end the run with code 1 and name what could not be
    // written.
    void monitorWriteFailuresAreFailures()
    {
        QFETCH(QString, target);
        QFETCH(QString, message);
        SimulatorProcess sim;
        QStringList args{"monitor", sim.path(), "--count", "3", "--enable-output", "100"};
        QProcess process;
        if (target == "csv")
            args << "--csv"
                 << "/dev/full";
        else if (target == "gone")
            args << "--csv" << dir.filePath("no-such-folder/run.csv");
        else
            process.setStandardOutputFile("/dev/full");
        process.start(QStringLiteral(FROSTGAUGE_CLI_EXECUTABLE), args);
        QVERIFY(process.waitForFinished(limitMs()));
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
    }

    // Rows say which serial number the simulator returns with (empty for none), the expected exit
    // code and a fragment of standard error.
    void monitorAcrossALostPort_data()
    {
        // clang-format off
        QTest::addColumn<QString>("returningSerial");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("same instrument returns") << "SIM0001" << 0 << "";
        QTest::newRow("another instrument returns")
            << "OTHER42" << 1 << "reports serial number OTHER42, not SIM0001";
        // With no returning simulator, the monitor gives up after the 10 s of --give-up.
        QTest::newRow("nothing returns") << "" << 1 << "did not return within 10 s";
        // clang-format on
    }

    // The monitor follows a link path. The simulator is killed after three rows and may be started
    // again on the same link, and the CSV records the loss and any return.
    void monitorAcrossALostPort()
    {
        QFETCH(QString, returningSerial);
        QFETCH(int, code);
        QFETCH(QString, message);
        const QString link = dir.filePath("cli-link");
        // The state's serial period of 100 makes the simulator send readings without
        // --enable-output.
        const QString state = writeFile("cli-state.json", "{\"rs232:period\": 100}");
        const QString csv = dir.filePath("gap.csv");
        QFile::remove(csv);
        // Held by pointer so it can be destroyed and a new one made on the same link while the
        // monitor runs.
        auto sim =
            std::make_unique<SimulatorProcess>(QStringList{"--link", link, "--serial", "SIM0001", "--state", state});
        // Thirty readings in all: a few before the gap, the rest after a return.
        QProcess monitor;
        monitor.start(QStringLiteral(FROSTGAUGE_CLI_EXECUTABLE),
                      {"monitor", link, "--reconnect", "--give-up", "10", "--count", "30", "--csv", csv});
        // Rereads the whole CSV on each call and gives an empty string while the file does not
        // exist.
        const auto csvText = [&] {
            QFile file(csv);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(csvText().count(QLatin1Char('\n')) >= 4, limitMs()); // the header and three rows
        sim->process().kill();
        sim->process().waitForFinished(limitMs());
        // The killed simulator's object is destroyed before any new one is made on the same link.
        sim.reset();
        // The restart waits until the loss is in the CSV, so the return comes after the monitor
        // has seen the drop.
        QTRY_VERIFY_WITH_TIMEOUT(csvText().contains("# lost at "), limitMs());
        if (!returningSerial.isEmpty())
            sim = std::make_unique<SimulatorProcess>(
                QStringList{"--link", link, "--serial", returningSerial, "--state", state});
        QVERIFY(monitor.waitForFinished(limitMs()));
        const QString err = QString::fromUtf8(monitor.readAllStandardError());
        QVERIFY2(monitor.exitCode() == code, qPrintable(err));
        QVERIFY2(err.contains(message), qPrintable(err));

        const QStringList lines = csvText().split('\n', Qt::SkipEmptyParts);
        // The loss comment carries its reason after "connection lost:".
        const int lost = lines.indexOf(QRegularExpression("^# lost at \\S+: connection lost: .*"));
        // lost > 1 needs the header at index 0 and at least one row before the loss.
        QVERIFY2(lost > 1, qPrintable(lines.join('\n')));
        // Readings before the gap; after it only when the same instrument came back.
        const QRegularExpression row("^\\S+,\\d+\\.\\d{3},\\d+\\.\\d{3}$");
        // The line just before the loss comment must be a reading.
        QVERIFY(lines.at(lost - 1).contains(row));
        // The return comment gives the gap in seconds with one decimal.
        const int back = lines.indexOf(QRegularExpression("^# back at \\S+ after \\d+\\.\\d s$"));
        if (code == 0) {
            // Nothing is made up for the gap: between the two comments there are no rows.
            QVERIFY2(back == lost + 1, qPrintable(lines.join('\n')));
            // Readings go on after the return.
            QVERIFY2(!lines.mid(back + 1).filter(row).isEmpty(), qPrintable(lines.join('\n')));
        } else {
            QVERIFY(!lines.mid(lost + 1).join('\n').contains(row));
        }
    }

    // An instrument that comes back freshly started has its serial output off:
    // --enable-output turns it on again; without it the wait says so and goes
    // on, within --give-up.
    void monitorAcrossARestart_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("readingsAfter");
        QTest::addColumn<QString>("message");
        // clang-format off
        // A generous wait for readings where they are expected: a busy machine's simulator starts slowly.
        QTest::newRow("output set again") << QStringList{"--enable-output", "100", "--count", "30", "--timeout", "60"} << 0 << true << "";
        // Output stays off after the return; the 12 s duration ends the run with code 0, and only
        // a note is written.
        QTest::newRow("output off, said") << QStringList{"--duration", "12"} << 0 << false << "";
        // With --give-up 5, waiting for readings after the return fails with code 1 and the
        // reason.
        QTest::newRow("output off, given up") << QStringList{"--give-up", "5", "--duration", "30"} << 1 << false
                                              << "no temperature reading within 5 s of the instrument's return: its serial output is off";
        // clang-format on
    }

    // Before the kill, the state file turns output on. The simulator comes back with a state whose
    // period is 0, and the CSV must show the loss, the return and either readings or one "output
    // off" note.
    void monitorAcrossARestart()
    {
        QFETCH(QStringList, options);
        QFETCH(int, code);
        QFETCH(bool, readingsAfter);
        QFETCH(QString, message);
        const QString link = dir.filePath("restart-link");
        const QString csv = dir.filePath("restart.csv");
        QFile::remove(csv);
        // Before the restart the output runs (set by the command or by the saved settings).
        const QString on = writeFile("restart-on.json", "{\"rs232:period\": 100}");
        // Period 0, so the returning simulator sends nothing unless the monitor turns output on
        // again.
        const QString off = writeFile("restart-off.json", "{\"rs232:period\": 0}");
        auto sim = std::make_unique<SimulatorProcess>(QStringList{"--link", link, "--state", on});
        QProcess monitor;
        // The row's options come after the fixed ones, e.g. --enable-output 100 --count 30
        // --timeout 60.
        monitor.start(QStringLiteral(FROSTGAUGE_CLI_EXECUTABLE),
                      QStringList{"monitor", link, "--reconnect", "--csv", csv} + options);
        const auto csvText = [&] {
            QFile file(csv);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(csvText().count(QLatin1Char('\n')) >= 6, limitMs()); // the header and five rows
        // Killed only once the header and five rows are in the file.
        sim->process().kill();
        sim->process().waitForFinished(limitMs());
        sim.reset();
        QTRY_VERIFY_WITH_TIMEOUT(csvText().contains("# lost at "), limitMs());
        // Freshly started on the same link, its output off as after any start.
        sim = std::make_unique<SimulatorProcess>(QStringList{"--link", link, "--state", off});
        // Back first (a busy machine's simulator and reconnection take their
        // time), then the rest of the run.
        QTRY_VERIFY_WITH_TIMEOUT(csvText().contains("# back at "), limitMs());
        QVERIFY(monitor.waitForFinished(limitMs()));
        const QString err = QString::fromUtf8(monitor.readAllStandardError());
        QVERIFY2(monitor.exitCode() == code, qPrintable(err));
        QVERIFY2(err.contains(message), qPrintable(err));

        const QStringList lines = csvText().split('\n', Qt::SkipEmptyParts);
        const QRegularExpression row("^\\S+,\\d+\\.\\d{3},\\d+\\.\\d{3}$");
        const int back = lines.indexOf(QRegularExpression("^# back at \\S+ after \\d+\\.\\d s$"));
        // back > 2 needs the header, at least one row and the loss line before it; the loss must
        // come right before the return.
        QVERIFY2(back > 2 && lines.at(back - 1).startsWith("# lost at "), qPrintable(lines.join('\n')));
        const QStringList after = lines.mid(back + 1);
        // Readings after the return must appear exactly in the rows that expect them.
        QCOMPARE(!after.filter(row).isEmpty(), readingsAfter);
        const QStringList said = after.filter(QRegularExpression("^# output off at \\S+: the instrument came back "
                                                                 "with its serial output off"));
        // The "output off" note appears once when no readings follow, and never when they do.
        QVERIFY2(said.size() == (readingsAfter ? 0 : 1), qPrintable(lines.join('\n')));
    }

    // A restart on a port that stayed open (the instrument power-cycled behind
    // a powered adapter) is marked, and the output period is sent again.
    void monitorAcrossARestartOnTheSamePort()
    {
        // A pty lets the test play the instrument line by line, including a restart on a port that
        // never closes.
        PtyPeer peer;
        QProcess monitor;
        monitor.start(QStringLiteral(FROSTGAUGE_CLI_EXECUTABLE),
                      {"monitor", peer.path(), "--enable-output", "100", "--count", "4", "--timeout", "2"});
        // --enable-output 100 makes the tool send the period command; the test waits for it before
        // answering.
        QVERIFY(peer.waitFor(":rs232:period 100\n").endsWith(":rs232:period 100\n"));
        peer.take();
        // An identification, then two readings.
        peer.write("NORDA,VKRHX350,SIM1,1.3.2\n*T = 4.200 K\n*T = 4.201 K\n");
        // These two lines announce a restart on the open port.
        peer.write("*RESET VKRHX350 restarting\n*APP VKRHX350 1.3.2\n");
        // After the restart the tool asks for the identification again.
        QCOMPARE(peer.waitFor("*IDN?\n"), QByteArray("*IDN?\n"));
        peer.take();
        peer.write("NORDA,VKRHX350,SIM1,1.3.2\n");
        // Once the identity is given, the next line the tool sends is the period command again,
        // turning output back on.
        QCOMPARE(peer.waitFor("\n"), QByteArray(":rs232:period 100\n"));
        // Two more readings make four, which meets --count 4.
        peer.write("*T = 4.300 K\n*T = 4.301 K\n");
        QVERIFY(monitor.waitForFinished(limitMs()));
        QCOMPARE(monitor.exitCode(), 0);
        const QStringList lines = QString::fromUtf8(monitor.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        // Five lines: two readings, the restart marker at index 2, then two readings.
        QCOMPARE(lines.size(), 5);
        QVERIFY2(lines.at(2).startsWith("# restarted at "), qPrintable(lines.join('\n')));
        QVERIFY(lines.at(4).endsWith(" 4.301 K"));
    }

    // A port path that cannot be opened fails with code 1 and names the port.
    void unopenablePortFails()
    {
        const Run run = cli({"identify", "/nonexistent/ttyNOPE"});
        QCOMPARE(run.code, 1);
        QVERIFY(run.err.contains("cannot open port /nonexistent/ttyNOPE"));
    }
};

FROSTGAUGE_TEST_MAIN(CliTest)
#include "test-cli.moc"
