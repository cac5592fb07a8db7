/*
 * Drives one instrument over a serial port or over an already open QIODevice. Bytes are read in
 * bounded pieces and framed into lines, and each line is dispatched by its prefix. Commands go
 * back through one write path that listen-only mode can silence. openPort or openLink must come
 * first: both go through startLink, which sets link and sends the opening sequence, and closePort
 * undoes that, ending any running transfer as failed. Identification replies fill the identity
 * fields and lead either to an immediate identified signal or to a compatibility query. Management
 * resets and acknowledgement lines tie reply handling to the transfer steps and their timer.
 */
#include "device/device-serial.h"

#include "device/compat-ids.h"
#include "device/log-categories.h"
#include "device/port-write.h"
#include "device/protocol.h"
#include "device/wire-values.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QSerialPort>
#include <QStringList>

#include <QTimer>
#include <algorithm>

#include <cmath>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#endif

// The timer is single-shot: it is restarted for each awaited step, and on timeout it ends the
// transfer through transferTimedOut.
Device::Device(QObject *parent) : QObject(parent), transferTimer(new QTimer(this))
{
    // Registering Transfer lets transferStarted and transferEnded carry it over queued
    // connections.
    qRegisterMetaType<Device::Transfer>();
    transferTimer->setSingleShot(true);
    connect(transferTimer, &QTimer::timeout, this, &Device::transferTimedOut);
}

Device::~Device() = default;

bool Device::openPort(const QString &name)
{
    // Opening again closes the current port or link first, which ends a running transfer as
    // failed.
    if (port || link)
        close();

    port = new QSerialPort(name, this);
    port->setBaudRate(QSerialPort::Baud115200, QSerialPort::AllDirections);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    // The port's read buffer is bounded at 64 KiB, and readPiece takes at most 16 KiB of it per
    // turn.
    port->setReadBufferSize(64 * 1024);
    // On failure the closed port object stays in port and link stays null, so no write reaches it
    // until the next open or close.
    if (!port->open(QIODevice::ReadWrite))
        return false;

    port->flush();
    connect(port, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) { handlePortError(error); });
    startLink(port);
    return true;
}

void Device::openLink(QIODevice *other)
{
    if (port || link)
        close();
    // The lambda's context is this, so closePort's disconnect of the link from this removes it
    // along with the readyRead connection.
    connect(other, &QIODevice::readChannelFinished, this, [this] {
        closePort(QStringLiteral("the connection was lost (the link closed)"));
        emit connectionLost(QStringLiteral("the link closed"));
    });
    startLink(other);
}

void Device::startLink(QIODevice *io)
{
    link = io;
    // Leftovers from the previous link are dropped, so a partial line does not run into the new
    // link's first line.
    receiveBuffer.clear();
    discardingLine = false;
    connect(link, &QIODevice::readyRead, this, &Device::serialRead);
    // The opening sequence goes through serialSendCommand, so in listen-only mode it is not
    // written.
    serialSendCommand(QString::fromLatin1(Protocol::OpeningSequence));
}

bool Device::close()
{
    closePort(QStringLiteral("the port was closed"));
    return true;
}

void Device::closePort(const QString &transferEndReason)
{
    // The port goes first: whatever the end of a transfer sets off in its
    // receivers finds nothing to write to.
    const bool transferring = activeTransfer() != NoTransfer;
    // deleteLater rather than delete, because closePort can run inside the port's own
    // errorOccurred emission. A link from openLink is only disconnected, not closed: it stays its
    // owner's.
    if (port) {
        port->close();
        port->deleteLater();
        port = nullptr;
    } else if (link) {
        disconnect(link, nullptr, this, nullptr);
    }
    link = nullptr;
    // Whether a transfer was running is read before the port goes; the transfer ends only after
    // link is null.
    if (transferring)
        endTransfer(false, transferEndReason);
}

void Device::serialSendCommand(const QString &command)
{
    sendBytes(command.toUtf8());
}

void Device::forwardBytes(const QByteArray &bytes)
{
    writeToLink(bytes);
}

QString Device::portErrorString() const
{
    return port ? port->errorString() : QString();
}

bool Device::waitForWritten(int ms)
{
    // Writes to a link that is not a serial port are not waited for, so the answer is true.
    return !port || port->waitForBytesWritten(ms);
}

qint64 Device::bytesNotYetSent() const
{
    if (!link || !link->isOpen())
        return 0;
    qint64 waiting = link->bytesToWrite();
#ifdef Q_OS_UNIX
    int queued = 0;
    // TIOCOUTQ adds what the terminal driver still holds for output; if the ioctl fails, only Qt's
    // buffered count is returned.
    if (port && ::ioctl(int(port->handle()), TIOCOUTQ, &queued) == 0)
        waiting += queued;
#endif
    return waiting;
}

