// Choosing, opening and closing the port from the window, and losing it.

#include "device/device-serial.h"
#include "device/port-list.h"
#include "device/port-reconnect.h"
#include "support/process-cpu.h"
#include "support/pty-peer.h"
#include "support/test-main.h"
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QStatusBar>

#include <memory>

namespace {
// Everything the window sends when a port opens, 8 bytes in all (one control byte, a newline, then
// "*idn?" and a newline). That is why each test below waits for exactly 8 bytes from the peer and
// compares them to this.
const QByteArray openingBytes("\x03\n*idn?\n");
} // namespace

class WindowConnectionTest : public QObject
{
    Q_OBJECT

private:
    // Checks every control that depends on the connection against one state. The port choice and
    // the open button are enabled only while closed. Close, apply, sensor upload and upgrade are
    // enabled only while open. It is called after each open, close or loss, so a state left
    // half-changed shows up.
    static void expectAvailability(MainWindow &window, bool open)
    {
        QCOMPARE(window.ui->serialPortCombo->isEnabled(), !open);
        QCOMPARE(window.ui->serialPortOpenButton->isEnabled(), !open);
        QCOMPARE(window.ui->serialPortCloseButton->isEnabled(), open);
        QCOMPARE(window.ui->applyButton->isEnabled(), open);
        QCOMPARE(window.ui->sensorUploadButton->isEnabled(), open);
        QCOMPARE(window.ui->upgradeButton->isEnabled(), open);
        // These keep their state whatever the connection does.
        QVERIFY(window.ui->serialPortsRefreshButton->isEnabled());
        QVERIFY(window.ui->saveButton->isEnabled());
        QVERIFY(window.ui->sensorFileChooseButton->isEnabled());
        QVERIFY(window.ui->relay1TempSpin->isEnabled());
    }

    // Selects the entry whose item data is the path. A failing QVERIFY here returns from this
    // helper only, so the caller goes on with the old selection, but the test is already marked
    // failed.
    static void selectPort(MainWindow &window, const QString &path)
    {
        const int index = window.ui->serialPortCombo->findData(path);
        QVERIFY(index >= 0);
        window.ui->serialPortCombo->setCurrentIndex(index);
    }

private slots:
    // Each test starts with no remembered port and no extra ports. Both the settings and the
    // environment variable outlive a window, and would otherwise decide which entry a later test
    // finds current.
    void init()
    {
        QSettings().clear();
        qunsetenv("FROSTGAUGE_EXTRA_PORTS");
    }

