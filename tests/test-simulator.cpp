// The simulator as an instrument: driven through a real Device over its
// pseudo-terminal.

#include "device/compat-ids.h"
#include "device/device-serial.h"
#include "support/debug-capture.h"
#include "support/simulator-process.h"
#include "support/test-main.h"
#include "support/wait-limits.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

class SimulatorTest : public QObject
{
    Q_OBJECT

private:
    // Opens a Device on the simulator and waits until it is identified.
    static std::unique_ptr<Device> connectTo(SimulatorProcess &sim)
    {
        // Null comes back when the simulator did not start, the port did not open, or no
        // identification arrived within limitMs(). Every caller QVERIFYs the pointer, so any of
        // these fails the test there.
        auto device = std::make_unique<Device>();
        if (!sim.started() || !device->openPort(sim.path()))
            return nullptr;
        QSignalSpy identified(device.get(), &Device::identified);
        if (!identified.wait(limitMs()))
            return nullptr;
        return device;
    }

    // Sends a query and returns the value of the parameter reply.
    static QString query(Device &device, const QString &command)
    {
        // The spy exists before the command goes out, so a fast reply cannot slip past it. The
        // value returned is the second argument of the first parameterReceived after that point.
        QSignalSpy parameters(&device, &Device::parameterReceived);
        device.serialSendCommand(command);
        if (!parameters.wait(limitMs()))
            return QStringLiteral("<no answer>");
        return parameters.at(0).at(1).toString();
    }

private slots:
    void identifiesWithItsRevision()
    {
        // The serial, version and revision given here are the values the identification checks
        // below expect back.
        SimulatorProcess sim({"--serial", "A17", "--version", "1.5.2", "--revision", "2"});
        auto device = connectTo(sim);
        QVERIFY(device);
        QCOMPARE(device->manufacturer, QStringLiteral("NORDA"));
        QCOMPARE(device->model, QStringLiteral("VKRHX350"));
        QCOMPARE(device->serialNumber, QStringLiteral("A17"));
        QCOMPARE(device->version, QStringLiteral("1.5.2"));
        QCOMPARE(device->compatId, compatIdBytes(uuid_compat_stm32g070kb_r2));
        QVERIFY(!device->managementMode);
    }

    void oldVersionNeedsNoCompatQuery()
    {
        // Only the version is given. The expected compatibility id is the stm32g071kb r1 one, not
        // the r2 one the test above gets with revision 2.
        SimulatorProcess sim({"--version", "1.3.2"});
        auto device = connectTo(sim);
        QVERIFY(device);
        QCOMPARE(device->compatId, compatIdBytes(uuid_compat_stm32g071kb_r1));
    }

    void readBackSetAndSave()
    {
        QTemporaryDir dir;
        // The state file lives in the temporary directory, so both simulator runs in this test
        // read and write the same path.
        const QString statePath = dir.filePath("state.json");
        {
            SimulatorProcess sim({"--state", statePath});
            auto device = connectTo(sim);
            QVERIFY(device);
            const QStringList queries = {
                ":cal?\n",         ":rs232:period?\n",  ":rs485:period?\n",   ":relay1:default?\n",
                ":relay1:temp?\n", ":relay1:hyst?\n",   ":relay2:default?\n", ":relay2:temp?\n",
                ":relay2:hyst?\n", ":display:period?\n"};
            // Every parameter query must get some answer before any value is changed. The failing
            // query is printed with the failure.
            for (const QString &q : queries)
                QVERIFY2(query(*device, q) != QStringLiteral("<no answer>"), qPrintable(q));

            // These settings are sent without waiting for replies. The queries after them are
            // answered only once the earlier lines have been handled.
            device->serialSendCommand(":relay1:temp 42.125\n");
            device->serialSendCommand(":cal user\n");
            device->serialSendCommand(":rs485:period 250\n");
            device->serialSendCommand(":relay2:default 1\n");
            QCOMPARE(query(*device, ":relay1:temp?\n"), QStringLiteral("42.125"));
            QCOMPARE(query(*device, ":cal?\n"), QStringLiteral("user"));
            device->serialSendCommand(":save\n");
            // An answer to this query, sent after :save, shows the save line was handled before
            // the block ends and the first SimulatorProcess is destroyed.
            QCOMPARE(query(*device, ":rs485:period?\n"), QStringLiteral("250"));
        }
        // A fresh process on the same state file. The relay2 default was never read back before
        // saving, so it is checked only here, after the restart.
        SimulatorProcess restarted({"--state", statePath});
        auto device = connectTo(restarted);
        QVERIFY(device);
        QCOMPARE(query(*device, ":relay1:temp?\n"), QStringLiteral("42.125"));
        QCOMPARE(query(*device, ":cal?\n"), QStringLiteral("user"));
        QCOMPARE(query(*device, ":rs485:period?\n"), QStringLiteral("250"));
        QCOMPARE(query(*device, ":relay2:default?\n"), QStringLiteral("1"));
    }

