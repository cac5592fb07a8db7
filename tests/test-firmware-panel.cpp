// The Upgrade tab: wording of the question, progress, file handling, and a whole
// upgrade against the simulator with an image made by frostgauge-image.

#include "device/device-serial.h"
#include "firmware/version-compare.h"
#include "support/debug-capture.h"
#include "support/image-builder.h"
#include "support/modal-answer.h"
#include "support/pty-peer.h"
#include "support/simulator-process.h"
#include "support/test-files.h"
#include "support/test-main.h"
#include "support/window-fixture.h"
#include "ui/progress-percent.h"

#include <QProcess>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>

#include <memory>

class FirmwarePanelTest : public QObject
{
    Q_OBJECT

private:
    // Holds the image files and flash dumps. writeFile puts files here, so the remembered-folder
    // checks compare against this directory's path.
    QTemporaryDir dir;
    // A stalled step's wait: what the simulator does answer comes well within it
    // even on a busy machine.
    const int stallTimeoutMs = limitMs(2000);

    // Returns the path of the file written inside dir.
    QString writeFile(const QString &name, const QByteArray &data) { return writeTestFile(dir, name, data); }

    // A window whose port is open on a pty and whose instrument said who it is.
    struct Rig {
        // Declared before the window, so the pty exists when the window opens it and is destroyed
        // only after the window is.
        PtyPeer peer;
        MainWindow window;
        // Opens the window on the pty and plays the instrument's identification and compatibility
        // lines. Once the window holds a compatibility id, whatever it sent in reply is drained
        // and taken, so a test's first look at the peer sees only the bytes its own steps caused.
        Rig(const QByteArray &identification)
        {
            if (!openPortInWindow(window, peer.path()))
                return; // the test's first look at the window fails and says why
            peer.write(identification + "\n*COMPAT = 3cc3a93f426145ff95bf653df2686cb0\n");
            QTRY_VERIFY_WITH_TIMEOUT(!window.device->compatId.isEmpty(), limitMs());
            peer.drain(40);
            peer.take();
        }
    };

private slots:
    void init() { QSettings().clear(); }

    void wording_data()
    {
        // clang-format off
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("question");
        // A newer image is worded as an upgrade and an older one as a downgrade; equal versions
        // also read as an upgrade.
        QTest::newRow("newer image") << "1.5.2" << "1.6" << "Upgrade firmware from version 1.5.2 to version 1.6?";
        QTest::newRow("older image") << "2.0" << "1.9.9" << "Downgrade firmware from version 2.0 to version 1.9.9?";
        QTest::newRow("equal, padded with zeros") << "1.6" << "1.6.0" << "Upgrade firmware from version 1.6 to version 1.6.0?";
        // With "6a" counted as 0, the device reads as 1.0, which is below 1.1, hence an upgrade.
        QTest::newRow("non-number part counts as 0") << "1.6a" << "1.1" << "Upgrade firmware from version 1.6a to version 1.1?";
        // Parts are compared as numbers, so 10 is above 9, even though "1.10" sorts before "1.9"
        // as text.
        QTest::newRow("numeric, not textual") << "1.10" << "1.9" << "Downgrade firmware from version 1.10 to version 1.9?";
        // Two empty versions compare as equal and read as an upgrade, with the version slots left
        // blank.
        QTest::newRow("empty versions") << "" << "" << "Upgrade firmware from version  to version ?";
        // clang-format on
    }

    // QTEST compares the result with the row's "question" column.
    void wording()
    {
        QFETCH(QString, device);
        QFETCH(QString, image);
        QTEST(firmwareUpgradeQuestion(device, image), "question");
    }

    void progress_data()
    {
        // clang-format off
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("stateMax");
        QTest::addColumn<int>("percent");
        // The rows read one step past the state: 0 of 100 shows 1 and 49 shows 50. Anything at or
        // past the end, and an empty transfer, show 100.
        QTest::newRow("0 of 100") << 0 << 100 << 1;
        QTest::newRow("49 of 100") << 49 << 100 << 50;
        QTest::newRow("99 of 100") << 99 << 100 << 100;
        QTest::newRow("100 of 100") << 100 << 100 << 100;
        QTest::newRow("past the end") << 144 << 120 << 100;
        QTest::newRow("nothing to send") << 0 << 0 << 100;
        // 2000000000 × 100 is beyond the range of an int, so this row requires the true value:
        // (2000000000 + 1) × 100 / 2100000000 is 95.2, shown as 95.
        QTest::newRow("large transfer") << 2000000000 << 2100000000 << 95;
        // clang-format on
    }

