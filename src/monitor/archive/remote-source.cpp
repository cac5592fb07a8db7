#include "monitor/archive/remote-source.h"

#include "history/history-note.h"
#include "monitor/common/monitor-log.h"
#include "monitor/common/payload-signature.h"
#include "monitor/mqtt/mqtt-client.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace ArchivePayloads;

namespace {

// A status is one of the source's few words; anything longer or odd is not one.
bool plausibleStatus(const QByteArray &payload)
{
    if (payload.isEmpty() || payload.size() > 32)
        return false;
    for (const char c : payload) {
        if (!((c >= 'a' && c <= 'z') || c == ' '))
            return false;
    }
    return true;
}

bool plausibleName(const QString &name)
{
    if (name.isEmpty() || name.size() > 200 || name == QLatin1String("monitor"))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('+') || c == QLatin1Char('#') || c.category() == QChar::Other_Control
            || c.category() == QChar::Other_Format)
            return false;
    }
    return true;
}

} // namespace

RemoteSource::RemoteSource(const SourceConfig &config, HistoryStore *store, MqttClient *client, QObject *parent)
    : QObject(parent), m_config(config), m_store(store), m_client(client),
      m_prefix(config.topicPrefix + QLatin1Char('/')),
      m_monitorTopic(config.topicPrefix + QStringLiteral("/monitor/") + config.clientId),
      m_statusTopic(m_monitorTopic + QStringLiteral("/status")), m_infoTopic(m_monitorTopic + QStringLiteral("/info")),
      m_noteTopic(m_monitorTopic + QStringLiteral("/note")), m_answerTopic(m_monitorTopic + QStringLiteral("/replayed"))
{
    for (const QString &instrument : config.instruments)
        remote(instrument, QString());
    // What an earlier run archived is known before the source says anything.
    const QString mine = config.name + QLatin1Char('/');
    for (const QString &name : store->instruments()) {
        if (name.startsWith(mine) && m_names.size() < MaxInstruments)
            remote(name.mid(mine.size()), QString());
    }
    m_eventsSinceMs = qMax<qint64>(0, store->meta(eventsMetaKey()).toLongLong());
    if (client) {
        connect(client, &MqttClient::connected, this, &RemoteSource::connected);
        connect(client, &MqttClient::disconnected, this, &RemoteSource::brokerLost);
        connect(client, &MqttClient::message, this,
                [this](const QString &topic, const QByteArray &payload, bool retained) {
                    receive(topic, payload, retained, QDateTime::currentMSecsSinceEpoch());
                });
    }
}

QString RemoteSource::archivedName(const QString &source, const QString &instrument)
{
    return source + QLatin1Char('/') + instrument;
}

QString RemoteSource::monitorTopic() const
{
    return m_monitorTopic;
}

QString RemoteSource::requestTopic() const
{
    return monitorTopic() + QStringLiteral("/replay");
}

QString RemoteSource::answerTopic() const
{
    return m_answerTopic;
}

void RemoteSource::connected()
{
    // The source's own state and its answers first: its retained last readings
    // may ask for a range at once.
    m_client->subscribe(m_infoTopic);
    m_client->subscribe(monitorTopic() + QStringLiteral("/status"));
    m_client->subscribe(answerTopic());
    const QString prefix = m_config.topicPrefix + QLatin1Char('/');
    m_client->subscribe(monitorTopic() + QStringLiteral("/note"));
    for (const QString &leaf : {QStringLiteral("+/temperature"), QStringLiteral("+/value"), QStringLiteral("+/status"),
                                QStringLiteral("+/info"), QStringLiteral("+/alarm/+"), QStringLiteral("+/note")})
        m_client->subscribe(prefix + leaf);
    // Requests that went out before are asked again: the source may never have had them.
    for (Remote &remote : m_remotes) {
        remote.asking = false;
        remote.retryAtMs = 0;
        if (m_brokerAway)
            emit status(remote.name, QStringLiteral("waiting for source"));
    }
    // Its alarms and notes of the time away, or of before the first contact.
    m_eventsWanted = true;
    m_eventsAsking = false;
    m_eventsRetryAtMs = 0;
}

