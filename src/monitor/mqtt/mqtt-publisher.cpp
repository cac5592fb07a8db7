/*
 * Sits between the monitor and an MqttClient and turns readings, statuses and events into
 * MqttPayloads messages. Each reading goes out retained, and its mid is kept in m_inFlight until
 * acknowledged(), which records that seq as acknowledged in the HistoryStore. Each connected()
 * sends again the monitor info, the retained states, the discovery messages and the queued notes.
 * It then opens a replay cursor for every series that has readings past its acknowledged seq, and
 * replayMore() feeds those readings in chunks. publishReading() publishes nothing for a series
 * while its cursor is open. The m_inFlight limit also sends live readings back through the store
 * when the broker stops acknowledging.
 */
#include "monitor/mqtt/mqtt-publisher.h"

#include <QJsonDocument>

#include "monitor/mqtt/mqtt-client.h"
#include "monitor/mqtt/mqtt-payloads.h"

#include <QTimer>

#include <limits>

namespace {

// Readings queued at once while the backlog is sent: memory stays bounded
// whatever the length of the outage.
constexpr int ReplayChunk = 2000;
// Once this many messages are unacknowledged, replayMore queues no further series and live
// readings wait in the store; replay starts again when acknowledgements bring the count below 500.
constexpr int MaxInFlight = 1000;

} // namespace

// m_instruments keeps the series in the order given, and m_series is keyed by name; a duplicate
// name would be listed twice but kept once in the hash.
MqttPublisher::MqttPublisher(const MqttConfig &config, HistoryStore *store, const QVector<SeriesInfo> &series,
                             QObject *parent)
    : QObject(parent), m_config(config), m_store(store), m_client(new MqttClient(config, this))
{
    for (const SeriesInfo &info : series) {
        m_instruments << info.name;
        m_series.insert(info.name, info);
    }
    connect(m_client, &MqttClient::connected, this, &MqttPublisher::connected);
    connect(m_client, &MqttClient::disconnected, this, &MqttPublisher::disconnected);
    connect(m_client, &MqttClient::acknowledged, this, &MqttPublisher::acknowledged);
}

QString MqttPublisher::topic(const QString &instrument, const QString &leaf) const
{
    return MqttPayloads::instrumentTopic(m_config.topicPrefix, instrument, leaf);
}

// A series missing from m_series, or measured in kelvin, goes to the temperature topic; any other
// series goes to the value topic with its unit and state word, e.g. "gauge:pressure" goes to
// PREFIX/gauge:pressure/value.
MqttPayloads::Message MqttPublisher::readingMessage(const QString &series, qint64 timeMs, double value,
                                                    qint64 seq) const
{
    const auto info = m_series.constFind(series);
    if (info == m_series.constEnd() || info->isKelvin())
        return {topic(series, QStringLiteral("temperature")),
                MqttPayloads::reading(timeMs, value, seq, m_store->storeId())};
    return {topic(series, QStringLiteral("value")),
            MqttPayloads::valueReading(timeMs, value, info->unit, info->stateWord(value), seq, m_store->storeId())};
}

bool MqttPublisher::start(bool persistentSession)
{
    return m_client->start(MqttPayloads::monitorStatusTopic(m_config.topicPrefix, m_config.clientId),
                           persistentSession);
}

void MqttPublisher::stop()
{
    m_client->stop();
}