    void progress()
    {
        QFETCH(int, state);
        QFETCH(int, stateMax);
        QTEST(progressPercent(state, stateMax), "percent");
        MainWindow window;
        // The same numbers passed through the window's slot must land on its progress bar.
        window.deviceProgress(state, stateMax);
        QTEST(window.ui->progressBar->value(), "percent");
    }

    void confirmOrDecline()
    {
        using namespace ImageBuilder;
        // A signed image with one 16-byte record; the debug output reports that size below.
        const QString image = writeFile("good.crp", sign(head() + record(revision1, "0123456789abcdef")));
        Rig rig("NORDA,VKRHX350,S1,1.5.2");
        QVERIFY(rig.window.device);

        // Collects the debug messages the upgrade button logs while it reads the file.
        DebugCapture debug;
        QString title, text;
        chooseFileInNextDialog(image);
        // The No answer is set up before the click, because the message box blocks inside the
        // click.
        answerNextMessageBox(QMessageBox::No, &title, &text);
        rig.window.ui->upgradeButton->click();
        QCOMPARE(title, QStringLiteral("Firmware upgrade"));
        QCOMPARE(text, QStringLiteral("Upgrade firmware from version 1.5.2 to version 1.6?"));
        // Declining sends nothing to the instrument.
        QCOMPARE(rig.peer.drain(50), QByteArray());
        QVERIFY(debug.contains("firmware vendor: \"NORDA\""));
        QVERIFY(debug.contains("firmware model: \"VKRHX350\""));
        QVERIFY(debug.contains("firmware version: \"1.6\""));
        QVERIFY(debug.contains("firmware blob size: 16"));
        // The folder is remembered even when the upgrade is declined.
        QCOMPARE(QSettings().value("/ui/firmware-upgrade-last-path").toString(), dir.path());

        chooseFileInNextDialog(image);
        answerNextMessageBox(QMessageBox::Yes);
        rig.window.ui->upgradeButton->click();
        // Answering Yes makes the window send a reset first; ":system:reset\n" is exactly these 14
        // bytes.
        QCOMPARE(rig.peer.waitForBytes(14), QByteArray(":system:reset\n"));
        QCOMPARE(rig.window.device->upgradeStage, int(Device::UpgradeResetting));
    }

    void invalidFileShowsCriticalBox()
    {
        Rig rig("NORDA,VKRHX350,S1,1.5.2");
        QVERIFY(rig.window.device);
        // A second folder, so the remembered path shows which folder the last accepted file came
        // from.
        QTemporaryDir other;
        const QString bad = other.filePath("broken.crp");
        QFile file(bad);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 500 bytes of 'z', which no image reader accepts.
        file.write(QByteArray(500, 'z'));
        file.close();

        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        chooseFileInNextDialog(bad);
        answerNextMessageBox(QMessageBox::Ok, &title, &text, &icon);
        rig.window.ui->upgradeButton->click();
        QCOMPARE(title, QStringLiteral("Firmware upgrade"));
        QCOMPARE(text, QStringLiteral("Invalid or unsupported firmware file"));
        QCOMPARE(icon, QMessageBox::Critical);
        // A rejected file sends nothing to the instrument.
        QCOMPARE(rig.peer.drain(50), QByteArray());
        // The folder is remembered as soon as a file is accepted.
        QCOMPARE(QSettings().value("/ui/firmware-upgrade-last-path").toString(), other.path());

        // Cancelling the file dialog leaves the remembered folder as it was.
        cancelNextDialog();
        rig.window.ui->upgradeButton->click();
        QCOMPARE(QSettings().value("/ui/firmware-upgrade-last-path").toString(), other.path());
    }

    void transferButtonsRefuseBeforeAnyDialog_data()
    {
        // clang-format off
        QTest::addColumn<bool>("uploadRunning");
        QTest::addColumn<bool>("pressUpgrade");
        QTest::addColumn<QString>("message");
        // Each row starts one kind of transfer and then presses the other kind's button.
        QTest::newRow("upgrade during an upload")
            << true << true << "A calibration upload is under way: firmware upgrade not started";
        QTest::newRow("upload during an upgrade")
            << false << false << "A firmware upgrade is under way: calibration upload not started";
        // clang-format on
    }