void RemoteSource::brokerLost()
{
    // Nothing is known of the source until the broker is back; what it said
    // as the broker went down (its last will) is the broker's doing.
    // A source that was online when the broker left (its will handed out as
    // the broker went down included): its return is recorded.
    m_returnAfterOutage = m_returnAfterOutage || m_offlineHeardAtMs >= 0 || (m_sourceOnline && !m_offlineRecorded);
    m_brokerAway = true;
    m_offlineHeardAtMs = -1;
    for (const Remote &remote : qAsConst(m_remotes))
        emit status(remote.name, QStringLiteral("broker unreachable"));
}

RemoteSource::Remote *RemoteSource::remote(const QString &instrument, const QString &topic)
{
    const auto known = m_remotes.find(instrument);
    if (known != m_remotes.end())
        return &known.value();
    if (!m_config.instruments.isEmpty() && !topic.isEmpty() && !m_config.instruments.contains(instrument)) {
        refuse(topic, QStringLiteral("an instrument not in the source's instruments= list"));
        return nullptr;
    }
    // Once its monitor said what it publishes, nothing else is taken.
    if (m_listHeard && !topic.isEmpty() && topic != m_infoTopic && !m_listed.contains(instrument)) {
        refuse(topic, QStringLiteral("an instrument its monitor does not list"));
        return nullptr;
    }
    if (!plausibleName(instrument)) {
        refuse(topic, QStringLiteral("an instrument name no monitor gives"));
        return nullptr;
    }
    if (m_remotes.size() >= MaxInstruments) {
        refuse(topic, QStringLiteral("more instruments than %1").arg(MaxInstruments));
        return nullptr;
    }
    Remote &added = m_remotes[instrument];
    added.name = archivedName(m_config.name, instrument);
    const SeqRanges &held = m_store->archivedSeqs(added.name);
    added.liveSeq = held.highest();
    // How far its numbers may have run on since is measured from its newest reading.
    m_store->newestTime(added.name, &added.liveTimeMs);
    loadStore(&added);
    m_names.append(added.name);
    if (!topic.isEmpty())
        emit instrumentAdded(added.name);
    return &added;
}

void RemoteSource::refuse(const QString &topic, const QString &kind)
{
    if (m_said.contains(kind))
        return;
    m_said.insert(kind);
    qCInfo(lcMonitor).noquote() << QStringLiteral("source %1: a message on %2 is refused: %3 (said once for this "
                                                  "kind; nothing of it is stored)")
                                       .arg(m_config.name, topic, kind);
}

void RemoteSource::receive(const QString &topic, const QByteArray &message, bool retained, qint64 nowMs)
{
    Q_UNUSED(retained);
    m_nowMs = nowMs;
    // A thousand messages a second come through here: the topics are compared
    // with strings made once, and the levels cut without copies.
    if (!topic.startsWith(m_prefix))
        return;
    // With the source's key, its JSON messages are taken only signed by it;
    // its status words are not signed (and carry no reading).
    QByteArray payload = message;
    if (!m_config.publicKey.isEmpty() && message.startsWith('{')) {
        switch (PayloadSignature::verify(topic, message, m_config.publicKey, &payload)) {
        case PayloadSignature::Check::Good:
            break;
        case PayloadSignature::Check::Unsigned:
            refuse(topic, QStringLiteral("a message without a signature (public_key= is set for this source)"));
            return;
        case PayloadSignature::Check::Wrong:
            refuse(topic, QStringLiteral("a message whose signature is not by the key of public_key="));
            return;
        }
    }
    if (topic == m_answerTopic) {
        if (payload.contains("\"events_since\""))
            eventsAnswer(payload, topic, nowMs);
        else
            answer(payload, topic, nowMs);
        return;
    }
    if (topic == m_statusTopic) {
        monitorStatus(payload, nowMs);
        return;
    }
    if (topic == m_infoTopic) {
        monitorInfo(payload, topic);
        return;
    }
    if (topic == m_noteTopic) {
        remoteNote(nullptr, payload, topic);
        return;
    }
    const QVector<QStringRef> levelRefs = topic.midRef(m_prefix.size()).split(QLatin1Char('/'));
    if (levelRefs.size() < 2 || levelRefs.first() == QLatin1String("monitor"))
        return; // another monitor's own topics under the same prefix
    const QString instrument = levelRefs.first().toString();
    const QStringRef &leaf = levelRefs.at(1);
    if (levelRefs.size() == 2 && leaf == QLatin1String("temperature")) {
        if (Remote *found = remote(instrument, topic))
            liveReading(found, payload, topic, nowMs);
    } else if (levelRefs.size() == 2 && leaf == QLatin1String("value")) {
        if (Remote *found = remote(instrument, topic))
            liveValue(found, payload, topic, nowMs);
    } else if (levelRefs.size() == 2 && leaf == QLatin1String("status")) {
        if (Remote *found = remote(instrument, topic))
            instrumentStatus(found, payload, topic);
    } else if (levelRefs.size() == 2 && leaf == QLatin1String("info")) {
        if (Remote *found = remote(instrument, topic)) {
            const QJsonObject info = QJsonDocument::fromJson(payload.left(4096)).object();
            if (payload.size() > 4096 || info.isEmpty()) {
                refuse(topic, QStringLiteral("information that is not a JSON object"));
                return;
            }
            InstrumentIdentity heard;
            heard.model = info.value(QLatin1String("model")).toString().left(64);
            heard.serialNumber = info.value(QLatin1String("serial_number")).toString().left(64);
            heard.version = info.value(QLatin1String("version")).toString().left(64);
            emit identity(found->name, heard);
        }
    } else if (levelRefs.size() == 2 && leaf == QLatin1String("note")) {
        if (Remote *found = remote(instrument, topic))
            remoteNote(found, payload, topic);
    } else if (levelRefs.size() == 3 && leaf == QLatin1String("alarm")) {
        if (Remote *found = remote(instrument, topic))
            remoteAlarm(found, levelRefs.at(2).toString(), payload, topic);
    }
}