    void temperaturesAtTheSetPeriod()
    {
        SimulatorProcess sim;
        auto device = connectTo(sim);
        QVERIFY(device);
        QSignalSpy temperatures(device.get(), &Device::temperatureChanged);
        QTest::qWait(300); // why: time itself, no reading comes by itself while the period is 0
        QCOMPARE(temperatures.count(), 0);
        // A slow machine can only make readings late, never early: ten at
        // 100 ms take most of a second (timers may fire up to 5 % early).
        QElapsedTimer clock;
        // The clock starts before the period command is sent. Its elapsed time is therefore an
        // upper bound on how long the readings took.
        clock.start();
        device->serialSendCommand(":rs232:period 100\n");
        QTRY_VERIFY_WITH_TIMEOUT(temperatures.count() >= 10, limitMs());
        QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
        // The last reading is taken as kelvin and must fall in a broad cryogenic range, 4 to 300.
        const double kelvin = temperatures.last().at(0).toDouble();
        QVERIFY(kelvin > 4.0 && kelvin < 300.0);
        // Once a later query is answered, every reading sent before the stop has arrived.
        device->serialSendCommand(":rs232:period 0\n");
        QCOMPARE(query(*device, ":display:period?\n"), QStringLiteral("500"));
        // The count once the stop is known to have taken effect; the later comparison is against
        // this count.
        const int stopped = temperatures.count();
        QTest::qWait(300); // why: time itself, three periods pass with no reading once stopped
        QCOMPARE(temperatures.count(), stopped);
    }

    void managementModeAndBack()
    {
        SimulatorProcess sim({"--boot-version", "1.4.0.0"});
        auto device = connectTo(sim);
        QVERIFY(device);
        QSignalSpy management(device.get(), &Device::deviceManagementMode);
        QSignalSpy resets(device.get(), &Device::deviceReset);
        // Exactly one deviceReset is expected, followed by deviceManagementMode. The model then
        // carries the -BS suffix.
        device->reset(Device::ResetToManagement);
        QVERIFY(management.wait(limitMs()));
        QCOMPARE(resets.count(), 1);
        QVERIFY(device->managementMode);
        QCOMPARE(device->model, QStringLiteral("VKRHX350-BS"));
        QCOMPARE(device->version, QStringLiteral("1.4.0.0"));

        QSignalSpy restarted(device.get(), &Device::deviceRestarted);
        QSignalSpy identified(device.get(), &Device::identified);
        // The raw "boot" line is what leaves management mode here, not a Device reset call.
        device->serialSendCommand("boot\n");
        QVERIFY(restarted.wait(limitMs()));
        // The model may change only after deviceRestarted, so it is polled rather than compared at
        // once.
        QTRY_COMPARE_WITH_TIMEOUT(device->model, QStringLiteral("VKRHX350"), limitMs());
        QVERIFY(!device->managementMode);
        QTRY_VERIFY_WITH_TIMEOUT(identified.count() >= 1, limitMs());

        // A plain reset comes back in the application.
        restarted.clear();
        device->reset(Device::ResetNormal);
        QVERIFY(restarted.wait(limitMs()));
        QTRY_VERIFY_WITH_TIMEOUT(!device->managementMode && device->model == QStringLiteral("VKRHX350"), limitMs());
    }

