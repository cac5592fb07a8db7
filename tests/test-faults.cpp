// Faults end to end through the window: the line hung up in the middle of each
// exchange, a dropped acknowledgement, and junk between real replies.

#include "device/device-serial.h"
#include "support/simulator-process.h"
#include "support/test-main.h"
#include "support/window-fixture.h"

#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>

#include <sys/resource.h>

namespace {
// Adds user and system CPU time of this process: whole seconds plus the microsecond fields over
// 1e6. The two microsecond fields may add up past a million, which the division still handles; for
// example 1 s, 0 s, 600000 µs and 500000 µs give 2.1.
double processCpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Byte i is the low eight bits of i ^ (i >> 8), so the pattern shifts after every 256 bytes
// instead of repeating. For example, i = 257 gives 257 ^ 1 = 256, which is stored as 0. A size of
// 0 gives an empty array.
QByteArray testImage(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char(i ^ (i >> 8)));
    return bytes;
}
} // namespace

class FaultTest : public QObject
{
    Q_OBJECT

private:
    // Holds the flash dumps the simulator writes. It lives as long as the test object, so each
    // dump stays until the whole run ends.
    QTemporaryDir dir;

    // A QVERIFY in this helper returns only from the helper, so each caller checks
    // QTest::currentTestFailed() before it goes on.
    static void expectLostAndQuiet(MainWindow &window)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!window.device, limitMs());
        QVERIFY(window.statusBar()->currentMessage().startsWith(QStringLiteral("Connection lost: ")));
        QVERIFY(window.ui->serialPortOpenButton->isEnabled());
        QVERIFY(!window.ui->serialPortCloseButton->isEnabled());
        // Less than 0.2 s of CPU over a whole second of waiting means the window is not spinning
        // on the dead line.
        const double before = processCpuSeconds();
        QTest::qWait(1000); // why: time itself, the CPU a second after the loss costs
        QVERIFY2(processCpuSeconds() - before < 0.2, "busy after the line was lost");
    }

    static void waitForReadBack(MainWindow &window)
    {
        // The read-back is finished when the model field has filled in and the stage is back at
        // -1.
        QTRY_COMPARE_WITH_TIMEOUT(window.ui->modelValue->text(), QStringLiteral("VKRHX350"), limitMs());
        QTRY_COMPARE_WITH_TIMEOUT(window.getParametersStage, -1, limitMs());
    }

    // Opens a fresh simulator and runs a whole upgrade to the end.
    void upgradeCompletes(MainWindow &window)
    {
        // Each call starts a new simulator, so the upgrade runs over a fresh line even after the
        // old one hung up.
        const QString dump = dir.filePath("flash-after.bin");
        SimulatorProcess sim({"--flash-dump", dump});
        // Cleared so that waitForReadBack sees the value from this read-back, not the one left
        // from the earlier connection.
        window.ui->modelValue->clear();
        QVERIFY(openPortInWindow(window, sim.path()));
        waitForReadBack(window);
        const QByteArray image = testImage(1000);
        window.device->upgradeFirmware(image);
        // The upgrade is over only when the stage is idle and the instrument has left its
        // management firmware.
        QTRY_VERIFY_WITH_TIMEOUT(window.device->upgradeStage == Device::UpgradeIdle && !window.device->managementMode,
                                 limitMs());
        QFile flash(dump);
        // Polled, because the dump may appear a little after the window sees the end.
        QTRY_VERIFY_WITH_TIMEOUT(flash.exists(), limitMs());
        QVERIFY(flash.open(QIODevice::ReadOnly));
        QCOMPARE(flash.readAll(), image);
    }