void RemoteSource::askForEvents(qint64 nowMs)
{
    if (!m_eventsWanted || !m_client || !m_client->isConnected() || nowMs < m_eventsRetryAtMs)
        return;
    if (m_eventsAsking) {
        if (nowMs - m_eventsAskedAtMs <= AnswerTimeoutMs)
            return;
        // Unanswered: the source is away, or a version that keeps its events to itself.
        m_eventsAsking = false;
        m_eventsRetryAtMs = nowMs + m_eventsRetryMs;
        m_eventsRetryMs = qMin(m_eventsRetryMs * 2, LongestRetryMs);
        return;
    }
    if (!m_client->publish(requestTopic(), eventsRequest(m_eventsSinceMs), false))
        return;
    m_client->flush();
    m_eventsWanted = false;
    m_eventsAsking = true;
    m_eventsAskedAtMs = nowMs;
}

void RemoteSource::eventsAnswer(const QByteArray &payload, const QString &topic, qint64 nowMs)
{
    EventsAnswer answer;
    const Problem problem = parseEventsAnswer(payload, nowMs, &answer);
    if (problem != Problem::None) {
        refuse(topic, problemText(problem));
        return;
    }
    // Only an answer to this archive's own question moves it on.
    if (!m_eventsAsking || answer.sinceMs != m_eventsSinceMs)
        return;
    if (answer.refused > 0)
        refuse(topic, QStringLiteral("an event with ") + problemText(answer.refusedProblem));
    m_eventsAsking = false;
    m_eventsRetryMs = RetryMs;
    m_eventsRetryAtMs = 0;
    qint64 newest = m_eventsSinceMs;
    int kept = 0;
    for (const StoredEvent &event : qAsConst(answer.events)) {
        newest = qMax(newest, event.timeMs);
        // Kept as the live messages keep them: on the archived instrument, and
        // a note on the source's monitor itself on none, saying whose it is.
        QString name;
        QString detail = event.detail;
        if (event.instrument.isEmpty()) {
            if (event.kind != EventKind::Note)
                continue;
            detail = QStringLiteral("[%1] %2").arg(m_config.name, event.detail);
        } else {
            Remote *found = remote(event.instrument, topic);
            if (!found)
                continue;
            name = found->name;
        }
        if (m_store->hasEvent(name, event.timeMs, event.kind, detail))
            continue;
        m_store->addEvent(name, event.timeMs, event.kind, detail, event.author);
        ++kept;
    }
    // A full answer within one millisecond cannot be asked past otherwise.
    if (answer.more && newest == m_eventsSinceMs)
        ++newest;
    m_eventsSinceMs = newest;
    // Kept with the events it follows: a restart asks from here, and what
    // comes twice is kept once.
    m_store->setMeta(eventsMetaKey(), QString::number(newest));
    if (kept > 0)
        qCInfo(lcMonitor).noquote()
            << QStringLiteral("source %1: %2 alarm change(s), acknowledgement(s) and note(s) kept from its store")
                   .arg(m_config.name)
                   .arg(kept);
    if (answer.more)
        m_eventsWanted = true;
    askForEvents(nowMs);
}