    // Each row gives port name, manufacturer, description and serial number. Empty parts are
    // dropped and the rest are joined with ", " in brackets after the name: "COM3", "M", "D", ""
    // gives "COM3 (M, D)", and all three empty gives the bare name.
    void displayText_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("port");
        QTest::addColumn<QString>("text");
        QTest::newRow("all empty") << QStringList{"COM1", "", "", ""} << "COM1";
        QTest::newRow("manufacturer and description")
            << QStringList{"COM3", "M", "D", ""} << "COM3 (M, D)";
        QTest::newRow("serial number only") << QStringList{"ttyUSB0", "", "", "S1"} << "ttyUSB0 (S1)";
        QTest::newRow("all three") << QStringList{"ttyACM0", "FTDI", "USB UART", "A9X"}
                                   << "ttyACM0 (FTDI, USB UART, A9X)";
        // clang-format on
    }

    void displayText()
    {
        QFETCH(QStringList, port);
        QTEST(portDisplayText(port.at(0), port.at(1), port.at(2), port.at(3)), "text");
    }

    void extraPortsAndRememberedPort()
    {
        // The empty piece between "::" adds no entry: the two paths are the last two items of the
        // list, with text and data both the path.
        qputenv("FROSTGAUGE_EXTRA_PORTS", "/dev/pts/9991::/dev/pts/9992");
        {
            MainWindow window;
            const int count = window.ui->serialPortCombo->count();
            QVERIFY(count >= 2);
            QCOMPARE(window.ui->serialPortCombo->itemText(count - 2), QStringLiteral("/dev/pts/9991"));
            QCOMPARE(window.ui->serialPortCombo->itemData(count - 1).toString(), QStringLiteral("/dev/pts/9992"));
            // Nothing remembered and no COM1: the first entry is current.
            QCOMPARE(window.ui->serialPortCombo->currentIndex(), 0);
        }
        // A remembered name that is in the list becomes current when the window is built.
        QSettings().setValue("/serial/port-name", "/dev/pts/9992");
        MainWindow window;
        QCOMPARE(window.ui->serialPortCombo->currentData().toString(), QStringLiteral("/dev/pts/9992"));
        // A remembered name no longer in the list, seen on refresh, falls back to the first entry.
        QSettings().setValue("/serial/port-name", "/dev/ttyGONE");
        window.ui->serialPortsRefreshButton->click();
        QCOMPARE(window.ui->serialPortCombo->currentIndex(), 0);
    }

    void openCloseAndOpenAgain()
    {
        PtyPeer peer;
        qputenv("FROSTGAUGE_EXTRA_PORTS", peer.path().toLocal8Bit());
        MainWindow window;
        expectAvailability(window, false);
        selectPort(window, peer.path());

        // Opening makes the device a child of the window, locks the port choice, remembers the
        // path in the settings and sends the opening bytes.
        window.ui->serialPortOpenButton->click();
        QVERIFY(window.device);
        QCOMPARE(window.device->parent(), &window);
        expectAvailability(window, true);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Ready"));
        QCOMPARE(QSettings().value("/serial/port-name").toString(), peer.path());
        QCOMPARE(peer.waitForBytes(8), openingBytes);

        Device *first = window.device;
        // Opening again while a port is open keeps the same device rather than making a second
        // one.
        window.serialPortOpenButtonClicked();
        QCOMPARE(window.device, first);

        // Refresh while open rebuilds the list and follows the open port's name.
        window.ui->serialPortsRefreshButton->click();
        QCOMPARE(window.ui->serialPortCombo->currentData().toString(), peer.path());
        QVERIFY(!window.ui->serialPortCombo->isEnabled());

        // Closing clears the device and returns every control to the closed state.
        window.ui->serialPortCloseButton->click();
        QVERIFY(!window.device);
        expectAvailability(window, false);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Port closed"));

        // Drops what the first opening sent, so the reopening's 8 bytes are compared on their own.
        peer.take();
        window.ui->serialPortOpenButton->click();
        QVERIFY(window.device);
        QCOMPARE(peer.waitForBytes(8), openingBytes);
        // Quit with a port open closes it first and leaves the same message as the close button.
        window.ui->actionQuit->trigger();
        QVERIFY(!window.device);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Port closed"));
    }

    void failedOpenCanBeRetried()
    {
        qputenv("FROSTGAUGE_EXTRA_PORTS", "/nonexistent/ttyNOPE");
        MainWindow window;
        selectPort(window, QStringLiteral("/nonexistent/ttyNOPE"));
        // A failed open leaves no device and the controls closed. It also remembers nothing, so
        // the same window can still open another port.
        window.ui->serialPortOpenButton->click();
        QVERIFY(!window.device);
        expectAvailability(window, false);
        QVERIFY(
            window.statusBar()->currentMessage().startsWith(QStringLiteral("Cannot open port /nonexistent/ttyNOPE: ")));
        // The prefix "Cannot open port /nonexistent/ttyNOPE: " is 39 characters, so more than 40
        // means at least two characters of reason follow it.
        QVERIFY(window.statusBar()->currentMessage().size() > 40);
        QVERIFY(!QSettings().contains("/serial/port-name"));

        PtyPeer peer;
        qputenv("FROSTGAUGE_EXTRA_PORTS", peer.path().toLocal8Bit());
        // Refresh reads the environment variable again, which is how the new peer becomes
        // selectable in the same window.
        window.ui->serialPortsRefreshButton->click();
        selectPort(window, peer.path());
        window.ui->serialPortOpenButton->click();
        QVERIFY(window.device);
        QCOMPARE(peer.waitForBytes(8), openingBytes);
    }

    // With the list emptied, the open button does nothing and the status keeps the window's
    // initial "Port closed".
    void openWithNoEntryDoesNothing()
    {
        MainWindow window;
        window.ui->serialPortCombo->clear();
        window.ui->serialPortOpenButton->click();
        QVERIFY(!window.device);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Port closed"));
    }

    void hangUpReturnsToClosedStateWithoutBusyLoop()
    {
        auto peer = std::make_unique<PtyPeer>();
        qputenv("FROSTGAUGE_EXTRA_PORTS", peer->path().toLocal8Bit());
        MainWindow window;
        selectPort(window, peer->path());
        window.ui->serialPortOpenButton->click();
        QCOMPARE(peer->waitForBytes(8), openingBytes);

        // After a hang-up the window drops the device by itself. The reconnector is not left
        // waiting, since a pseudo-terminal's number may go to another program.
        peer->hangUp();
        QTRY_VERIFY_WITH_TIMEOUT(!window.device, limitMs());
        expectAvailability(window, false);
        QVERIFY(window.statusBar()->currentMessage().startsWith(
            QStringLiteral("Connection lost: the port closed: cable pulled or device gone")));
        QVERIFY(!window.statusBar()->currentMessage().contains("Unknown error"));
        // A pseudo-terminal's number goes to the next program that asks: not waited for.
        QVERIFY(!window.statusBar()->currentMessage().contains("waiting for"));
        QVERIFY(!window.reconnector->isWaiting());

        // Process CPU over one idle second: less than 0.2 s used means nothing keeps polling the
        // lost port.
        const double before = processCpuSeconds();
        QTest::qWait(1000); // why: time itself, the CPU a second of waiting costs
        QVERIFY2(processCpuSeconds() - before < 0.2, "the lost port keeps the process busy");

        // A new peer opened after the loss behaves like a first opening and shows "Ready".
        PtyPeer next;
        qputenv("FROSTGAUGE_EXTRA_PORTS", next.path().toLocal8Bit());
        window.ui->serialPortsRefreshButton->click();
        selectPort(window, next.path());
        window.ui->serialPortOpenButton->click();
        QVERIFY(window.device);
        QCOMPARE(next.waitForBytes(8), openingBytes);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Ready"));
    }

    void deviceResetMessageLastsTwoSeconds()
    {
        PtyPeer peer;
        qputenv("FROSTGAUGE_EXTRA_PORTS", peer.path().toLocal8Bit());
        MainWindow window;
        selectPort(window, peer.path());
        window.ui->serialPortOpenButton->click();
        // How long the message stood, from the status bar's own changes: a busy
        // machine can only make it stand longer.
        QElapsedTimer shown;
        // Stays -1 unless the message was first shown and then cleared, so a clear that never came
        // fails the check below.
        qint64 stoodMs = -1;
        connect(window.statusBar(), &QStatusBar::messageChanged, &window, [&](const QString &text) {
            if (text == QLatin1String("Device reset"))
                shown.start();
            else if (text.isEmpty() && shown.isValid())
                stoodMs = shown.elapsed();
        });
        // The line the instrument sends on a reset. The window shows "Device reset" for a timed
        // stretch and then clears it.
        peer.write("*RESET booting\n");
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), QStringLiteral("Device reset"), limitMs());
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), QString(), limitMs());
        // A coarse timer may fire up to 5 % early, and the status bar starts it
        // just before it shows the message, so a little under 1900 ms is right.
        QVERIFY2(stoodMs >= 1800, qPrintable(QString::number(stoodMs)));
        // Restart and update checks change nothing in the window.
        window.ui->actionCheckForUpdates->trigger();
        // Called directly, the restart slot leaves the already empty status bar empty.
        window.deviceRestarted();
        QCOMPARE(window.statusBar()->currentMessage(), QString());
    }

    // With no port open, Quit only hides the window.
    void quitWithoutPortClosesWindow()
    {
        MainWindow window;
        window.show();
        QVERIFY(window.isVisible());
        window.ui->actionQuit->trigger();
        QVERIFY(!window.isVisible());
    }
};

FROSTGAUGE_TEST_MAIN(WindowConnectionTest)
#include "test-window-connection.moc"