    void transferButtonsRefuseBeforeAnyDialog()
    {
        QFETCH(bool, uploadRunning);
        QFETCH(bool, pressUpgrade);
        QFETCH(QString, message);
        Rig rig("NORDA,VKRHX350-BS,S1,1.5.2");
        QVERIFY(rig.window.device);
        // The transfer is started on the device directly, with no dialog.
        if (uploadRunning) {
            QVERIFY(rig.window.device->uploadCalibration(QByteArray(64, 'c')));
        } else {
            QVERIFY(rig.window.device->upgradeFirmware(QByteArray(64, 'f')));
            // Two curve points give the upload button data to send, so the running upgrade is the
            // only reason left to refuse.
            rig.window.curveTemperatures = {4.0, 77.0};
            rig.window.curveVoltages = {1.6, 1.0};
        }
        // Drops what starting the transfer sent, so the later drain sees only what the button
        // press causes.
        rig.peer.drain(40);
        rig.peer.take();

        // A dialog would sit in exec() until answered; this one only records it.
        auto opened = std::make_shared<bool>(false);
        answerNextModal(
            [opened](QWidget *modal) {
                *opened = true;
                if (auto *dialog = qobject_cast<QDialog *>(modal))
                    dialog->reject();
            },
            10);
        (pressUpgrade ? rig.window.ui->upgradeButton : rig.window.ui->sensorUploadButton)->click();
        QTest::qWait(200); // why: time itself, no dialog opens, which only time can show
        QVERIFY(!*opened);
        // Nothing is sent, and the status bar names the transfer that blocked the button.
        QCOMPARE(rig.peer.drain(50), QByteArray());
        QCOMPARE(rig.window.statusBar()->currentMessage(), message);
    }

    void lineStaysQuietDuringATransfer()
    {
        Rig rig("NORDA,VKRHX350-BS,S1,1.5.2");
        QVERIFY(rig.window.device);
        rig.window.device->versionNumber = 0x01050200;
        // A 200-byte image; the first bytes it sends are "@02\n".
        QVERIFY(rig.window.device->upgradeFirmware(QByteArray(200, 'f')));
        QCOMPARE(rig.peer.waitForBytes(4), QByteArray("@02\n"));
        rig.peer.take();
        // Both tabs stay disabled while the transfer runs.
        QVERIFY(!rig.window.ui->tab_2->isEnabled());
        QVERIFY(!rig.window.ui->calibrationTab->isEnabled());

        // Whatever reaches the slots while the transfer runs goes nowhere.
        rig.window.relay1TempSpinChanged(12.5);
        rig.window.saveButtonClicked();
        rig.window.adcCalibrationR1MeasureButtonClicked();
        rig.window.adcCalibrationRealMasureButtonClicked();
        rig.window.adcCalibrationResetButtonClicked();
        rig.window.enableSerialOutputButtonClicked();
        QCOMPARE(rig.peer.drain(50), QByteArray());
        // The refused slots leave a status message saying a transfer is under way.
        QVERIFY(rig.window.statusBar()->currentMessage().startsWith(QStringLiteral("A transfer is under way")));

        // A read-back answer that arrives now does not send the next query.
        rig.window.getParametersStage = 0;
        // The read-back answer advances the stage to 1, but its next query is held back.
        rig.peer.write("cal = vkr\n");
        QCOMPARE(rig.peer.drain(50), QByteArray());
        QCOMPARE(rig.window.getParametersStage, 1);

        // The erase acknowledgement and two write acknowledgements bring the 200-byte transfer to
        // its end.
        rig.peer.write("*ERASE_OK\n*WRITE_OK\n*WRITE_OK\n");
        // The end opens the line again and the read-back goes on.
        QVERIFY(rig.peer.waitFor(":rs232:period?\n").endsWith("\nboot\n:rs232:period?\n"));
        QVERIFY(rig.window.ui->tab_2->isEnabled());
        QVERIFY(rig.window.ui->calibrationTab->isEnabled());
        QCOMPARE(rig.window.ui->upgradeMessageLabel->text(),
                 QStringLiteral("Firmware written; the instrument starts it"));
    }