QString RemoteSource::eventsMetaKey() const
{
    return QStringLiteral("archive events since/") + m_config.name;
}

void RemoteSource::liveReading(Remote *remote, const QByteArray &payload, const QString &topic, qint64 nowMs)
{
    RemoteReading reading;
    QString store;
    const Problem problem = parseReading(payload, nowMs, &reading, &store);
    if (problem != Problem::None) {
        refuse(topic, problemText(problem));
        return;
    }
    keepLive(remote, reading, store, topic, nowMs);
}

void RemoteSource::liveValue(Remote *remote, const QByteArray &payload, const QString &topic, qint64 nowMs)
{
    RemoteReading reading;
    QString unit;
    QString store;
    const Problem problem = parseValueReading(payload, nowMs, &reading, &unit, &store);
    if (problem != Problem::None) {
        refuse(topic, problemText(problem));
        return;
    }
    if (remote->unit != unit) {
        remote->unit = unit;
        m_store->setUnit(remote->name, unit);
        emit unitKnown(remote->name, unit);
    }
    keepLive(remote, reading, store, topic, nowMs);
}

void RemoteSource::keepLive(Remote *remote, const RemoteReading &reading, const QString &store, const QString &topic,
                            qint64 nowMs)
{
    if (!ofCurrentStore(remote, reading, store, topic, nowMs))
        return;
    RemoteReading archived = reading;
    archived.seq += remote->seqOffset;
    if (archived.seq > HighestSeq) {
        refuse(topic, QStringLiteral("a sequence number beyond 2^53-1 here"));
        return;
    }
    const SeqRanges &held = m_store->archivedSeqs(remote->name);
    const qint64 highest = held.highest();
    // A number far beyond the last (a wrong publisher, a damaged message)
    // would make the archive ask for billions and hold the rest as lost.
    const qint64 since = qMax<qint64>(0, (reading.timeMs - remote->liveTimeMs) / 1000);
    if (highest > 0 && archived.seq > highest && archived.seq - highest > PlausibleJump + 100 * since) {
        refuse(topic, QStringLiteral("a sequence number far beyond the last one held"));
        return;
    }
    // A jump in the numbers (the archive was away, or a message not from the
    // source) is believed once the next reading follows it: one message alone
    // moves neither the live value nor the alarms, nor takes numbers that the
    // source's own readings would find held.
    if (remote->liveSeq > 0 && archived.seq > remote->liveSeq + 1) {
        if (remote->jumpHeld && archived.seq > remote->jump.seq && archived.seq <= remote->jump.seq + ConfirmSpan) {
            remote->jumpHeld = false;
            takeLive(remote, remote->jump);
            takeLive(remote, archived);
        } else {
            remote->jump = archived;
            remote->jumpHeld = true;
        }
        askIfMissing(remote, nowMs);
        return;
    }
    if (remote->jumpHeld && archived.seq >= remote->jump.seq)
        remote->jumpHeld = false; // the source's own readings came past it
    takeLive(remote, archived);
    askIfMissing(remote, nowMs);
}

void RemoteSource::takeLive(Remote *remote, const RemoteReading &reading)
{
    if (!m_store->addArchivedReading(remote->name, reading.timeMs, reading.kelvin, reading.seq)) {
        if (!m_said.contains(QStringLiteral("repeat")))
            qCInfo(lcMonitor).noquote() << QStringLiteral("source %1: readings already held arrive again (a "
                                                          "broker's redelivery); they are dropped (said once)")
                                               .arg(m_config.name);
        m_said.insert(QStringLiteral("repeat"));
    }
    if (reading.seq > remote->liveSeq) {
        remote->liveSeq = reading.seq;
        remote->liveTimeMs = reading.timeMs;
        emit this->reading(remote->name, reading.timeMs, reading.kelvin, reading.seq);
    }
}