    // Two boot versions, one for each command set the upgrade path must handle. The test below
    // runs once per row.
    void flashDumpMatchesTheWrittenImage_data()
    {
        // clang-format off
        QTest::addColumn<QString>("bootVersion");
        QTest::newRow("current command set") << "1.4.0.0";
        QTest::newRow("legacy command set") << "1.3.9";
        // clang-format on
    }

    void flashDumpMatchesTheWrittenImage()
    {
        QFETCH(QString, bootVersion);
        QTemporaryDir dir;
        const QString dumpPath = dir.filePath("flash.bin");
        SimulatorProcess sim({"--flash-dump", dumpPath, "--boot-version", bootVersion});
        auto device = connectTo(sim);
        QVERIFY(device);
        QByteArray image;
        // 1003 bytes of a changing pattern, so a shifted or dropped byte shows in the dump. 1003
        // is not a multiple of 8: the next multiple is 1008, hence the 5 fill bytes expected
        // below.
        for (int i = 0; i < 1003; ++i)
            image.append(char((i * 7 + 3) & 0xff));
        QSignalSpy restarted(device.get(), &Device::deviceRestarted);
        device->upgradeFirmware(image);
        QVERIFY(restarted.wait(limitMs()));
        // After the restart the upgrade must be fully over, not left at an intermediate stage.
        QCOMPARE(device->upgradeStage, int(Device::UpgradeIdle));
        QFile dump(dumpPath);
        QVERIFY(dump.open(QIODevice::ReadOnly));
        // The fill that brings the payload to a multiple of 8 goes at the end.
        QCOMPARE(dump.readAll(), image + QByteArray(5, char(0xff)));
    }