    void closingDuringATransferSendsNothingMore()
    {
        Rig rig("NORDA,VKRHX350-BS,S1,1.5.2");
        QVERIFY(rig.window.device);
        // The upload is running; its opening bytes are drained so that only what the close causes
        // is seen.
        QVERIFY(rig.window.device->uploadCalibration(QByteArray(64, 'c')));
        rig.peer.drain(40);
        rig.peer.take();
        // A read-back the transfer paused must not go on as the port closes.
        rig.window.getParametersStage = 2;
        // Closing the port during the upload must send nothing more, even with a read-back step
        // pending.
        rig.window.ui->serialPortCloseButton->click();
        QCOMPARE(rig.peer.drain(50), QByteArray());
        // The tabs are enabled again once the port is closed.
        QVERIFY(rig.window.ui->tab_2->isEnabled());
        QVERIFY(rig.window.statusBar()->currentMessage().startsWith("Calibration upload stopped: the port was closed")
                || rig.window.statusBar()->currentMessage() == "Port closed");
    }

    void noPortDoesNothing()
    {
        MainWindow window;
        // With no port open, the click handler stops before the file dialog, so no folder is
        // stored.
        window.firmwareUpgradeButtonClicked();
        QVERIFY(!QSettings().contains("/ui/firmware-upgrade-last-path"));
    }

    void wholeUpgradeAgainstTheSimulator()
    {
        // 64 KiB of varied bytes. Each byte is the top eight bits of i times a 32-bit constant,
        // with the product wrapping in unsigned arithmetic.
        QByteArray build;
        for (int i = 0; i < 64 * 1024; ++i)
            build.append(char((i * 2654435761u) >> 24));
        const QString buildPath = writeFile("app-r2.bin", build);
        const QString image = dir.filePath("release-1.6.crp");
        // The image tool builds one image holding two builds, r1 and r2. The simulator runs
        // revision 2, so only r2's bytes should reach its flash.
        QProcess tool;
        tool.start(QStringLiteral(FROSTGAUGE_IMAGE_EXECUTABLE),
                   {"create", "--output", image, "--version", "1.6", "--build",
                    "r1=" + writeFile("app-r1.bin", "other revision"), "--build", "r2=" + buildPath});
        QVERIFY(tool.waitForFinished(limitMs()));
        QCOMPARE(tool.exitCode(), 0);

        const QString dump = dir.filePath("flash.bin");
        // Version 1.5.2 matches the wording that is checked after the click.
        SimulatorProcess sim({"--revision", "2", "--flash-dump", dump, "--version", "1.5.2"});
        MainWindow window;
        QVERIFY(openPortInWindow(window, sim.path()));
        // The read-back ends before the upgrade is started.
        QTRY_COMPARE_WITH_TIMEOUT(window.getParametersStage, -1, limitMs());
        QTRY_COMPARE_WITH_TIMEOUT(window.ui->modelValue->text(), QStringLiteral("VKRHX350"), limitMs());

        QString text;
        chooseFileInNextDialog(image);
        answerNextMessageBox(QMessageBox::Yes, nullptr, &text);
        window.ui->upgradeButton->click();
        QCOMPARE(text, QStringLiteral("Upgrade firmware from version 1.5.2 to version 1.6?"));
        // The instrument first enters its management firmware; then the stage returns to idle with
        // the bar at 100.
        QTRY_VERIFY_WITH_TIMEOUT(window.device->managementMode, limitMs());
        QTRY_COMPARE_WITH_TIMEOUT(window.device->upgradeStage, int(Device::UpgradeIdle), limitMs());
        QCOMPARE(window.ui->progressBar->value(), 100);

        // Back in its application: identified and read back again.
        QTRY_VERIFY_WITH_TIMEOUT(!window.device->managementMode, limitMs());
        QTRY_COMPARE_WITH_TIMEOUT(window.ui->modelValue->text(), QStringLiteral("VKRHX350"), limitMs());
        QTRY_COMPARE_WITH_TIMEOUT(window.getParametersStage, -1, limitMs());
        // The read-back after the restart brings the display period back.
        QCOMPARE(window.ui->displayRefreshSpin->value(), 500);

        QFile flash(dump);
        QVERIFY(flash.open(QIODevice::ReadOnly));
        // The flash holds exactly the r2 build, not the other revision.
        QCOMPARE(flash.readAll(), build);
    }