// The order here matters: the info, retained states, discovery messages and notes all go out
// before the backlog, and the backlog goes out before any live reading, because publishReading is
// silent for any series with an open cursor.
void MqttPublisher::connected()
{
    // Which series are this monitor's: an archive takes no others from it.
    m_client->publish(MqttPayloads::monitorInfoTopic(m_config.topicPrefix, m_config.clientId),
                      MqttPayloads::monitorInfo(m_instruments), true);
    // These are every retained payload sent through publishRetained, including those that failed
    // while the broker was away.
    for (auto it = m_retained.constBegin(); it != m_retained.constEnd(); ++it)
        m_client->publish(it.key(), it.value(), true);
    if (m_config.homeAssistant) {
        for (const SeriesInfo &info : qAsConst(m_series)) {
            const MqttPayloads::Message sensor =
                info.channel.isEmpty()
                    ? MqttPayloads::homeAssistantSensor(m_config.topicPrefix, m_config.clientId, info.name)
                    : MqttPayloads::homeAssistantChannel(m_config.topicPrefix, m_config.clientId, info.name,
                                                         info.instrument, info.unit, !info.states.isEmpty());
            m_client->publish(sensor.topic, sensor.payload, true);
        }
    }
    for (const MqttPayloads::Message &note : qAsConst(m_unsentNotes))
        m_client->publish(note.topic, note.payload, false);
    m_unsentNotes.clear();
    // What the broker missed, from the store, before any live reading.
    emit storeCommitWanted();
    for (const QString &instrument : qAsConst(m_instruments)) {
        // The cursor sits one millisecond before the first reading after the acknowledged seq,
        // with the largest seq, e.g. acked 17 with the next reading at 1000 gives (17, 999, max).
        // A series with nothing newer gets no cursor and is live at once.
        const qint64 acked = m_store->acknowledgedSeq(instrument);
        qint64 fromMs = 0;
        if (m_store->firstTimeAfter(instrument, acked, &fromMs))
            m_replaying.insert(instrument, {acked, fromMs - 1, std::numeric_limits<qint64>::max()});
    }
    replayMore();
}

// Mids from the old connection will never be acknowledged. The acknowledged seq stays in the
// store, so the next connected() rebuilds the cursors from there.
void MqttPublisher::disconnected()
{
    m_inFlight.clear();
    m_replaying.clear();
}

void MqttPublisher::replayMore()
{
    if (!m_client->isConnected())
        return;
    emit storeCommitWanted();
    for (auto it = m_replaying.begin(); it != m_replaying.end();) {
        // The limit is checked before each series, not before each reading, so a single chunk can
        // go beyond it.
        if (m_inFlight.size() >= MaxInFlight)
            break;
        const QString instrument = it.key();
        Cursor &cursor = it.value();
        int queued = 0;
        m_store->readingsAfter(instrument, cursor.acked, cursor.timeMs, cursor.seq, ReplayChunk,
                               [&](const StoredReading &reading) {
                                   int mid = 0;
                                   const MqttPayloads::Message message =
                                       readingMessage(instrument, reading.timeMs, reading.kelvin, reading.seq);
                                   if (m_client->publish(message.topic, message.payload, true, &mid)) {
                                       m_inFlight.insert(mid, {instrument, reading.seq, reading.timeMs});
                                       // The cursor moves only past readings the client took; a
                                       // refused publish leaves queued short of ReplayChunk, which
                                       // ends this series' replay.
                                       cursor.timeMs = reading.timeMs;
                                       cursor.seq = reading.seq;
                                       ++queued;
                                   }
                               });
        // A chunk shorter than asked for reached the newest reading: live from here.
        if (queued < ReplayChunk)
            it = m_replaying.erase(it);
        else
            ++it;
    }
    // One flush for everything queued in this pass.
    m_client->flush();
}

// Unknown mids are ignored: retained states, info, notes, and readings from before a disconnect.
void MqttPublisher::acknowledged(int mid)
{
    const auto it = m_inFlight.constFind(mid);
    if (it == m_inFlight.constEnd())
        return;
    m_store->setAcknowledged(it->instrument, it->seq, it->timeMs);
    m_inFlight.erase(it);
    // replayMore runs from the event loop after this slot returns, not inside it; it checks the
    // connection and the limit again, so several such calls are harmless.
    if (!m_replaying.isEmpty() && m_inFlight.size() < MaxInFlight / 2)
        QTimer::singleShot(0, this, &MqttPublisher::replayMore);
}