bool RemoteSource::ofCurrentStore(Remote *remote, const RemoteReading &reading, const QString &store,
                                  const QString &topic, qint64 nowMs)
{
    if (remote->pinned && store == remote->store)
        return true;
    // The first store named, or named after readings that named none (a
    // source's monitor upgraded): taken at once.
    if (!remote->pinned || remote->store.isEmpty()) {
        pinStore(remote, store, reading.seq);
        return true;
    }
    if (store.isEmpty()) {
        refuse(topic, QStringLiteral("a reading that names no store, from a source whose readings name theirs"));
        return false;
    }
    if (remote->replaced.contains(store)) {
        refuse(topic, QStringLiteral("a reading of a store that this source has replaced"));
        return false;
    }
    if (remote->newStoreHeld && remote->newStore == store && reading.seq > remote->newStoreReading.seq) {
        const RemoteReading first = remote->newStoreReading;
        replaceStore(remote, store);
        keepLive(remote, first, store, topic, nowMs);
        return true;
    }
    remote->newStoreHeld = true;
    remote->newStore = store;
    remote->newStoreReading = reading;
    return false;
}

void RemoteSource::pinStore(Remote *remote, const QString &store, qint64 seq)
{
    // Numbers held from before stores were named are the same store's,
    // upgraded, unless the source numbers from far below them again.
    const qint64 highest = m_store->archivedSeqs(remote->name).highest();
    if (!store.isEmpty() && highest > 0 && seq + SameStoreSlack < highest) {
        replaceStore(remote, store);
        return;
    }
    remote->pinned = true;
    remote->store = store;
    saveStore(remote);
}

void RemoteSource::replaceStore(Remote *remote, const QString &store)
{
    const SeqRanges &held = m_store->archivedSeqs(remote->name);
    const qint64 highest = held.highest();
    const qint64 unheld = highest - remote->seqOffset - held.countIn(remote->seqOffset + 1, highest);
    // What the old store had and the archive did not will never come: its
    // numbers are another store's now.
    if (unheld > 0)
        m_store->settleLost(remote->name, remote->seqOffset + 1, highest);
    if (remote->pinned) {
        remote->replaced.append(remote->store);
        while (remote->replaced.size() > MaxReplacedStores)
            remote->replaced.removeFirst();
    }
    remote->pinned = true;
    remote->store = store;
    remote->seqOffset = highest;
    remote->liveSeq = highest;
    remote->newStoreHeld = false;
    remote->jumpHeld = false;
    remote->asking = false;
    remote->retryAtMs = 0;
    remote->retryMs = RetryMs;
    remote->sourceLastSeq = -1;
    saveStore(remote);
    const QString instrument = remote->name.mid(m_config.name.size() + 1);
    QString detail = QStringLiteral("%1's store was replaced (a new store numbers its readings from 1 again): its "
                                    "readings of %2 are kept here after the old store's")
                         .arg(m_config.name, instrument);
    if (unheld > 0)
        detail += QStringLiteral("; %1 reading(s) of the old store that this archive did not have are lost with it")
                      .arg(unheld);
    qCInfo(lcMonitor).noquote() << QStringLiteral("source %1: %2").arg(m_config.name, detail);
    emit event(remote->name, EventKind::StoreReplaced, detail);
}

void RemoteSource::loadStore(Remote *remote)
{
    const QJsonObject kept =
        QJsonDocument::fromJson(m_store->meta(QStringLiteral("archive store/") + remote->name).toUtf8()).object();
    if (kept.isEmpty())
        return;
    remote->pinned = true;
    remote->store = kept.value(QLatin1String("store")).toString();
    remote->seqOffset = qint64(kept.value(QLatin1String("offset")).toDouble());
    for (const QJsonValue &earlier : kept.value(QLatin1String("replaced")).toArray())
        remote->replaced.append(earlier.toString());
}

void RemoteSource::saveStore(Remote *remote)
{
    // Kept with the readings it numbers: both come with the next commit.
    const QJsonObject kept{{"store", remote->store},
                           {"offset", double(remote->seqOffset)},
                           {"replaced", QJsonArray::fromStringList(remote->replaced)}};
    m_store->setMeta(QStringLiteral("archive store/") + remote->name,
                     QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)));
}

void RemoteSource::expectAnswer(const QString &instrument, qint64 fromSeq, qint64 toSeq, qint64 nowMs)
{
    Remote *found = remote(instrument, QString());
    if (!found)
        return;
    found->asking = true;
    found->asked = ReplayRequest{instrument, fromSeq, toSeq, found->store};
    found->askedAtMs = nowMs;
    found->missingBefore = missingCount(found);
}

qint64 RemoteSource::missingCount(Remote *remote)
{
    const SeqRanges &held = m_store->archivedSeqs(remote->name);
    const qint64 highest = held.highest();
    return highest - held.countIn(1, highest);
}

