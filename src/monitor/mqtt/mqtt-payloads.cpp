/*
 * Builds the topics and payloads the monitor publishes, with no broker involved. The two reading
 * payloads are put together by hand as bytes, so their fields keep a fixed order and their numbers
 * a fixed format. Info, alarm and note payloads go through QJsonObject and compact(). Every
 * timestamp is formatted by isoUtc. The discovery messages pair a config topic, keyed by a
 * sanitized object id, with sensor JSON whose state and availability topics are the instrument
 * topics built here.
 */
#include "monitor/mqtt/mqtt-payloads.h"

#include "drivers/channel-units.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>

namespace {

// Milliseconds since the epoch as ISO 8601 in UTC with milliseconds, e.g. 0 gives
// "1970-01-01T00:00:00.000Z".
QString isoUtc(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// One line with no whitespace; a QJsonObject writes its keys in sorted order, not in insertion
// order, unlike the hand-built readings below.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

namespace MqttPayloads {

// Parts are joined with '/' and nothing is escaped, e.g. ("lab", "cryo1", "temperature") gives
// "lab/cryo1/temperature"; a '/' inside the instrument adds a topic level.
QString instrumentTopic(const QString &prefix, const QString &instrument, const QString &leaf)
{
    return prefix + QLatin1Char('/') + instrument + QLatin1Char('/') + leaf;
}

QString monitorStatusTopic(const QString &prefix, const QString &clientId)
{
    // For example, prefix "lab" and client "m1" give "lab/monitor/m1/status".
    return prefix + QStringLiteral("/monitor/") + clientId + QStringLiteral("/status");
}

QString monitorInfoTopic(const QString &prefix, const QString &clientId)
{
    return prefix + QStringLiteral("/monitor/") + clientId + QStringLiteral("/info");
}

QByteArray monitorInfo(const QStringList &series)
{
    return QJsonDocument(QJsonObject{{"series", QJsonArray::fromStringList(series)}}).toJson(QJsonDocument::Compact);
}

// Kelvin is formatted with 'f' and three decimals, so 4.2134 becomes 4.213; seq is written in
// decimal.
QByteArray reading(qint64 timeMs, double kelvin, qint64 seq, const QString &store)
{
    QByteArray payload = QStringLiteral("{\"time\":\"%1\",\"kelvin\":%2,\"seq\":%3")
                             .arg(isoUtc(timeMs))
                             .arg(kelvin, 0, 'f', 3)
                             .arg(seq)
                             .toUtf8();
    // When store is empty the key is left out, so the result is
    // {"time":"...","kelvin":4.213,"seq":17}.
    if (!store.isEmpty())
        payload += ",\"store\":\"" + store.toLatin1() + '"';
    return payload + '}';
}

QByteArray valueReading(qint64 timeMs, double value, const QString &unit, const QString &state, qint64 seq,
                        const QString &store)
{
    // FloatingPointShortest writes the fewest digits that read back to the same double: 1.2e-6
    // gives "1.2e-06" and 300.0 gives "300".
    QByteArray payload = "{\"time\":\"" + isoUtc(timeMs).toUtf8()
                         + "\",\"value\":" + QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
    if (!unit.isEmpty())
        payload += ",\"unit\":" + QJsonDocument(QJsonArray{unit}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    if (!state.isEmpty())
        payload += ",\"state\":" + QJsonDocument(QJsonArray{state}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    payload += ",\"seq\":" + QByteArray::number(seq);
    if (!store.isEmpty())
        payload += ",\"store\":\"" + store.toLatin1() + '"';
    return payload + '}';
}

QByteArray info(const InstrumentIdentity &identity)
{
    return compact(
        {{"model", identity.model}, {"serial_number", identity.serialNumber}, {"version", identity.version}});
}

// acknowledgedMs is read only when the alarm is raised and acknowledgedBy is not empty.
QByteArray alarm(bool raised, double value, qint64 timeMs, const QString &acknowledgedBy, qint64 acknowledgedMs)
{
    QJsonObject object{{"state", raised ? "raised" : "cleared"}, {"time", isoUtc(timeMs)}};
    // JSON has no NaN or infinity, so a value that is not finite is written as null.
    object.insert(QStringLiteral("value"), std::isfinite(value) ? QJsonValue(value) : QJsonValue());
    // A cleared alarm carries no "acknowledged" key at all; a raised one carries false, or
    // {"by":...,"time":...}.
    if (raised)
        object.insert(QStringLiteral("acknowledged"),
                      acknowledgedBy.isEmpty()
                          ? QJsonValue(false)
                          : QJsonValue(QJsonObject{{"by", acknowledgedBy}, {"time", isoUtc(acknowledgedMs)}}));
    return compact(object);
}

QByteArray note(qint64 timeMs, const QString &text, const QString &author)
{
    return compact({{"time", isoUtc(timeMs)}, {"text", text}, {"author", author}});
}

namespace {

// Home Assistant takes an object id of letters, digits, _ and - only: a name
// with others (a blank, a UTF-8 letter, a channel's ':') gets them as _ and a
// short hash of the whole id, so that two such names stay apart.
QString objectIdOf(const QString &id)
{
    QString objectId = id;
    // Each UTF-16 unit is tested on its own, so a character outside the BMP becomes two
    // underscores; "m1_gauge:pressure" becomes "m1_gauge_pressure" before the suffix.
    for (QChar &c : objectId) {
        if (!(c.unicode() < 128 && (c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-'))))
            c = QLatin1Char('_');
    }
    // The suffix is added only when something was replaced: "_" plus the first 8 hex digits (4
    // bytes) of the SHA-1 of the original UTF-8 id.
    if (objectId != id)
        objectId +=
            QLatin1Char('_')
            + QString::fromLatin1(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    return objectId;
}

void addAvailability(QJsonObject *sensor, const QString &prefix, const QString &instrument)
{
    // The availability topic is the instrument's status topic, whose words come from
    // publishStatus.
    sensor->insert(QStringLiteral("availability_topic"), instrumentTopic(prefix, instrument, QStringLiteral("status")));
    // Every status but online (lost, refused, no answer) is unavailable.
    sensor->insert(QStringLiteral("availability_template"), "{{ 'online' if value == 'online' else 'lost' }}");
    sensor->insert(QStringLiteral("payload_available"), "online");
    sensor->insert(QStringLiteral("payload_not_available"), "lost");
}

} // namespace

Message homeAssistantSensor(const QString &prefix, const QString &clientId, const QString &instrument)
{
    // clientId is part of the id, so instruments with the same name on two monitors become two
    // sensors.
    const QString id = clientId + QLatin1Char('_') + instrument;
    QJsonObject sensor{
        {"name", instrument + QStringLiteral(" temperature")},
        {"unique_id", id},
        {"state_topic", instrumentTopic(prefix, instrument, QStringLiteral("temperature"))},
        {"value_template", "{{ value_json.kelvin }}"},
        {"unit_of_measurement", "K"},
        {"device_class", "temperature"},
        {"state_class", "measurement"},
    };
    addAvailability(&sensor, prefix, instrument);
    // For example, the id "m1_cryo1" needs no change, so the topic is
    // "homeassistant/sensor/m1_cryo1/config".
    return {QStringLiteral("homeassistant/sensor/%1/config").arg(objectIdOf(id)), compact(sensor)};
}

Message homeAssistantChannel(const QString &prefix, const QString &clientId, const QString &series,
                             const QString &instrument, const QString &unit, bool state)
{
    const QString id = clientId + QLatin1Char('_') + series;
    // The series name is used with ':' turned into a space, so "gauge:pressure" is named "gauge
    // pressure".
    QJsonObject sensor{
        {"name", QString(series).replace(QLatin1Char(':'), QLatin1Char(' '))},
        {"unique_id", id},
        {"state_topic", instrumentTopic(prefix, series, QStringLiteral("value"))},
        {"value_template", state ? "{{ value_json.state }}" : "{{ value_json.value }}"},
    };
    // A state channel gets no state_class, unit or device class, so its value_template yields the
    // state word as text.
    if (!state) {
        sensor.insert(QStringLiteral("state_class"), "measurement");
        if (!unit.isEmpty())
            sensor.insert(QStringLiteral("unit_of_measurement"), unit);
        // A device class is added only when findChannelUnit returns an entry whose deviceClass
        // string is not empty.
        const ChannelUnit *known = findChannelUnit(unit);
        if (known && *known->deviceClass)
            sensor.insert(QStringLiteral("device_class"), QString::fromLatin1(known->deviceClass));
    }
    // Availability follows the instrument, not the series, so all of an instrument's channels go
    // unavailable together.
    addAvailability(&sensor, prefix, instrument);
    return {QStringLiteral("homeassistant/sensor/%1/config").arg(objectIdOf(id)), compact(sensor)};
}

} // namespace MqttPayloads