    // Each row is one kind of bad input the simulator must answer with an error line rather than
    // silence or a crash.
    void badInputGetsAnErrorLine_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("unknown command") << QByteArray(":launch:rocket\n");
        QTest::newRow("write before erase") << QByteArray(":cal:write 0000 00112233\n");
        QTest::newRow("value out of range") << QByteArray(":relay1:temp 5000\n");
        QTest::newRow("bad sensor") << QByteArray(":cal nitrogen\n");
        QTest::newRow("voltage query on the management firmware's terms") << QByteArray("@03 000000 00\n");
        // clang-format on
    }

    void badInputGetsAnErrorLine()
    {
        QFETCH(QByteArray, command);
        SimulatorProcess sim;
        auto device = connectTo(sim);
        QVERIFY(device);
        // The capture starts after connecting, so identification traffic is not part of what is
        // searched.
        DebugCapture debug;
        device->serialSendCommand(QString::fromLatin1(command));
        QTRY_VERIFY_WITH_TIMEOUT(debug.contains("!ERR"), limitMs());
        // An answered query after the error shows the simulator still serves commands normally.
        QCOMPARE(query(*device, ":display:period?\n"), QStringLiteral("500"));
    }

    void badWritesAreRefusedNotAcknowledged()
    {
        SimulatorProcess sim;
        auto device = connectTo(sim);
        QVERIFY(device);
        DebugCapture debug;
        device->serialSendCommand(":cal:erase\n");
        QTRY_VERIFY_WITH_TIMEOUT(!debug.contains("never"), limitMs()); // let the erase answer pass
        // Three malformed writes follow the erase. Each must draw its own !ERR line, so the count
        // below is exactly 3.
        device->serialSendCommand(":cal:write 0000 zz11\n");
        device->serialSendCommand(":cal:write 0030 0011\n");
        device->serialSendCommand(":cal:write 0000 001\n");
        QTRY_COMPARE_WITH_TIMEOUT(debug.lines().filter("!ERR").size(), 3, limitMs());
        // None of the bad writes may be acknowledged as a completed write.
        QCOMPARE(debug.lines().filter("cal-write-done").size(), 0);
        // Refusing bad input must not end the simulator process.
        QCOMPARE(sim.process().state(), QProcess::Running);
    }

    void droppedAcknowledgementStallsTheTransfer()
    {
        // With the option set to 2, the second acknowledgement of the transfer is withheld.
        SimulatorProcess sim({"--drop-ack", "2"});
        auto device = connectTo(sim);
        QVERIFY(device);
        QSignalSpy progress(device.get(), &Device::progress);
        device->uploadCalibration(QByteArray(200, 'c'));
        QTRY_COMPARE_WITH_TIMEOUT(progress.count(), 3, limitMs()); // erase, first chunk, second chunk
        QTest::qWait(300); // why: time itself, the transfer stands still while its acknowledgement is missing
        QCOMPARE(progress.count(), 3);
        QCOMPARE(device->calibrationStage, int(Device::CalibrationWriting));
        // Of the 200 bytes, the position stays at 96: the transfer has moved past its start but
        // cannot move on without the missing acknowledgement.
        QCOMPARE(device->transferPosition, 96);
    }

    void hangUpAfterLines()
    {
        SimulatorProcess sim({"--hangup-after", "3"});
        auto device = connectTo(sim); // "*idn?" and "@00" are its first two lines
        QVERIFY(device);
        QSignalSpy lost(device.get(), &Device::connectionLost);
        QSignalSpy parameters(device.get(), &Device::parameterReceived);
        // This is the third line, after which the simulator hangs up. The zero parameter count
        // below shows it hangs up without answering it.
        device->serialSendCommand(":cal?\n");
        QVERIFY(lost.wait(limitMs()));
        QCOMPARE(parameters.count(), 0);
        sim.process().waitForFinished(limitMs());
        QCOMPARE(sim.process().state(), QProcess::NotRunning);
        // Exit code 0: the hang-up is a normal end of the process, not a crash.
        QCOMPARE(sim.process().exitCode(), 0);
    }

    void garbageLeavesEveryReadingIntact()
    {
        SimulatorProcess sim({"--garbage"});
        auto device = connectTo(sim);
        QVERIFY(device);
        DebugCapture debug;
        QSignalSpy temperatures(device.get(), &Device::temperatureChanged);
        // A 20 ms period gives many readings quickly, so the random junk has time to show each of
        // its kinds.
        device->serialSendCommand(":rs232:period 20\n");
        // The junk is drawn at random: read until each kind has come at least once.
        QTRY_VERIFY_WITH_TIMEOUT(temperatures.count() >= 60 && debug.contains("message from device:  \"#")
                                     && debug.contains("discarding overlong line"),
                                 limitMs());
        // Every reading that got through must be above 4 K, so junk was never parsed into a
        // reading.
        for (const QList<QVariant> &reading : temperatures)
            QVERIFY(reading.at(0).toDouble() > 4.0);
        QCOMPARE(query(*device, ":display:period?\n"), QStringLiteral("500"));
    }

    void pacedLineDeliversTheSameImage()
    {
        QTemporaryDir dir;
        const QString dumpPath = dir.filePath("flash.bin");
        // A paced line at 115200 baud. 600 bytes is 75 times 8, so no fill is expected and the
        // dump must equal the image exactly.
        SimulatorProcess sim({"--pace-baud", "115200", "--flash-dump", dumpPath});
        auto device = connectTo(sim);
        QVERIFY(device);
        QByteArray image(600, 'i');
        QSignalSpy restarted(device.get(), &Device::deviceRestarted);
        device->upgradeFirmware(image);
        QVERIFY(restarted.wait(limitMs()));
        QFile dump(dumpPath);
        QVERIFY(dump.open(QIODevice::ReadOnly));
        QCOMPARE(dump.readAll(), image);
    }

    void linkNamesTheTerminal()
    {
        QTemporaryDir dir;
        const QString linkPath = dir.filePath("ttyVKR");
        {
            SimulatorProcess sim({"--link", linkPath});
            QVERIFY(sim.started());
            // The link must point at the pseudo-terminal path the simulator reports.
            QCOMPARE(QFileInfo(linkPath).symLinkTarget(), sim.path());
            Device device;
            QVERIFY(device.openPort(linkPath));
            QSignalSpy identified(&device, &Device::identified);
            QVERIFY(identified.wait(limitMs()));
        }
        // The closed block destroys the SimulatorProcess. After that, neither a file nor a
        // dangling link may remain at the path.
        QVERIFY(!QFileInfo::exists(linkPath) && !QFileInfo(linkPath).isSymLink());
    }
    // What the temperature does, from the command line and from the port: a
    // step, a reading stuck where it is, a warm-up ramp; a profile that is
    // none is refused with the forms it takes.
    void temperatureProfiles()
    {
        QTemporaryDir dir;
        const QString state = dir.filePath(QStringLiteral("state.json"));
        QFile file(state);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The state file sets a 100 ms period before start, so readings flow without any command
        // from the test.
        file.write("{\"rs232:period\": 100}");
        file.close();
        SimulatorProcess sim({"--profile", "step 12.5", "--state", state});
        std::unique_ptr<Device> device = connectTo(sim);
        QVERIFY(device);
        QVector<double> readings;
        // Both lambdas capture by reference and use this as the context object, so they stop being
        // called when the test object goes away.
        connect(device.get(), &Device::temperatureChanged, this, [&](double kelvin) { readings << kelvin; });
        QByteArray heard;
        connect(device.get(), &Device::bytesReceived, this, [&](const QByteArray &bytes) { heard += bytes; });
        QVERIFY(waitUntil([&] { return readings.size() >= 3; }));
        for (const double kelvin : qAsConst(readings))
            QVERIFY2(qAbs(kelvin - 12.5) <= 0.006, qPrintable(QString::number(kelvin)));
        device->serialSendCommand("*SIM profile stuck\n");
        // "*SIM OK" in the raw bytes marks the profile change as done, so readings cleared after
        // it belong to the stuck profile.
        QVERIFY(waitUntil([&] { return heard.contains("*SIM OK"); }));
        readings.clear();
        QVERIFY(waitUntil([&] { return readings.size() >= 3; }));
        // A stuck reading repeats the same value exactly, so exact comparison is used, not a
        // tolerance.
        QCOMPARE(readings.at(1), readings.at(0));
        QCOMPARE(readings.at(2), readings.at(0));
        device->serialSendCommand("*SIM profile ramp 600 300\n"); // a warm-up of 10 K a second
        // The step held 12.5, so a reading above 15 shows the ramp has taken over.
        QVERIFY(waitUntil([&] { return !readings.isEmpty() && readings.last() > 15; }));
        device->serialSendCommand("*SIM profile boil 3\n");
        // A refused profile on the port is answered with an error naming the input and listing the
        // accepted forms.
        QVERIFY(waitUntil([&] { return heard.contains("*SIM ERROR 'boil 3' is no profile (cool SECONDS"); }));
        // On the command line, refused before anything starts.
        QProcess refused;
        refused.start(QStringLiteral(FROSTGAUGE_SIM_EXECUTABLE), {"--profile", "quench 300"});
        QVERIFY(refused.waitForFinished(limitMs()));
        // On the command line, an invalid profile ends the process with exit code 2 and a message
        // on standard error.
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY(refused.readAllStandardError().contains("--profile: 'quench 300' is no profile"));
    }
};

FROSTGAUGE_TEST_MAIN(SimulatorTest)
#include "test-simulator.moc"