void MqttPublisher::publishReading(const QString &instrument, qint64 timeMs, double value, qint64 seq)
{
    // While the backlog of this instrument is sent, the store carries it.
    if (!m_client->isConnected() || m_replaying.contains(instrument))
        return;
    if (m_inFlight.size() >= MaxInFlight) {
        // A broker that takes messages and does not acknowledge them: the
        // readings wait in the store, as while it is away, and go out from
        // there once acknowledgements come again.
        const Cursor last = m_lastLive.value(instrument, {0, std::numeric_limits<qint64>::min(), 0});
        // For example, a last live reading at 5000 ms with seq 40 and acked 35 gives (35, 5000,
        // 40); the reading passed to this call goes out later, from the store.
        m_replaying.insert(instrument, {m_store->acknowledgedSeq(instrument), last.timeMs, last.seq});
        return;
    }
    int mid = 0;
    const MqttPayloads::Message message = readingMessage(instrument, timeMs, value, seq);
    if (m_client->publish(message.topic, message.payload, true, &mid)) {
        m_inFlight.insert(mid, {instrument, seq, timeMs});
        // m_lastLive is updated only for readings the client took.
        m_lastLive.insert(instrument, {0, timeMs, seq});
    }
    m_client->flush();
}

int MqttPublisher::inFlight() const
{
    return m_inFlight.size();
}

// The payload is stored even when the publish fails, so connected() sends it; a newer payload on
// the same topic replaces the old one.
void MqttPublisher::publishRetained(const QString &name, const QByteArray &payload)
{
    m_retained.insert(name, payload);
    m_client->publish(name, payload, true);
    m_client->flush();
}

void MqttPublisher::publishStatus(const QString &instrument, InstrumentStatus status)
{
    // Maintenance sends nothing, so the last published status stays on the topic.
    if (status == InstrumentStatus::Maintenance)
        return;
    const QString where = topic(instrument, QStringLiteral("status"));
    const QByteArray word = instrumentStatusName(status).toUtf8();
    // The word is compared with the one last stored for the topic, so a repeated status publishes
    // nothing.
    if (m_retained.value(where) != word)
        publishRetained(where, word);
}

bool MqttPublisher::isConnected() const
{
    return m_client->isConnected();
}

void MqttPublisher::publishCooldown(const QString &series, const CooldownEstimate &estimate)
{
    if (!m_series.contains(series))
        return; // an archive's instruments are their sources' to publish
    const QString where = topic(series, QStringLiteral("cooldown"));
    const QByteArray payload = QJsonDocument(estimate.toJson()).toJson(QJsonDocument::Compact);
    if (m_retained.value(where) != payload)
        publishRetained(where, payload);
}

void MqttPublisher::publishInfo(const QString &instrument, const InstrumentIdentity &identity)
{
    publishRetained(topic(instrument, QStringLiteral("info")), MqttPayloads::info(identity));
}

void MqttPublisher::publishAlarm(const QString &instrument, const QString &alarm, bool raised, double value,
                                 qint64 timeMs, const QString &acknowledgedBy, qint64 acknowledgedMs)
{
    publishRetained(topic(instrument, QStringLiteral("alarm/") + alarm),
                    MqttPayloads::alarm(raised, value, timeMs, acknowledgedBy, acknowledgedMs));
}

void MqttPublisher::publishNote(const QString &instrument, qint64 timeMs, const QString &text, const QString &author)
{
    // An empty instrument puts the note on the monitor's own note topic.
    const QString where = instrument.isEmpty() ? m_config.topicPrefix + QStringLiteral("/monitor/") + m_config.clientId
                                                     + QStringLiteral("/note")
                                               : topic(instrument, QStringLiteral("note"));
    const QByteArray payload = MqttPayloads::note(timeMs, text, author);
    if (!m_client->publish(where, payload, false)) {
        // Queued notes are capped at 1000, and the oldest is dropped first, so the 1001st note
        // pushes out the first.
        if (m_unsentNotes.size() >= 1000)
            m_unsentNotes.removeFirst();
        m_unsentNotes.append({where, payload});
        return;
    }
    m_client->flush();
}