int RemoteSource::requestsUnderWay() const
{
    int asking = 0;
    for (const Remote &remote : m_remotes)
        asking += remote.asking ? 1 : 0;
    return asking;
}

void RemoteSource::askIfMissing(Remote *remote, qint64 nowMs)
{
    if (remote->asking || nowMs < remote->retryAtMs || !m_client || !m_client->isConnected())
        return;
    // Asked first (one range held: nothing missing, at once), the count of requests after.
    const SeqRanges &held = m_store->archivedSeqs(remote->name);
    const QVector<SeqRange> missing = held.missing(1, held.highest(), 1);
    if (missing.isEmpty())
        return;
    if (requestsUnderWay() >= MaxRequests)
        return; // the clock's next tick asks
    const QString instrument = remote->name.mid(m_config.name.size() + 1);
    // Asked in the numbers of the store taken now (older stores' holes were
    // settled when they were replaced).
    const qint64 first = missing.first().first - remote->seqOffset;
    if (first < 1)
        return;
    ReplayRequest request{instrument, first, qMin(missing.first().last - remote->seqOffset, first + MaxAnswerSpan - 1),
                          remote->store};
    if (!m_client->publish(requestTopic(), replayRequest(request), false))
        return;
    m_client->flush();
    qCInfo(lcMonitor).noquote() << QStringLiteral("source %1: asking for readings %2 to %3 of %4, missing here")
                                       .arg(m_config.name)
                                       .arg(request.fromSeq)
                                       .arg(request.toSeq)
                                       .arg(instrument);
    remote->asking = true;
    remote->asked = request;
    remote->askedAtMs = nowMs;
    remote->missingBefore = missingCount(remote);
}

void RemoteSource::answer(const QByteArray &payload, const QString &topic, qint64 nowMs)
{
    ReplayAnswer answer;
    // A channel's answer is of values in its unit, a temperature's of kelvin.
    const Problem problem = parseReplayAnswer(payload, nowMs, &answer, [this](const QString &instrument) {
        const auto found = m_remotes.constFind(instrument);
        return found == m_remotes.constEnd() || found->unit == QLatin1String("K");
    });
    if (problem != Problem::None) {
        refuse(topic, problemText(problem));
        return;
    }
    Remote *found = m_remotes.contains(answer.instrument) ? &m_remotes[answer.instrument] : nullptr;
    if (!found) {
        // Answers to another archive's requests for instruments not kept here.
        return;
    }
    if (answer.refused > 0)
        refuse(topic, problemText(answer.refusedProblem));
    // Only what answers this archive's own question is taken, whatever else
    // the broker carries: a chunk's readings within the range asked, an
    // end's numbers called lost within it too.
    if (!found->asking)
        return;
    // A source whose readings named no store (an earlier version) names it
    // in its answers once upgraded: the end of an answer, which says how far
    // its numbers go, makes it the store taken, or a new one (then asked
    // again in its numbers) when it numbers from far below what is held.
    if (found->pinned && found->store.isEmpty() && !answer.store.isEmpty() && answer.done) {
        const qint64 before = found->seqOffset;
        pinStore(found, answer.store, answer.lastSeq);
        if (found->seqOffset != before)
            return;
    }
    // An answer from another store than the one asked for (a source whose
    // store was replaced since) numbers other readings.
    if (found->pinned && !found->store.isEmpty() && answer.store != found->store) {
        refuse(topic, QStringLiteral("an answer from another store than the one asked for"));
        return;
    }
    const ReplayRequest &asked = found->asked;
    const qint64 offset = found->seqOffset;
    bool outside = false;
    for (const RemoteReading &reading : qAsConst(answer.readings)) {
        if (reading.seq < asked.fromSeq || reading.seq > asked.toSeq) {
            outside = true;
            continue;
        }
        m_store->addArchivedReading(found->name, reading.timeMs, reading.kelvin, reading.seq + offset);
    }
    if (outside)
        refuse(topic, QStringLiteral("replayed readings outside the range this archive asked for"));
    if (m_store->waitingReadings() >= CommitAfterReadings)
        emit storeCommitWanted();
    if (!answer.done)
        return;
    if (answer.answered.fromSeq != asked.fromSeq || answer.answered.toSeq > asked.toSeq)
        return; // the end of another archive's answer
    // Numbers the source no longer has are a gap for good, said once as an event.
    found->sourceLastSeq = answer.lastSeq;
    for (const SeqRange &lost : qAsConst(answer.lost)) {
        const SeqRanges &held = m_store->archivedSeqs(found->name);
        if (lost.first < asked.fromSeq || lost.last > answer.answered.toSeq || lost.last > answer.lastSeq) {
            refuse(topic, QStringLiteral("lost numbers outside the range this archive asked for"));
            continue;
        }
        if (held.countIn(lost.first + offset, lost.last + offset) == lost.last - lost.first + 1)
            continue;
        m_store->settleLost(found->name, lost.first + offset, lost.last + offset);
        emit event(found->name, EventKind::Gap,
                   QStringLiteral("readings %1 to %2 are not in %3's store (deleted by its retention, or dropped "
                                  "there); the archive has a gap there")
                       .arg(lost.first)
                       .arg(lost.last)
                       .arg(m_config.name));
    }
    found->asking = false;
    if (missingCount(found) < found->missingBefore) {
        found->retryMs = RetryMs;
        found->retryAtMs = 0;
    } else {
        // Nothing new came: the source cannot help now; asked again later.
        found->retryAtMs = nowMs + found->retryMs;
        found->retryMs = qMin(found->retryMs * 2, LongestRetryMs);
    }
    askIfMissing(found, nowMs);
}