    void upgradeThatCannotProceed_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("simulatorOptions");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("retryCompletes");
        QTest::newRow("instrument stays in its application")
            << QStringList{"--stay-in-application"}
            << QString::fromLatin1(Device::NotInManagementFirmware) << false;
        // The third write goes unacknowledged. The message gives the offset and the timeout in
        // seconds, computed as stallTimeoutMs / 1000.
        QTest::newRow("write never acknowledged")
            << QStringList{"--drop-ack", "3"}
            << QStringLiteral("Firmware upgrade stopped: no acknowledgement of the write at offset 224 "
                              "within %1 s. The instrument waits in its management firmware: start "
                              "the upgrade again.").arg(stallTimeoutMs / 1000.0)
            << true;
        // clang-format on
    }

    void upgradeThatCannotProceed()
    {
        QFETCH(QStringList, simulatorOptions);
        QFETCH(QString, message);
        QFETCH(bool, retryCompletes);
        QByteArray build;
        for (int i = 0; i < 1000; ++i)
            build.append(char(i * 11));
        const QString image = dir.filePath("stall.crp");
        QProcess tool;
        tool.start(QStringLiteral(FROSTGAUGE_IMAGE_EXECUTABLE),
                   {"create", "--output", image, "--version", "1.6", "--build", "r1=" + writeFile("stall.bin", build)});
        QVERIFY(tool.waitForFinished(limitMs()));
        const QString dump = dir.filePath("stall-flash.bin");
        // Removed so that a dump left by an earlier row is not read as this row's dump.
        QFile::remove(dump);
        SimulatorProcess sim(simulatorOptions + QStringList{"--flash-dump", dump});
        MainWindow window;
        QVERIFY(openPortInWindow(window, sim.path()));
        QTRY_VERIFY_WITH_TIMEOUT(!window.device->compatId.isEmpty(), limitMs());
        QTRY_COMPARE_WITH_TIMEOUT(window.getParametersStage, -1, limitMs());
        // Shortens the wait for an acknowledgement, so the stall is reported within the test's
        // time.
        window.device->transferTimeoutMs = stallTimeoutMs;

        chooseFileInNextDialog(image);
        answerNextMessageBox(QMessageBox::Yes);
        window.ui->upgradeButton->click();
        // The same message lands on the Upgrade tab and in the status bar.
        QTRY_COMPARE_WITH_TIMEOUT(window.ui->upgradeMessageLabel->text(), message, limitMs());
        QCOMPARE(window.statusBar()->currentMessage(), message);
        // After the stop, the stage is idle and the controls can be used again.
        QCOMPARE(window.device->upgradeStage, int(Device::UpgradeIdle));
        QVERIFY(window.ui->tab_2->isEnabled());
        QVERIFY(window.ui->upgradeButton->isEnabled());

        if (!retryCompletes) {
            // The read-back resumes and ends before the simulator is stopped.
            QTRY_COMPARE_WITH_TIMEOUT(window.getParametersStage, -1, limitMs());
            sim.stop();
            QFile flash(dump);
            // Nothing was written to flash: the dump is either absent or empty.
            QVERIFY(!flash.exists() || (flash.open(QIODevice::ReadOnly) && flash.readAll().isEmpty()));
            return;
        }
        // The instrument waits in its management firmware: the operator starts again.
        QVERIFY(window.device->managementMode);
        chooseFileInNextDialog(image);
        answerNextMessageBox(QMessageBox::Yes);
        window.ui->upgradeButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(window.ui->upgradeMessageLabel->text(),
                                  QStringLiteral("Firmware written; the instrument starts it"), limitMs());
        QTRY_VERIFY_WITH_TIMEOUT(!window.device->managementMode, limitMs());
        QFile flash(dump);
        QVERIFY(flash.open(QIODevice::ReadOnly));
        // The retried upgrade wrote the whole build.
        QCOMPARE(flash.readAll(), build);
    }
};

// Runs the panel tests through the project's shared test main.
FROSTGAUGE_TEST_MAIN(FirmwarePanelTest)
#include "test-firmware-panel.moc"