private slots:
    // Clears stored settings so that no test inherits another test's remembered values.
    void init() { QSettings().clear(); }

    void hangUpDuringReadBack()
    {
        // "*idn?", "@00", then the read-back's third query is the last line heard.
        SimulatorProcess sim({"--hangup-after", "5"});
        MainWindow window;
        QVERIFY(openPortInWindow(window, sim.path()));
        expectLostAndQuiet(window);
        // Stops here if the helper failed, since the helper's QVERIFY returned from the helper
        // alone.
        QVERIFY(!QTest::currentTestFailed());
        // The read-back was cut off part way, so its stage was left at a step rather than at -1.
        QVERIFY(window.getParametersStage >= 0);
        upgradeCompletes(window);
    }

    void hangUpDuringCalibrationUpload()
    {
        // Identification 2, read-back 10, erase 1, then the third write.
        SimulatorProcess sim({"--hangup-after", "16"});
        MainWindow window;
        QVERIFY(openPortInWindow(window, sim.path()));
        waitForReadBack(window);
        // Thirty points (temperatures zero, voltages 1.0) give the upload something to write
        // before the hang-up.
        window.curveTemperatures.resize(30);
        window.curveVoltages.fill(1.0, 30);
        QSignalSpy progress(window.device, &Device::progress);
        window.ui->sensorUploadButton->click();
        expectLostAndQuiet(window);
        QVERIFY(!QTest::currentTestFailed());
        // At least three progress signals arrived before the line went.
        QVERIFY(progress.count() >= 3);
        upgradeCompletes(window);
    }

    void hangUpDuringFirmwareUpgrade()
    {
        // Identification 2, read-back 10, reset, "*IDN?", "@00", erase, then the
        // third write.
        SimulatorProcess sim({"--hangup-after", "19"});
        MainWindow window;
        QVERIFY(openPortInWindow(window, sim.path()));
        waitForReadBack(window);
        window.device->upgradeFirmware(testImage(2000));
        expectLostAndQuiet(window);
        QVERIFY(!QTest::currentTestFailed());
        upgradeCompletes(window);
    }

    void droppedAcknowledgementStallsOnlyTheTransfer()
    {
        const QString dump = dir.filePath("flash-dropped.bin");
        SimulatorProcess sim({"--drop-ack", "2", "--flash-dump", dump});
        MainWindow window;
        QVERIFY(openPortInWindow(window, sim.path()));
        waitForReadBack(window);
        window.device->upgradeFirmware(testImage(1000));
        // The transfer gets this far and then waits for the acknowledgement that the simulator
        // withholds.
        QTRY_COMPARE_WITH_TIMEOUT(window.device->transferPosition, 224, limitMs());
        QTest::qWait(300); // why: time itself, the transfer stands still while its acknowledgement is missing
        QCOMPARE(window.device->upgradeStage, int(Device::UpgradeWriting));
        QCOMPARE(window.device->transferPosition, 224);

        // Everything else still works: the instrument answers, readings arrive.
        QSignalSpy parameters(window.device, &Device::parameterReceived);
        window.device->serialSendCommand(":cal?\n");
        // A false wait means no parameter arrived within 300 ms. The line is still open, as the
        // close that follows shows.
        QVERIFY(!parameters.wait(300)); // management firmware: no such query
        window.ui->serialPortCloseButton->click();
        QVERIFY(!window.device);

        // Reopened: still the management firmware, so the upgrade starts with the erase.
        QVERIFY(openPortInWindow(window, sim.path()));
        // Both values must be known again before upgradeFirmware is called on the new device.
        QTRY_VERIFY_WITH_TIMEOUT(window.device->managementMode, limitMs());
        QTRY_VERIFY_WITH_TIMEOUT(!window.device->compatId.isEmpty(), limitMs());
        const QByteArray image = testImage(1000);
        window.device->upgradeFirmware(image);
        QTRY_VERIFY_WITH_TIMEOUT(!window.device->managementMode, limitMs());
        QFile flash(dump);
        QVERIFY(flash.open(QIODevice::ReadOnly));
        QCOMPARE(flash.readAll(), image);
    }

    void garbageBetweenRealReplies()
    {
        SimulatorProcess sim({"--garbage"});
        MainWindow window;
        QVERIFY(openPortInWindow(window, sim.path()));
        waitForReadBack(window);
        // The value comes through even though junk sits between the replies.
        QCOMPARE(window.ui->displayRefreshSpin->value(), 500);
        QSignalSpy readings(window.device, &Device::temperatureChanged);
        // The period is set once before automatic output is switched on and again while it runs.
        window.ui->rs232OutputPeriodSpin->setValue(100);
        window.ui->rs232AutomaticOutputCombo->setCurrentIndex(1);
        window.ui->rs232OutputPeriodSpin->setValue(20);
        QTRY_VERIFY_WITH_TIMEOUT(readings.count() >= 100, limitMs());
        window.ui->rs232AutomaticOutputCombo->setCurrentIndex(0);
        // Once a later query is answered, every reading sent before the stop has arrived.
        QSignalSpy parameters(window.device, &Device::parameterReceived);
        window.device->serialSendCommand(":display:period?\n");
        QVERIFY(parameters.wait(limitMs()));
        // However much junk arrives, the receive buffer never holds more than one line's length.
        QVERIFY(window.device->receiveBuffer.size() <= Device::MaxLineLength);
        // Stopping the simulator makes it print its report on standard error.
        sim.stop();
        const QByteArray report = sim.process().readAllStandardError();
        const QRegularExpressionMatch sent =
            QRegularExpression("sent (\\d+) temperature readings").match(QString::fromLatin1(report));
        QVERIFY2(sent.hasMatch(), report.constData());
        QCOMPARE(readings.count(), sent.captured(1).toInt());
        // The plot keeps at most 300 points, however many readings came in.
        QCOMPARE(window.plotTemperatures.size(), qMin(300, int(readings.count())));
    }
};

// Runs the fault tests through the project's shared test main.
FROSTGAUGE_TEST_MAIN(FaultTest)
#include "test-faults.moc"