void Device::sendBytes(const QByteArray &bytes)
{
    if (!listenOnly)
        writeToLink(bytes);
}

void Device::writeToLink(const QByteArray &bytes)
{
    // After a failed open the port object exists but is closed: nothing to write to.
    if (!link || !link->isOpen())
        return;
    // A serial port is written through writeNow; any other link gets a plain write.
    if (port)
        writeNow(port, bytes);
    else
        link->write(bytes);
}

QString Device::lostPortReason(int error, const QString &systemText)
{
    // The system's words for a vanished port ("Unknown error", "Inappropriate
    // ioctl for device") tell an operator little; they follow in brackets.
    const QString words = error == QSerialPort::ResourceError
                              ? QStringLiteral("the port closed: cable pulled or device gone")
                              : QStringLiteral("the port could not be read: cable pulled or device gone");
    // A ResourceError with the text "Inappropriate ioctl for device" yields "the port closed:
    // cable pulled or device gone (Inappropriate ioctl for device)"; with "Unknown error" or no
    // text, only the words are returned.
    if (systemText.isEmpty() || systemText == QLatin1String("Unknown error"))
        return words;
    return QStringLiteral("%1 (%2)").arg(words, systemText);
}

void Device::handlePortError(int error)
{
    // A vanished port keeps reporting errors from its read notifier (a hung-up
    // pseudo-terminal does so without pause), so the link ends at the first one.
    if (!port || (error != QSerialPort::ResourceError && error != QSerialPort::ReadError))
        return;
    // Only resource and read errors get this far; any other kind, or an error arriving once port
    // is null, changes nothing. The port is closed before connectionLost, so receivers find it
    // gone.
    const QString reason = lostPortReason(error, port->errorString());
    closePort(QStringLiteral("the connection was lost (%1)").arg(reason));
    emit connectionLost(reason);
}

void Device::serialRead()
{
    // With a piece already due at the next turn, new bytes wait for it.
    if (!readSoon)
        readPiece();
}

void Device::readPiece()
{
    if (!link)
        return;
    const qint64 available = link->bytesAvailable();
    if (available <= 0)
        return;
    // A piece at a time, the rest at the next turn of the loop: a line that
    // floods does not keep the program from everything else.
    QIODevice *reading = link;
    // With 40 KiB waiting, 16 KiB are taken now, 16 KiB at the next turn and 8 KiB at the one
    // after.
    receiveBytes(link->read(qMin<qint64>(available, ReadPieceBytes)));
    // Handling the piece can close or replace the link; then no follow-up is scheduled for the old
    // one. readSoon is cleared before the deferred read so that read can schedule the next one.
    if (link == reading && link->bytesAvailable() > 0 && !readSoon) {
        readSoon = true;
        QTimer::singleShot(0, this, [this] {
            readSoon = false;
            readPiece();
        });
    }
}

void Device::receiveBytes(const QByteArray &bytes)
{
    emit bytesReceived(bytes);
    QByteArray chunk = bytes;
    // A CRLF pair thus becomes two line feeds, and the empty line between them is dropped in
    // serialParseLine.
    chunk.replace('\r', '\n');
    receiveBuffer.append(chunk);
    serialParse();
}

void Device::serialParse()
{
    // Lines are handed on in order; the consumed bytes are removed once at the
    // end rather than line by line, which would cost quadratic time on a large read.
    int start = 0;
    for (;;) {
        const int end = receiveBuffer.indexOf('\n', start);
        if (end < 0)
            break;
        const int length = end - start;
        // The first terminator after an overflow ends the skipped line, whatever its length.
        if (discardingLine) {
            discardingLine = false;
        } else if (length > MaxLineLength) {
            // A complete line over the limit is dropped whole.
            qCDebug(lcDevice) << "discarding overlong line of" << length << "bytes";
        } else {
            serialParseLine(receiveBuffer.mid(start, length));
        }
        start = end + 1;
    }
    // After this only an unterminated tail stays in the buffer.
    receiveBuffer.remove(0, start);

    // An unterminated tail over the limit is cleared and the rest of that line skipped. For
    // example, 5000 bytes with no terminator are cleared, then when "abc\nxyz" arrives "abc" is
    // dropped and parsing resumes at "xyz".
    if (receiveBuffer.size() > MaxLineLength) {
        if (!discardingLine)
            qCDebug(lcDevice) << "discarding overlong line of more than" << MaxLineLength << "bytes";
        receiveBuffer.clear();
        discardingLine = true;
    }
}

