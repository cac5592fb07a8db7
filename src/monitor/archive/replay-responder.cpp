/*
 * Answers archives' requests on this monitor's replay topic, publishing on its replayed topic. A
 * request for events is answered at once; a request for a range of readings is checked, queued as
 * a job, and answered over several timer rounds. In each round, work takes the front job: begin
 * trims its range to what is committed, step sends one chunk, and finish sends the end, naming the
 * numbers found nowhere as lost. Each published message id is kept until acknowledged, and at most
 * MaxChunksInFlight may wait, so acknowledgements and reconnections are what restart a stalled
 * queue.
 */
#include "monitor/archive/replay-responder.h"

#include "monitor/common/monitor-log.h"
#include "monitor/mqtt/mqtt-client.h"

#include <QTimer>

#include <limits>

using namespace ArchivePayloads;

ReplayResponder::ReplayResponder(const MqttConfig &config, HistoryStore *store, const QStringList &instruments,
                                 MqttClient *client, QObject *parent)
    : QObject(parent), m_config(config), m_store(store), m_instruments(instruments), m_client(client),
      m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &ReplayResponder::work);
    connect(client, &MqttClient::connected, this, &ReplayResponder::connected);
    // Ids of a connection that is gone are dropped, so they hold no places and work can go on
    // after the next connection.
    connect(client, &MqttClient::disconnected, this, [this] { m_inFlight.clear(); });
    connect(client, &MqttClient::acknowledged, this, &ReplayResponder::acknowledged);
    connect(client, &MqttClient::message, this,
            [this](const QString &topic, const QByteArray &payload) { message(topic, payload); });
}

QString ReplayResponder::requestTopic() const
{
    return m_config.topicPrefix + QStringLiteral("/monitor/") + m_config.clientId + QStringLiteral("/replay");
}

QString ReplayResponder::answerTopic() const
{
    return m_config.topicPrefix + QStringLiteral("/monitor/") + m_config.clientId + QStringLiteral("/replayed");
}

void ReplayResponder::connected()
{
    m_client->subscribe(requestTopic());
    schedule();
}

void ReplayResponder::message(const QString &topic, const QByteArray &payload)
{
    if (topic != requestTopic())
        return;
    qint64 sinceMs = 0;
    // The events form is tried only when its key appears; a payload that has the key but does not
    // parse as events is then parsed as a replay request.
    if (payload.contains("\"events_since\"") && parseEventsRequest(payload, &sinceMs) == Problem::None) {
        answerEvents(sinceMs);
        return;
    }
    ReplayRequest request;
    Problem problem = parseReplayRequest(payload, &request);
    QString why = problemText(problem);
    if (problem == Problem::None && !m_instruments.contains(request.instrument))
        why = QStringLiteral("no instrument of this monitor is named so");
    // The numbers of another store (this monitor's before its store was
    // replaced) are other readings than this store's: nothing answers them.
    // An archive of an earlier version names no store.
    else if (problem == Problem::None && !request.store.isEmpty() && request.store != m_store->storeId())
        why = QStringLiteral("it asks for the numbers of another store than this monitor's (its store was "
                             "replaced since)");
    if (!why.isEmpty()) {
        if (!m_said.contains(why))
            qCInfo(lcMonitor).noquote()
                << QStringLiteral("mqtt: a replay request on %1 is refused: %2 (said once)").arg(topic, why);
        m_said.insert(why);
        return;
    }
    // A newer request for an instrument replaces one that waits: the archive
    // asks for what it still misses, which the older one may no longer be.
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        // Only a job not yet started is replaced; one already walking runs to its end.
        if (!it->started && it->request.instrument == request.instrument) {
            m_jobs.erase(it);
            break;
        }
    }
    if (int(m_jobs.size()) >= MaxQueuedRequests) {
        if (!m_said.contains(QStringLiteral("queue")))
            qCInfo(lcMonitor).noquote()
                << QStringLiteral("mqtt: more than %1 replay requests wait; the oldest waiting is dropped (said once)")
                       .arg(MaxQueuedRequests);
        m_said.insert(QStringLiteral("queue"));
        // Index 1 is dropped rather than the front, because the front may already be started: with
        // jobs A (started), B and C, B goes.
        m_jobs.erase(m_jobs.size() > 1 ? m_jobs.begin() + 1 : m_jobs.begin());
    }
    Job job;
    job.request = request;
    // Each answer names this monitor's store, even when the request named none.
    job.request.store = m_store->storeId();
    m_jobs.push_back(job);
    schedule();
}

void ReplayResponder::acknowledged(int mid)
{
    // Only an id this class published frees a place and restarts the queue.
    if (m_inFlight.remove(mid))
        schedule();
}

void ReplayResponder::schedule()
{
    if (!m_jobs.empty() && !m_timer->isActive())
        m_timer->start(ChunkIntervalMs);
}