void RemoteSource::monitorStatus(const QByteArray &payload, qint64 nowMs)
{
    const bool online = payload == "online";
    if (!online && payload != "offline")
        return;
    // The first word after the broker came back says where the source stands now.
    const bool afterOutage = m_brokerAway;
    m_brokerAway = false;
    if (m_sourceHeard && online == m_sourceOnline && !afterOutage)
        return;
    // The first word heard is the state the archive starts from, not a change.
    const bool change = m_sourceHeard;
    m_sourceHeard = true;
    m_sourceOnline = online;
    QString returned;
    if (online) {
        m_offlineHeardAtMs = -1; // back before its departure was recorded
        m_eventsWanted = true;
        if (m_offlineRecorded)
            returned = QStringLiteral("source %1 online again").arg(m_config.name);
        else if (m_returnAfterOutage)
            returned = QStringLiteral("source %1 heard again after the broker's outage").arg(m_config.name);
        m_offlineRecorded = false;
        m_returnAfterOutage = false;
    } else if (change && !m_offlineRecorded) {
        // Recorded once it lasts: a source's monitor reconnects on its own
        // schedule after a broker's outage, and its retained last will is
        // all the archive hears of it until then.
        m_offlineHeardAtMs = nowMs;
        m_offlineGraceMs = m_returnAfterOutage ? AfterOutageGraceMs : OfflineGraceMs;
    }
    for (Remote &remote : m_remotes) {
        if (online) {
            // Back from away: whatever went unanswered meanwhile is asked at once.
            if (change) {
                remote.asking = false;
                remote.retryAtMs = 0;
                remote.retryMs = RetryMs;
            }
            emit status(remote.name, remote.status.isEmpty() ? QStringLiteral("starting") : remote.status);
            if (!returned.isEmpty())
                emit event(remote.name, EventKind::Connected, returned);
        } else {
            emit status(remote.name, QStringLiteral("source offline"));
        }
    }
}

void RemoteSource::monitorInfo(const QByteArray &payload, const QString &topic)
{
    const QJsonObject fields = QJsonDocument::fromJson(payload.left(MaxAnswerBytes)).object();
    const QJsonValue series = fields.value(QLatin1String("series"));
    if (payload.size() > MaxAnswerBytes || !series.isArray()) {
        refuse(topic, QStringLiteral("a monitor's information that is not a list of its series"));
        return;
    }
    QStringList names; // in the source's order
    for (const QJsonValue &name : series.toArray()) {
        if (names.size() >= MaxInstruments)
            break;
        if (name.isString())
            names << name.toString();
    }
    m_listed = QSet<QString>(names.begin(), names.end());
    m_listHeard = true;
    for (const QString &name : qAsConst(names)) {
        if (!m_config.instruments.isEmpty() && !m_config.instruments.contains(name))
            continue;
        remote(name, topic);
    }
}