void Device::serialParseLine(const QByteArray &line)
{
    if (line.isEmpty())
        return;

    // The text stops at the first NUL, while the strict check below looks at the raw bytes, NUL
    // included.
    const int nul = line.indexOf('\0');
    const QString text = QString::fromUtf8(line.constData(), nul < 0 ? line.size() : nul);

    using namespace Protocol;
    // Each announcement of the restart is progress of the reset step: its
    // clock starts again, so only a silent instrument runs out of time.
    const bool announcement = text.startsWith(QLatin1String(ResetAnnouncement))
                              || text.startsWith(QLatin1String(BootstrapAnnouncement))
                              || text.startsWith(QLatin1String(ManagementAnnouncement))
                              || text.startsWith(QLatin1String(ApplicationAnnouncement));
    // Any of the four announcements restarts the step clock while an upgrade waits out the reset.
    if (announcement && upgradeStage == UpgradeResetting)
        awaitInstrument();

    // Prefixes are tried in this order, so a line matching an earlier prefix never reaches a later
    // branch; a parameter line is one that matched none of them and holds the separator.
    if (text.startsWith(QLatin1String(ResetAnnouncement))) {
        emit deviceReset();
    } else if (text.startsWith(QLatin1String(BootstrapAnnouncement))) {
        // While a reset to management is pending, the bootstrap announcement is answered with the
        // break command.
        if (managementRequested)
            serialSendCommand(QString::fromLatin1(BootstrapBreak));
    } else if (text.startsWith(QLatin1String(ManagementAnnouncement))) {
        // Both firmware announcements are answered with an identification query, whose reply
        // reaches handleIdentification.
        serialSendCommand(QString::fromLatin1(IdentifyQuery));
    } else if (text.startsWith(QLatin1String(ApplicationAnnouncement))) {
        serialSendCommand(QString::fromLatin1(IdentifyQuery));
        emit deviceRestarted();
    } else if (text.startsWith(QLatin1String(TemperaturePrefix))) {
        // In strict mode any byte below space, or DEL, discards the whole line; bytes of 0x80 and
        // above count as text.
        if (strictReadings
            && std::any_of(line.cbegin(), line.cend(), [](char c) { return (c >= 0 && c < ' ') || c == '\x7f'; }))
            return;
        // The number runs up to an optional unit. "inf" and "nan" convert too,
        // but are no reading (and an infinite one would bring the plot's scale down).
        QStringRef number = text.midRef(int(sizeof TemperaturePrefix) - 1);
        // sizeof counts the array's terminating NUL, hence the minus one for the lengths of prefix
        // and unit.
        if (number.endsWith(QLatin1String(TemperatureUnit)))
            number.chop(int(sizeof TemperatureUnit) - 1);
        bool ok = false;
        const double value = number.toDouble(&ok);
        if (ok && std::isfinite(value))
            emit temperatureChanged(value);
    } else if (text.startsWith(QLatin1String(IdentificationPrefix))) {
        handleIdentification(text);
    } else if (text.startsWith(QLatin1String(CompatPrefix))) {
        // Only a known instrument's answer counts: another device that happens
        // to answer "@00" is still not identified.
        if (!isIdentified) {
            qCDebug(lcDevice) << "compatibility answer without an identification ignored:" << text;
        } else {
            // The compatibility id is the hex text after the prefix, decoded to bytes; identified
            // follows only once it is set.
            compatId = QByteArray::fromHex(text.mid(int(sizeof CompatPrefix) - 1).toUtf8());
            emit identified();
        }
    } else if (text.startsWith(QLatin1String(CalibrationEraseDone))
               || text.startsWith(QLatin1String(CalibrationWriteDone))) {
        // Each acknowledgement line advances the running transfer by one step.
        uploadCalibrationStep();
    } else if (text.startsWith(QLatin1String(FlashEraseOk)) || text.startsWith(QLatin1String(FlashWriteOk))) {
        upgradeFirmwareStep();
    } else if (text.contains(QLatin1String(ParameterSeparator))) {
        const QStringList parts = text.split(QLatin1String(ParameterSeparator));
        // Exactly one separator is accepted; a line that splits into more parts is dropped without
        // a word.
        if (parts.size() == 2)
            emit parameterReceived(parts.at(0), parts.at(1));
    } else {
        qCDebug(lcDevice) << "message from device: " << text;
    }
}