void ReplayResponder::work()
{
    // Returning without schedule() leaves the timer stopped until acknowledged() or connected()
    // schedules again.
    if (m_jobs.empty() || !m_client->isConnected() || m_inFlight.size() >= MaxChunksInFlight)
        return; // an acknowledgement or the next connection goes on
    Job &job = m_jobs.front();
    if (!job.started && !begin(&job))
        return;
    if (step(&job)) {
        finish(job);
        m_jobs.pop_front();
    }
    // Chunks are sent out at once, so their acknowledgements can start the next round.
    m_client->flush();
    schedule();
}

bool ReplayResponder::begin(Job *job)
{
    // Only what a commit made durable is answered, and called lost when absent.
    emit storeCommitWanted();
    const QString &instrument = job->request.instrument;
    // Only committed numbers count, so what the walk misses below lastSeq is known to be absent,
    // not merely waiting for a commit.
    job->lastSeq = m_store->committedSeq(instrument);
    ReplayRequest &request = job->request;
    request.toSeq = qMin(request.toSeq, request.fromSeq + MaxAnswerSpan - 1);
    // The range ends at the newest committed number, but never before fromSeq: from 100 to 500
    // with 300 committed gives 100..300; with 50 committed it gives 100..100, and the walk is
    // skipped.
    request.toSeq = qMin(request.toSeq, qMax(job->lastSeq, request.fromSeq));
    job->started = true;
    qint64 fromMs = 0;
    // The walk goes in (time, seq) order; starting just before the first later reading's time,
    // with seq at its maximum, makes that reading the first one read.
    if (request.fromSeq > job->lastSeq || !m_store->firstTimeAfter(instrument, request.fromSeq - 1, &fromMs)) {
        // Nothing to walk: the end says what there is.
        job->walkTimeMs = std::numeric_limits<qint64>::max();
        return true;
    }
    job->walkTimeMs = fromMs - 1;
    job->walkSeq = std::numeric_limits<qint64>::max();
    return true;
}

bool ReplayResponder::step(Job *job)
{
    const ReplayRequest &request = job->request;
    if (request.fromSeq > job->lastSeq || job->walkTimeMs == std::numeric_limits<qint64>::max())
        return true;
    QVector<RemoteReading> chunk;
    int walked = 0;
    const bool read = m_store->readingsAfter(request.instrument, request.fromSeq - 1, job->walkTimeMs, job->walkSeq,
                                             ChunkReadings, [&](const StoredReading &reading) {
                                                 ++walked;
                                                 job->walkTimeMs = reading.timeMs;
                                                 job->walkSeq = reading.seq;
                                                 // A reading above toSeq still moves the cursor,
                                                 // since in time order it may come before numbers
                                                 // still wanted, but it is not sent.
                                                 if (reading.seq > request.toSeq)
                                                     return;
                                                 chunk.append({reading.timeMs, reading.kelvin, reading.seq});
                                                 job->found.insert(reading.seq);
                                             });
    if (!read) {
        qCInfo(lcMonitor).noquote()
            << QStringLiteral("mqtt: a replay of %1 stops: %2").arg(request.instrument, m_store->error());
        // With every number marked found, finish reports no loss for a range that could not be
        // read.
        job->found.insertRange(request.fromSeq, request.toSeq); // nothing is called lost on a failed read
        return true;
    }
    if (!chunk.isEmpty()) {
        int mid = 0;
        if (m_client->publish(answerTopic(), replayChunk(request.instrument, chunk, request.store), false, &mid))
            m_inFlight.insert(mid);
    }
    const qint64 wanted = request.toSeq - request.fromSeq + 1;
    // Done when the read returned less than a full chunk, so the store has no more, or when every
    // number is found: for 100..199 that means all 100.
    return walked < ChunkReadings || job->found.countIn(request.fromSeq, request.toSeq) == wanted;
}

void ReplayResponder::finish(const Job &job)
{
    const ReplayRequest &request = job.request;
    QVector<SeqRange> lost;
    if (request.fromSeq <= job.lastSeq)
        lost = job.found.missing(request.fromSeq, qMin(request.toSeq, job.lastSeq), 1000);
    int mid = 0;
    if (m_client->publish(answerTopic(), replayEnd(request, lost, job.lastSeq), false, &mid))
        m_inFlight.insert(mid);
}

void ReplayResponder::answerEvents(qint64 sinceMs)
{
    // Few and small: answered at once, from what a commit made durable.
    emit storeCommitWanted();
    QVector<StoredEvent> events;
    // One event more than an answer holds is read, so that its presence says more remain without
    // counting them.
    if (!m_store->eventsSince(sinceMs, sharedEventKinds(), MaxEventsPerAnswer + 1,
                              [&](const StoredEvent &event) { events.append(event); })) {
        qCInfo(lcMonitor).noquote()
            << QStringLiteral("mqtt: the events asked for cannot be read: %1").arg(m_store->error());
        return;
    }
    const bool more = events.size() > MaxEventsPerAnswer;
    if (more)
        events.removeLast();
    int taken = 0;
    int mid = 0;
    if (m_client->publish(answerTopic(), eventsAnswer(sinceMs, events, more, &taken), false, &mid))
        m_inFlight.insert(mid);
    m_client->flush();
}