void RemoteSource::instrumentStatus(Remote *remote, const QByteArray &payload, const QString &topic)
{
    if (!plausibleStatus(payload)) {
        refuse(topic, QStringLiteral("a status that is not one of a monitor's words"));
        return;
    }
    const QString status = QString::fromLatin1(payload);
    if (status == remote->status)
        return;
    const bool first = remote->status.isEmpty();
    remote->status = status;
    if (!m_sourceOnline && first)
        return; // shown once the source's monitor is heard online
    emit this->status(remote->name, status);
    // The first word heard is the state the archive starts from, not a change.
    if (!first)
        emit event(remote->name, status == QLatin1String("online") ? EventKind::Connected : EventKind::Lost,
                   QStringLiteral("%1 says %2").arg(m_config.name, status));
}

void RemoteSource::remoteAlarm(Remote *remote, const QString &alarm, const QByteArray &payload, const QString &topic)
{
    const QJsonObject fields = QJsonDocument::fromJson(payload.left(4096)).object();
    const QString state = fields.value(QLatin1String("state")).toString();
    const QDateTime time = QDateTime::fromString(fields.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    if (payload.size() > 4096 || (state != QLatin1String("raised") && state != QLatin1String("cleared"))
        || !time.isValid() || !plausibleName(alarm)) {
        refuse(topic, QStringLiteral("an alarm that is not a monitor's alarm message"));
        return;
    }
    const QJsonValue value = fields.value(QLatin1String("value"));
    const QString name = archivedName(m_config.name, alarm);
    // The change itself, as the source stored it, comes with its events.
    m_eventsWanted = true;
    emit this->alarm(name, remote->name, state == QLatin1String("raised"),
                     value.isDouble() ? value.toDouble() : std::nan(""), time.toMSecsSinceEpoch());
    // Who took it on at the source, as its monitor says.
    const QJsonObject taken = fields.value(QLatin1String("acknowledged")).toObject();
    const QDateTime takenAt = QDateTime::fromString(taken.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    const QString by = taken.value(QLatin1String("by")).toString().left(100);
    if (state == QLatin1String("raised") && !by.isEmpty() && takenAt.isValid())
        emit acknowledged(name, by, takenAt.toMSecsSinceEpoch());
}

void RemoteSource::remoteNote(Remote *remote, const QByteArray &payload, const QString &topic)
{
    const QJsonObject fields = QJsonDocument::fromJson(payload.left(8192)).object();
    const QDateTime time = QDateTime::fromString(fields.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    const QString text = fields.value(QLatin1String("text")).toString();
    const QString author = fields.value(QLatin1String("author")).toString().left(100);
    if (payload.size() > 8192 || !time.isValid() || !noteProblem(text).isEmpty()
        || !noteTimeProblem(time.toMSecsSinceEpoch(), m_nowMs).isEmpty()) {
        refuse(topic, QStringLiteral("a note that is not a monitor's note message"));
        return;
    }
    // A note on the source's monitor itself is kept on no instrument, saying whose it is.
    const QString instrument = remote ? remote->name : QString();
    const QString kept = remote ? text : QStringLiteral("[%1] %2").arg(m_config.name, text);
    // A redelivered note is kept once.
    if (m_store->hasNote(instrument, time.toMSecsSinceEpoch(), kept))
        return;
    m_store->addEvent(instrument, time.toMSecsSinceEpoch(), EventKind::Note, kept, author);
}

void RemoteSource::tick(qint64 nowMs)
{
    m_nowMs = nowMs;
    // A source's offline that the broker's own departure did not explain.
    if (m_offlineHeardAtMs >= 0 && nowMs - m_offlineHeardAtMs >= m_offlineGraceMs) {
        const QString detail =
            m_returnAfterOutage ? QStringLiteral("source %1 offline after the broker's outage: its monitor has not "
                                                 "come back to the broker")
                                      .arg(m_config.name)
                                : QStringLiteral("source %1 offline: its monitor left the broker").arg(m_config.name);
        m_offlineHeardAtMs = -1;
        m_offlineRecorded = true;
        m_returnAfterOutage = false;
        for (const Remote &remote : qAsConst(m_remotes))
            emit event(remote.name, EventKind::Lost, detail);
    }
    askForEvents(nowMs);
    for (Remote &remote : m_remotes) {
        if (remote.asking && nowMs - remote.askedAtMs > AnswerTimeoutMs)
            remote.asking = false; // unanswered: the source was away, or the request lost
        askIfMissing(&remote, nowMs);
    }
}