void Device::reportForeign(const QString &text)
{
    // The answer stays in foreignIdentification until a supported identification clears it.
    isIdentified = false;
    foreignIdentification = text;
    qCDebug(lcDevice) << "not a VKRHX350:" << text;
    emit unknownInstrument(text);
}

void Device::handleIdentification(const QString &text)
{
    // Cleared first, so a failed re-identification leaves no stale identified state.
    isIdentified = false;
    const QStringList parts = text.split(QLatin1Char(','));
    // Four comma-separated fields, in the order maker, model, serial number and version. They are
    // stored even when the maker is another; any other count of fields leaves the earlier values
    // in place.
    if (parts.size() == 4) {
        manufacturer = parts.at(0);
        model = parts.at(1);
        serialNumber = parts.at(2);
        version = parts.at(3);
        versionNumber = packVersion(version);

        if (manufacturer == QLatin1String(Protocol::Manufacturer)) {
            bool supported = true;
            if (model == QLatin1String(Protocol::ManagementModel)) {
                isIdentified = true;
                managementMode = true;
            } else if (model == QLatin1String(Protocol::ApplicationModel)) {
                managementMode = false;
                isIdentified = true;
            } else {
                supported = false;
            }
            if (supported) {
                foreignIdentification.clear();
                // Versions up to LegacyVersionLast get a fixed compatibility id and count as
                // identified at once; newer ones are asked for their id and become identified when
                // the compatibility line arrives.
                if (versionNumber <= Protocol::LegacyVersionLast) {
                    compatId = compatIdBytes(uuid_compat_stm32g071kb_r1);
                    emit identified();
                } else {
                    serialSendCommand(QString::fromLatin1(Protocol::CompatQuery));
                }
            }
        }
    }
    // Any answer that leaves isIdentified false is reported as foreign: a wrong field count,
    // another maker or an unknown model.
    if (!isIdentified)
        reportForeign(text);

    // The first identification after a management reset settles the request, whatever it says, and
    // the flag clears either way.
    if (managementRequested) {
        managementRequested = false;
        // Outside an upgrade's reset stage, deviceManagementMode is emitted without checking the
        // answer; receivers can read inManagementMode for the actual mode.
        if (upgradeStage != UpgradeResetting) {
            emit deviceManagementMode();
        } else if (isIdentified && managementMode) {
            // Only an identified instrument running its management firmware moves the upgrade on
            // to its erase step.
            upgradeStage = UpgradeErase;
            upgradeFirmwareStep();
        } else {
            // Erasing would wipe the running application (or a stranger's
            // flash) with no management firmware to write it back.
            qCDebug(lcDevice) << "upgrade not started: after the reset the instrument answered" << text;
            endTransfer(false, QString::fromLatin1(NotInManagementFirmware));
        }
    }
}

void Device::reset(ResetMode mode)
{
    // Without a link nothing is sent and no management request is recorded.
    if (!link)
        return;
    serialSendCommand(QString::fromLatin1(Protocol::SystemReset));
    // The flag makes the next identification reply settle the reset, in handleIdentification.
    if (mode == ResetToManagement)
        managementRequested = true;
}

void Device::provision() {}

bool Device::sendVoltQuery(const char *query)
{
    // versionNumber is 0 before any identification, so no voltage query is sent until a version
    // above VoltQueriesAfter has been reported.
    if (versionNumber <= Protocol::VoltQueriesAfter)
        return false;
    serialSendCommand(QString::fromLatin1(query));
    return true;
}

bool Device::measureRaw()
{
    return sendVoltQuery(Protocol::VoltRawQuery);
}

bool Device::measureUncalibrated()
{
    return sendVoltQuery(Protocol::VoltUncalibratedQuery);
}

bool Device::measureCalibrated()
{
    return sendVoltQuery(Protocol::VoltCalibratedQuery);
}

void Device::sendADCCalibration(double offset, double slope)
{
    qint32 scaledOffset = 0;
    qint32 scaledSlope = 0;
    // Nothing is sent when the scaled values do not fit the 32-bit fields; the reason goes to the
    // debug log.
    if (!scaleAdcCalibration(offset, slope, &scaledOffset, &scaledSlope)) {
        qCDebug(lcDevice) << "calibration not sent: offset" << offset << "slope" << slope
                          << "do not fit the instrument's 32-bit fields";
        return;
    }
    const QString command =
        QString::asprintf(Protocol::AdcCalibrationFormat, quint32(scaledOffset), quint32(scaledSlope));
    qCDebug(lcDevice) << "calibration command" << command;
    serialSendCommand(command);
}
