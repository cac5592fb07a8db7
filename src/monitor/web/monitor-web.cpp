/*
 * Keeps the dashboard's view of each series and alarm in memory, and answers the monitor's HTTP
 * requests from that view and from the HistoryStore. The monitor's side calls reading(), status(),
 * identity(), alarm(), acknowledged(), note() and cooldown() as things happen. Each call updates
 * the Instrument or AlarmState maps and may broadcast a named event to stream clients through the
 * HttpServer. handle() is the server's handler: it routes by method and path to JSON APIs, a CSV
 * export made in pieces, a Prometheus text page, the event stream, or a fixed table of pages.
 * start() must fill that table before the server listens, and writes go through the NoteWriter and
 * Acknowledger given to setWriters().
 */
#include "monitor/web/monitor-web.h"

#include "drivers/channel-units.h"
#include "frostgauge-version.h"
#include "history/cooldowns.h"
#include "history/history-csv.h"
#include "history/history-note.h"
#include "history/history-time.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

// The pages are built into the library; a static library's resources must be
// asked for by name (outside any namespace).
static void initWebResources()
{
    // Registers the "web" resource so that the ":/web/..." paths in start() can be opened; start()
    // calls this before it opens any of them.
    Q_INIT_RESOURCE(web);
}

namespace {

// Where Debian's libjs-dygraphs installs the chart library.
#ifndef FROSTGAUGE_DYGRAPHS_DIR
#define FROSTGAUGE_DYGRAPHS_DIR "/usr/share/javascript/dygraphs"
#endif

// NaN and the infinities become JSON null, since JSON has no text for them; any finite value, 0
// included, is kept as a number.
QJsonValue number(double value)
{
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue();
}

// A label value in the Prometheus text format.
QString label(const QString &value)
{
    // Backslashes are escaped first, because escaping them later would double the backslash that
    // each quote or newline has just gained. Example: C:\x becomes "C:\\x", and 2"in becomes
    // "2\"in".
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    escaped.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// One Server-Sent Events record: an event line naming the kind, one data line, then the blank line
// that ends the record. Compact JSON has no line breaks (a newline inside a string is escaped), so
// the whole object stays on its single data line.
QByteArray streamEvent(const char *name, const QJsonObject &data)
{
    return QByteArray("event: ") + name + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
}

// Every parameter refusal is a 400 whose text starts with the parameter's name, e.g. "points:
// takes a whole number from 1 to …", so a client can tell which input was wrong.
HttpResponse badParameter(const QString &name, const QString &why)
{
    return HttpResponse::text(400, QStringLiteral("%1: %2").arg(name, why));
}

} // namespace

// The server is given a handler that calls back into handle() on this object. It is created as
// this object's child, so it goes when this object goes.
MonitorWeb::MonitorWeb(const MonitorConfig &config, HistoryStore *store, QObject *parent)
    : QObject(parent), m_config(config), m_store(store),
      m_server(new HttpServer(
          config.http, [this](const HttpRequest &request) { return handle(request); }, this))
{
    // Configured series come first, in configuration order; m_names keeps that order for
    // instrumentsJson() and metrics(). Each series starts with its SeriesInfo and the struct's
    // defaults for everything else.
    for (const SeriesInfo &series : config.localSeries()) {
        m_names << series.name;
        Instrument state;
        state.info = series;
        m_instruments.insert(series.name, state);
    }
    // Each configured alarm starts cleared, with value 0, time -1 and no acknowledgement.
    // m_alarmNames keeps the configuration order for the JSON and the metrics.
    for (const AlarmConfig &alarm : config.alarms) {
        m_alarms.insert(alarm.name, AlarmState{alarm.instrument, false, 0, -1, QString(), 0});
        m_alarmNames << alarm.name;
    }
}

// A name that is already known is left as it is, so a configured series keeps its full SeriesInfo.
// A new name is appended to m_names and so comes last in every list.
void MonitorWeb::addInstrument(const QString &instrument)
{
    if (m_names.contains(instrument))
        return;
    m_names << instrument;
    // An archive's instrument: a temperature of its own.
    Instrument state;
    // The name serves as both series and instrument, with no channel and unit K. With an empty
    // channel, metricLabels() gives the series a single instrument label.
    state.info = {instrument, instrument, QString(), QStringLiteral("K"), {}};
    m_instruments.insert(instrument, state);
}

void MonitorWeb::setUnit(const QString &instrument, const QString &unit)
{
    // Adds the series if it is unknown, then overwrites only the unit; the rest of its info stays
    // as it was.
    addInstrument(instrument);
    m_instruments[instrument].info.unit = unit;
}

QString MonitorWeb::metricLabels(const QString &series) const
{
    // An unknown series yields default info with an empty channel, so it falls back to the single
    // instrument label.
    const SeriesInfo &info = m_instruments.value(series).info;
    if (info.channel.isEmpty())
        return QStringLiteral("instrument=") + label(series);
    // A channel is labelled by its instrument and its channel instead of by the series name, e.g.
    // instrument="fridge",channel="P1".
    return QStringLiteral("instrument=%1,channel=%2").arg(label(info.instrument), label(info.channel));
}

void MonitorWeb::addValue(QJsonObject *object, const Instrument &state, double value) const
{
    // Until the series has had a reading (timeMs at 0 or above), its value goes out as null, and
    // so does a value that is not finite.
    const bool known = state.timeMs >= 0;
    // "kelvin" is added only for temperatures, or for a series with no info name. Such a series
    // was created by name only, and the unit is then reported as K.
    if (state.info.isKelvin() || state.info.name.isEmpty())
        object->insert(QStringLiteral("kelvin"), known ? number(value) : QJsonValue());
    object->insert(QStringLiteral("value"), known ? number(value) : QJsonValue());
    object->insert(QStringLiteral("unit"), state.info.name.isEmpty() ? QStringLiteral("K") : state.info.unit);
    // "state" appears only for channels that have state words; stateWord() turns the value into
    // its word.
    if (!state.info.states.isEmpty())
        object->insert(QStringLiteral("state"), known ? QJsonValue(state.info.stateWord(value)) : QJsonValue());
}

bool MonitorWeb::start(QString *error)
{
    // The pages and the chart library are read once: the service's sandbox
    // and a changed package cannot pull them away while it runs.
    initWebResources();
    // The environment variable, when set, takes precedence over the compiled-in directory.
    const QString dygraphs = qEnvironmentVariable("FROSTGAUGE_DYGRAPHS_DIR", QStringLiteral(FROSTGAUGE_DYGRAPHS_DIR));
    // Maps each URL path to its source file: the ":/" entries are built-in resources, and the
    // dygraphs entries are files on disk. "/instrument" is the key page() uses for
    // "/instrument/<name>" paths; "/instrument" itself is never served.
    const QList<QPair<QString, QString>> files = {
        {QStringLiteral("/"), QStringLiteral(":/web/index.html")},
        {QStringLiteral("/instrument"), QStringLiteral(":/web/instrument.html")},
        {QStringLiteral("/assets/style.css"), QStringLiteral(":/web/style.css")},
        {QStringLiteral("/assets/dashboard.js"), QStringLiteral(":/web/dashboard.js")},
        {QStringLiteral("/assets/instrument.js"), QStringLiteral(":/web/instrument.js")},
        {QStringLiteral("/assets/values.js"), QStringLiteral(":/web/values.js")},
        {QStringLiteral("/assets/dygraph.min.js"), dygraphs + QStringLiteral("/dygraph.min.js")},
        {QStringLiteral("/assets/dygraph.min.css"), dygraphs + QStringLiteral("/dygraph.min.css")},
    };
    // Any unreadable file fails start() before the server listens, so the server never runs with
    // part of the table. Files read before the failure stay in m_assets.
    for (const auto &file : files) {
        QFile asset(file.second);
        // The error names the file and Qt's reason for the failure. Only files from the dygraphs
        // directory get the hint about the package.
        if (!asset.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("[http]: %1 cannot be read (%2)%3")
                         .arg(file.second, asset.errorString(),
                              file.second.startsWith(dygraphs) ? QStringLiteral("; it comes with libjs-dygraphs")
                                                               : QString());
            return false;
        }
        m_assets.insert(file.first, asset.readAll());
        // The content type comes from the file's suffix: css and js get their own types, and
        // anything else is served as HTML.
        const QString suffix = QFileInfo(file.second).suffix();
        m_assetTypes.insert(file.first, suffix == QLatin1String("css")  ? "text/css; charset=utf-8"
                                        : suffix == QLatin1String("js") ? "text/javascript; charset=utf-8"
                                                                        : "text/html; charset=utf-8");
    }
    // Listening starts only once every asset is loaded; the server's own error, if any, becomes
    // start()'s.
    return m_server->start(error);
}

void MonitorWeb::stop()
{
    m_server->stop();
}

void MonitorWeb::reading(const QString &instrument, qint64 timeMs, double kelvin, qint64 seq)
{
    // operator[] creates an entry for an unknown name, but m_names is not touched, so such a
    // series stays out of the JSON lists and the metrics.
    Instrument &state = m_instruments[instrument];
    state.timeMs = timeMs;
    state.kelvin = kelvin;
    state.seq = seq;
    // The state and the count change for every reading, whether or not anyone is streaming.
    // instrumentsJson() and the readings_total metric read them.
    ++state.readings;
    // Ten a second from each instrument: no event is made where no page follows.
    if (!hasLiveClients())
        return;
    // Times go out both as ISO text and as milliseconds. Milliseconds and seq are sent as doubles,
    // the only number type JSON has, which is exact up to 2^53.
    QJsonObject event{
        {"instrument", instrument}, {"time", isoTime(timeMs)}, {"time_ms", double(timeMs)}, {"seq", double(seq)}};
    addValue(&event, state, kelvin);
    m_server->broadcast(streamEvent("reading", event));
}

void MonitorWeb::status(const QString &instrument, const QString &status)
{
    // Each channel of an instrument is in its instrument's state.
    bool found = false;
    // A name matches a series of that name, and every channel whose instrument it is. So an
    // instrument's name updates all its channels, and each matched series gets its own event under
    // its own series name.
    for (auto it = m_instruments.begin(); it != m_instruments.end(); ++it) {
        if (it.key() != instrument && it->info.instrument != instrument)
            continue;
        found = true;
        it->status = status;
        m_server->broadcast(streamEvent("status", {{"instrument", it.key()}, {"status", status}}));
    }
    // A name that matches no series still gets an entry, outside m_names, and one event under that
    // name.
    if (!found) {
        m_instruments[instrument].status = status;
        m_server->broadcast(streamEvent("status", {{"instrument", instrument}, {"status", status}}));
    }
}

void MonitorWeb::identity(const QString &instrument, const InstrumentIdentity &identity)
{
    // Matched the same way as in status(), but no event is sent: identities reach the pages only
    // through instrumentsJson(), which is also the stream's first event.
    bool found = false;
    for (auto it = m_instruments.begin(); it != m_instruments.end(); ++it) {
        if (it.key() == instrument || it->info.instrument == instrument) {
            it->identity = identity;
            found = true;
        }
    }
    if (!found)
        m_instruments[instrument].identity = identity;
}

void MonitorWeb::setWriters(const NoteWriter &note, const Acknowledger &acknowledge)
{
    // Until these are set, the write handlers refuse: postNote() answers 503 and
    // postAcknowledgement() answers 409, each with its own message.
    m_writeNote = note;
    m_acknowledge = acknowledge;
}

void MonitorWeb::acknowledged(const QString &name, const QString &who, qint64 timeMs)
{
    // An unknown alarm name gets a default entry here, which postAcknowledgement() then treats as
    // known. It is not added to m_alarmNames, so it is not listed. Only who acknowledged and when
    // change; raised and value stay.
    AlarmState &state = m_alarms[name];
    state.acknowledgedBy = who;
    state.acknowledgedMs = timeMs;
    m_server->broadcast(streamEvent(
        "acknowledged", {{"alarm", name}, {"instrument", state.instrument}, {"by", who}, {"time", isoTime(timeMs)}}));
}

void MonitorWeb::note(const QString &instrument, qint64 timeMs, const QString &text, const QString &author)
{
    // Nothing is stored here: only stream clients hear of the note.
    m_server->broadcast(streamEvent("note", {{"instrument", instrument},
                                             {"time", isoTime(timeMs)},
                                             {"time_ms", double(timeMs)},
                                             {"text", text},
                                             {"author", author}}));
}

void MonitorWeb::cooldown(const QString &series, const CooldownEstimate &estimate)
{
    // The latest estimate for a series replaces the previous one; instrumentsJson() and metrics()
    // read it from m_cooldowns.
    m_cooldowns.insert(series, estimate);
    QJsonObject event = estimate.toJson();
    event.insert(QStringLiteral("instrument"), series);
    m_server->broadcast(streamEvent("cooldown", event));
}

void MonitorWeb::alarm(const QString &name, const QString &instrument, bool raised, double value, qint64 timeMs)
{
    // The whole AlarmState is replaced, so every raise or clear also empties an earlier
    // acknowledgement.
    m_alarms[name] = AlarmState{instrument, raised, value, timeMs, QString(), 0};
    if (!m_alarmNames.contains(name))
        m_alarmNames << name; // a source's own alarm, heard through the broker
    // "value" goes out as null when it is not finite.
    m_server->broadcast(streamEvent("alarm", {{"alarm", name},
                                              {"instrument", instrument},
                                              {"state", raised ? "raised" : "cleared"},
                                              {"value", number(value)},
                                              {"time", isoTime(timeMs)}}));
}

namespace {

// A JSON object as a request's body; false with the refusal set.
bool bodyObject(const HttpRequest &request, QJsonObject *object, HttpResponse *refusal)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    // A body that does not parse, and a valid JSON array or scalar, all get the same 400.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *refusal = HttpResponse::text(400, QStringLiteral("the body is not a JSON object"));
        return false;
    }
    *object = document.object();
    return true;
}

} // namespace

HttpResponse MonitorWeb::postNote(const HttpRequest &request)
{
    // Checks run in this order: body, text, instrument, time, and then the rate per login. Only a
    // note that passes every check counts against the rate and is handed to the writer.
    QJsonObject body;
    HttpResponse refusal;
    if (!bodyObject(request, &body, &refusal))
        return refusal;
    const QJsonValue text = body.value(QLatin1String("text"));
    const QJsonValue instrument = body.value(QLatin1String("instrument"));
    const QJsonValue time = body.value(QLatin1String("time"));
    if (!text.isString())
        return badParameter(QStringLiteral("text"), QStringLiteral("a note needs some text"));
    const QString problem = noteProblem(text.toString());
    if (!problem.isEmpty())
        return badParameter(QStringLiteral("text"), problem);
    // The instrument may be absent, null or an empty string, meaning a note for no instrument. Any
    // other value must be a string naming a known series: 42 fails as not a string, and "x" fails
    // unless a series x exists.
    if (!instrument.isUndefined() && !instrument.isNull()
        && (!instrument.isString()
            || (!instrument.toString().isEmpty() && !m_instruments.contains(instrument.toString()))))
        return badParameter(QStringLiteral("instrument"), QStringLiteral("no such instrument"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 at = now;
    // The time as the other parameters take it, or milliseconds as a number; now without one.
    bool timeOk = time.isUndefined() || time.isNull();
    if (time.isString())
        timeOk = parseHistoryTime(time.toString(), &at);
    else if (time.isDouble() && std::isfinite(time.toDouble()) && std::fabs(time.toDouble()) < 1e16)
        timeOk = (at = qint64(time.toDouble()), true);
    if (!timeOk)
        return badParameter(QStringLiteral("time"), QStringLiteral("ISO 8601 or milliseconds since 1970"));
    // noteTimeProblem() judges the time against now, and any text it returns becomes the refusal.
    const QString timeProblem = noteTimeProblem(at, now);
    if (!timeProblem.isEmpty())
        return badParameter(QStringLiteral("time"), timeProblem);
    // A few notes a minute per login: a script gone wrong (or a stolen login)
    // cannot fill the history and every page with them.
    QVector<qint64> &recent = m_recentNotes[request.user];
    // Entries 60000 ms old or older are dropped. With a limit of N, note N+1 within a minute of
    // the first is refused, while a note exactly 60000 ms after the oldest entry is taken.
    recent.erase(std::remove_if(recent.begin(), recent.end(), [now](qint64 at) { return now - at >= 60000; }),
                 recent.end());
    if (recent.size() >= MaxNotesPerMinute) {
        HttpResponse slow = HttpResponse::text(
            429, QStringLiteral("at most %1 notes a minute per login; try again in a minute").arg(MaxNotesPerMinute));
        // Sixty seconds is the window: by then every entry counted against this login has aged
        // out.
        slow.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("60")));
        return slow;
    }
    // The note counts against the rate before it is written, so a note whose write then fails
    // still uses up a place for the minute.
    recent.append(now);
    // For an absent or null instrument, toString() is empty. The writer returns an empty string on
    // success, or the reason it failed, which becomes a 503.
    const QString failed = m_writeNote ? m_writeNote(instrument.toString(), at, text.toString(), request.user)
                                       : QStringLiteral("notes are not taken here");
    if (!failed.isEmpty())
        return HttpResponse::text(503, failed);
    // Echoes what was written, with the time as it was taken (now, when none was given).
    HttpResponse created = HttpResponse::json(QJsonDocument(QJsonObject{{"time", isoTime(at)},
                                                                        {"instrument", instrument.toString()},
                                                                        {"text", text.toString()},
                                                                        {"author", request.user}})
                                                  .toJson(QJsonDocument::Compact));
    created.status = 201;
    return created;
}

HttpResponse MonitorWeb::postAcknowledgement(const HttpRequest &request)
{
    QJsonObject body;
    HttpResponse refusal;
    if (!bodyObject(request, &body, &refusal))
        return refusal;
    const QJsonValue alarm = body.value(QLatin1String("alarm"));
    const QJsonValue note = body.value(QLatin1String("note"));
    // Only alarms this object holds may be acknowledged: configured ones, those heard through
    // alarm(), or those given an entry by acknowledged(). Any other name, or a value that is not a
    // string, gets a 404.
    if (!alarm.isString() || !m_alarms.contains(alarm.toString()))
        return HttpResponse::text(404, QStringLiteral("no alarm %1").arg(alarm.toString()));
    // The note is optional, but when present it must be a string that noteProblem() accepts.
    if (!note.isUndefined() && !note.isNull()) {
        const QString problem = note.isString() ? noteProblem(note.toString()) : QStringLiteral("a note is text");
        if (!problem.isEmpty())
            return badParameter(QStringLiteral("note"), problem);
    }
    // An empty answer from the Acknowledger means success, and any text becomes a 409. The note
    // goes as an empty string when it was absent or null.
    const QString failed = m_acknowledge ? m_acknowledge(alarm.toString(), request.user, note.toString())
                                         : QStringLiteral("alarm %1 is not this monitor's own").arg(alarm.toString());
    if (!failed.isEmpty())
        return HttpResponse::text(409, failed);
    // The time in the answer is the clock at the moment of answering.
    return HttpResponse::json(QJsonDocument(QJsonObject{{"alarm", alarm.toString()},
                                                        {"acknowledged_by", request.user},
                                                        {"time", isoTime(QDateTime::currentMSecsSinceEpoch())}})
                                  .toJson(QJsonDocument::Compact));
}

HttpResponse MonitorWeb::session(const HttpRequest &request) const
{
    // What the pages offer this visitor: write controls only where a write
    // can succeed, and otherwise the reason in plain words.
    const bool logins = !m_config.http.users.isEmpty();
    // can_write needs both configured users and a user on this request. can_log_in is true only
    // when logins exist and this request carries none, so a visitor who is logged in is not
    // offered a login.
    const bool canWrite = logins && !request.user.isEmpty();
    const QString why = canWrite ? QString()
                        : logins ? QStringLiteral("Read-only: log in to acknowledge alarms or write notes.")
                                 : QStringLiteral("Read-only: this monitor has no logins ([http] password_file), so "
                                                  "alarms cannot be acknowledged and notes cannot be written here.");
    return HttpResponse::json(QJsonDocument(QJsonObject{{"user", canWrite ? QJsonValue(request.user) : QJsonValue()},
                                                        {"can_write", canWrite},
                                                        {"can_log_in", logins && !canWrite},
                                                        {"why", why}})
                                  .toJson(QJsonDocument::Compact));
}

HttpResponse MonitorWeb::login(const HttpRequest &request) const
{
    // Without users there is nothing to log in to, so the page does not exist.
    if (m_config.http.users.isEmpty())
        return HttpResponse::text(404, QStringLiteral("this monitor has no logins"));
    if (request.user.isEmpty()) {
        // The browser asks for the name and password, and sends them from then on.
        HttpResponse ask = HttpResponse::text(401, QStringLiteral("a login is needed"));
        // With this header a browser asks for the name and password and repeats the request; the
        // server's login check then fills request.user.
        ask.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"Frostgauge\"")));
        return ask;
    }
    // Back to the page the visitor came from: a path of this site only (a
    // browser drops tabs and reads a backslash as a slash, so "/\t/x" or
    // "/\\x" would lead to another site).
    QString next = request.query.value(QStringLiteral("next"));
    const bool ownPath = next.startsWith(QLatin1Char('/')) && !next.startsWith(QLatin1String("//"))
                         && std::all_of(next.cbegin(), next.cend(), [](QChar c) {
                                return c.unicode() > 0x20 && c.unicode() != 0x7f && c != QLatin1Char('\\');
                            });
    if (!ownPath)
        next = QStringLiteral("/");
    // A 303 makes the browser follow with a GET to the target.
    HttpResponse back = HttpResponse::text(303, QStringLiteral("logged in as %1").arg(request.user));
    // toEncoded() turns non-ASCII characters into percent escapes, which a header line can carry.
    back.headers.append(qMakePair(QByteArray("Location"), QUrl(next).toEncoded()));
    return back;
}

QByteArray MonitorWeb::instrumentsJson() const
{
    // Read once, so every entry's age_seconds is measured against the same now.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QJsonArray list;
    // One entry per series in m_names order. Names that reached m_instruments only through
    // reading(), status() or identity() are left out.
    for (const QString &name : m_names) {
        const Instrument &state = m_instruments.value(name);
        QJsonArray alarms;
        // Each series scans every alarm name and lists those whose instrument field equals the
        // series name exactly, in m_alarmNames order.
        for (const QString &alarm : m_alarmNames) {
            const AlarmState &alarmState = m_alarms.value(alarm);
            if (alarmState.instrument == name)
                alarms.append(QJsonObject{{"name", alarm},
                                          {"raised", alarmState.raised},
                                          {"acknowledged_by", alarmState.acknowledgedBy.isEmpty()
                                                                  ? QJsonValue()
                                                                  : QJsonValue(alarmState.acknowledgedBy)},
                                          {"acknowledged_time", alarmState.acknowledgedBy.isEmpty()
                                                                    ? QJsonValue()
                                                                    : QJsonValue(isoTime(alarmState.acknowledgedMs))}});
        }
        // The time fields are null before a first reading. seq is sent as it is, even before any
        // reading.
        QJsonObject entry{
            {"name", name},
            {"model", state.identity.model},
            {"serial_number", state.identity.serialNumber},
            {"version", state.identity.version},
            {"status", state.status},
            {"time", state.timeMs < 0 ? QJsonValue() : QJsonValue(isoTime(state.timeMs))},
            {"time_ms", state.timeMs < 0 ? QJsonValue() : QJsonValue(double(state.timeMs))},
            {"age_seconds", state.timeMs < 0 ? QJsonValue() : QJsonValue((now - state.timeMs) / 1000.0)},
            {"seq", double(state.seq)},
            {"alarms", alarms},
        };
        addValue(&entry, state, state.kelvin);
        // The cooldown key appears only once cooldown() has recorded an estimate for this series.
        const auto cooldown = m_cooldowns.constFind(name);
        if (cooldown != m_cooldowns.constEnd())
            entry.insert(QStringLiteral("cooldown"), cooldown->toJson());
        list.append(entry);
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

bool MonitorWeb::timeParameter(const HttpRequest &request, const QString &name, qint64 fallback, qint64 *ms,
                               HttpResponse *refusal) const
{
    // An absent parameter takes the fallback. A present but empty one is still parsed, and refused
    // if parseHistoryTime() does not take it.
    if (!request.query.contains(name)) {
        *ms = fallback;
        return true;
    }
    if (parseHistoryTime(request.query.value(name), ms))
        return true;
    *refusal = badParameter(name, QStringLiteral("takes ") + QLatin1String(HistoryTimeForms));
    return false;
}

bool MonitorWeb::instrumentRange(const HttpRequest &request, QString *instrument, qint64 *from, qint64 *to,
                                 HttpResponse *refusal) const
{
    *instrument = request.query.value(QStringLiteral("instrument"));
    // A missing or unknown instrument is refused; the two cases get different text.
    if (!m_instruments.contains(*instrument)) {
        *refusal = badParameter(QStringLiteral("instrument"),
                                instrument->isEmpty() ? QStringLiteral("is missing")
                                                      : QStringLiteral("no instrument %1").arg(*instrument));
        return false;
    }
    // "to" is read first because the fallback for "from" depends on it: with to given as T and
    // from absent, from is T − 3 600 000 ms. from equal to to is allowed.
    if (!timeParameter(request, QStringLiteral("to"), QDateTime::currentMSecsSinceEpoch(), to, refusal)
        || !timeParameter(request, QStringLiteral("from"), *to - 3600 * 1000, from, refusal))
        return false;
    if (*from > *to) {
        *refusal = badParameter(QStringLiteral("from"), QStringLiteral("comes after to"));
        return false;
    }
    return true;
}

HttpResponse MonitorWeb::history(const HttpRequest &request)
{
    QString instrument;
    qint64 from = 0;
    qint64 to = 0;
    HttpResponse refusal;
    if (!instrumentRange(request, &instrument, &from, &to, &refusal))
        return refusal;
    int points = DefaultPoints;
    // toInt() fails on anything that is not a plain integer and on overflow, so "1e3" and
    // "99999999999" are both refused, like 0 and values above MaxPoints.
    if (request.query.contains(QStringLiteral("points"))) {
        bool ok = false;
        points = request.query.value(QStringLiteral("points")).toInt(&ok);
        if (!ok || points < 1 || points > MaxPoints)
            return badParameter(QStringLiteral("points"),
                                QStringLiteral("takes a whole number from 1 to %1").arg(MaxPoints));
    }
    // The viewer's query: the lowest and highest reading of each column, so
    // that a spike of one reading shows at any range; a range of fewer
    // readings than columns gives them one by one (lo equals hi).
    QVector<EnvelopePoint> columns;
    if (!m_store->envelope(instrument, from, to, points, &columns))
        return HttpResponse::text(500, QStringLiteral("the store cannot be read: %1").arg(m_store->error()));
    QJsonArray rows;
    for (const EnvelopePoint &point : qAsConst(columns))
        rows.append(QJsonArray{double(point.timeMs), number(point.lo), number(point.hi)});
    return HttpResponse::json(
        QJsonDocument(
            QJsonObject{{"instrument", instrument}, {"from", isoTime(from)}, {"to", isoTime(to)}, {"columns", rows}})
            .toJson(QJsonDocument::Compact));
}

HttpResponse MonitorWeb::cooldowns(const HttpRequest &request)
{
    const QString instrument = request.query.value(QStringLiteral("instrument"));
    if (!m_instruments.contains(instrument))
        return badParameter(QStringLiteral("instrument"), instrument.isEmpty()
                                                              ? QStringLiteral("is missing")
                                                              : QStringLiteral("no instrument %1").arg(instrument));
    const SeriesInfo &info = m_instruments.value(instrument).info;
    // A series is accepted when it is in kelvin, or when it has no info name; only configured or
    // archive series have one.
    if (!info.name.isEmpty() && !info.isKelvin())
        return badParameter(QStringLiteral("instrument"),
                            QStringLiteral("%1 is not a temperature in kelvin").arg(instrument));
    // Five earlier cool-downs are sent besides the latest, unless "previous" says otherwise.
    int previous = 5;
    if (request.query.contains(QStringLiteral("previous"))) {
        bool ok = false;
        previous = request.query.value(QStringLiteral("previous")).toInt(&ok);
        if (!ok || previous < 0 || previous > MaxPreviousCooldowns)
            return badParameter(QStringLiteral("previous"),
                                QStringLiteral("takes a whole number from 0 to %1").arg(MaxPreviousCooldowns));
    }
    QVector<Cooldown> found;
    CooldownSkips skipped;
    const CooldownOptions options;
    // The whole history is searched; the "skipped" counts come back in skipped.
    if (!findCooldowns(m_store, instrument, 0, std::numeric_limits<qint64>::max(), options, &found, &skipped))
        return HttpResponse::text(500, QStringLiteral("the store cannot be read: %1").arg(m_store->error()));
    QVector<Cooldown> cooling;
    for (const Cooldown &run : qAsConst(found)) {
        if (run.kind == Cooldown::CoolDown)
            cooling.append(run);
    }
    // Keeps the last previous + 1 cool-downs: the latest plus up to previous before it. With 8
    // found and previous 5, mid(2) keeps the last 6; with 3 found, mid(0) keeps all 3.
    cooling = cooling.mid(qMax(0, int(cooling.size()) - 1 - previous));
    QJsonArray list;
    for (const Cooldown &run : qAsConst(cooling)) {
        // A thousand points a cool-down at the most, each a stretch's mean.
        // One under way: to its latest reading.
        qint64 endMs = run.endMs;
        // An ongoing run ends at its latest reading at or above the lowest kelvin of the options.
        // When the crossing call returns false, the run is shown from its start only.
        if (run.ongoing()
            && !m_store->crossing(instrument, run.startMs, QDateTime::currentMSecsSinceEpoch(), 0,
                                  HistoryStore::Crossing::LastAtOrAbove, &endMs, options.lowestKelvin,
                                  options.highestKelvin))
            endMs = run.startMs;
        // The width is a thousandth of the run, rounded down to whole minutes, and at least one
        // minute. A 50-hour run is 180 000 000 ms; /1000 gives 180 000; rounding to minutes keeps
        // 180 000 ms, so 1000 three-minute buckets.
        const qint64 every = qMax<qint64>(60000, (endMs - run.startMs) / 1000 / 60000 * 60000);
        QJsonArray points;
        if (!m_store->buckets(instrument, run.startMs, endMs, every, [&](const Bucket &bucket) {
                // Hours since the run's start, rounded to four decimals. A bucket's start is
                // clamped to the run's start, so the first point sits at 0.
                const double hours = double(qMax(run.startMs, bucket.startMs) - run.startMs) / 3600000;
                points.append(QJsonArray{std::round(hours * 10000) / 10000, number(bucket.mean)});
            }))
            return HttpResponse::text(500, QStringLiteral("the store cannot be read: %1").arg(m_store->error()));
        QJsonArray marks;
        // A negative seconds or median_seconds becomes null.
        for (const CooldownMark &mark : run.marks)
            marks.append(QJsonObject{
                {"kelvin", mark.kelvin},
                {"seconds", mark.seconds < 0 ? QJsonValue() : QJsonValue(mark.seconds)},
                {"median_seconds", mark.medianSeconds < 0 ? QJsonValue() : QJsonValue(mark.medianSeconds)}});
        list.append(QJsonObject{{"start", isoTime(run.startMs)},
                                {"start_ms", double(run.startMs)},
                                {"end", run.ongoing() ? QJsonValue() : QJsonValue(isoTime(run.endMs))},
                                {"ongoing", run.ongoing()},
                                {"start_K", run.startKelvin},
                                {"end_K", run.endKelvin},
                                {"marks", marks},
                                {"points", points}});
    }
    QJsonObject answer{{"instrument", instrument}, {"cooldowns", list}};
    // "skipped" appears only when findCooldowns() skipped any runs, with both of its counts.
    if (skipped.any())
        answer.insert(QStringLiteral("skipped"),
                      QJsonObject{{"impossible", double(skipped.impossible)}, {"ahead", double(skipped.ahead)}});
    return HttpResponse::json(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

HttpResponse MonitorWeb::readingsCsv(const HttpRequest &request)
{
    QString instrument;
    qint64 from = 0;
    qint64 to = 0;
    HttpResponse refusal;
    if (!instrumentRange(request, &instrument, &from, &to, &refusal))
        return refusal;
    // Counted first, along the store's key and no further than the bound: a
    // longer range is for frostgauge-cli history. Then sent as it is read,
    // a few thousand rows at a time.
    const qint64 count = m_store->countReadings(instrument, from, to, MaxCsvRows + 1);
    if (count < 0)
        return HttpResponse::text(500, QStringLiteral("the store cannot be read: %1").arg(m_store->error()));
    if (count > MaxCsvRows)
        return HttpResponse::text(413, QStringLiteral("more than %1 readings in this range; choose a shorter one, or "
                                                      "use frostgauge-cli history on the store")
                                           .arg(MaxCsvRows));
    // A temperature in kelvin as ever; a channel's value in its unit, as it came.
    const SeriesInfo &info = m_instruments.value(instrument).info;
    const bool kelvin = info.name.isEmpty() || info.isKelvin();
    // The header names the unit through csvField(): for example, unit mbar gives value_mbar.
    const QByteArray header = kelvin                ? QByteArray("time,instrument,temperature_K\n")
                              : info.unit.isEmpty() ? QByteArray("time,instrument,value\n")
                                                    : "time,instrument,value_" + csvField(info.unit).toUtf8() + '\n';
    // Pieces resume after the last (time, seq) sent. Starting at from − 1 with the largest seq
    // puts the first reading read at from or later.
    struct Cursor {
        qint64 timeMs;
        qint64 seq = std::numeric_limits<qint64>::max();
        bool started = false;
        bool done = false;
    };
    // A shared pointer because the lambda is copied into a std::function, and every call must move
    // the same cursor forward.
    auto cursor = std::make_shared<Cursor>(Cursor{from - 1});
    HistoryStore *store = m_store;
    const QByteArray name = csvField(instrument).toUtf8();
    HttpResponse response;
    response.contentType = "text/csv; charset=utf-8";
    response.pieces = [store, instrument, name, to, kelvin, header, cursor](bool *failed) {
        QByteArray csv;
        // The header goes out with the first piece only.
        if (!cursor->started) {
            cursor->started = true;
            csv = header;
        }
        // Once done, this returns the header alone if it has not yet been sent, and otherwise an
        // empty piece, which ends the body.
        if (cursor->done)
            return csv;
        int rows = 0;
        const bool read = store->readingsAfter(
            instrument, 0, cursor->timeMs, cursor->seq, CsvPieceRows, [&](const StoredReading &reading) {
                ++rows;
                cursor->timeMs = reading.timeMs;
                cursor->seq = reading.seq;
                // A reading past "to" is not written, and it marks the cursor as done.
                if (reading.timeMs > to) {
                    cursor->done = true;
                    return;
                }
                // Kelvin gets three decimals (4.2 becomes 4.200); another unit gets the shortest
                // text that reads back as the same double.
                csv += isoTime(reading.timeMs).toUtf8() + ',' + name + ','
                       + (kelvin ? QByteArray::number(reading.kelvin, 'f', 3)
                                 : QByteArray::number(reading.kelvin, 'g', QLocale::FloatingPointShortest))
                       + '\n';
            });
        // A read failure is reported through the flag, and the rows read so far still go out with
        // this piece.
        if (!read)
            *failed = true;
        // A batch smaller than CsvPieceRows means the store has no more readings for this series.
        if (rows < CsvPieceRows)
            cursor->done = true;
        return csv;
    };
    response.headers.append(
        qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"readings.csv\"")));
    return response;
}

HttpResponse MonitorWeb::events(const HttpRequest &request)
{
    const QString instrument = request.query.value(QStringLiteral("instrument"));
    // An absent instrument is allowed and passed to the store as empty; only a name that is given
    // must be known.
    if (!instrument.isEmpty() && !m_instruments.contains(instrument))
        return badParameter(QStringLiteral("instrument"), QStringLiteral("no instrument %1").arg(instrument));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 from = 0;
    qint64 to = 0;
    HttpResponse refusal;
    // Defaults: to is now, and from is 24 hours before to.
    if (!timeParameter(request, QStringLiteral("to"), now, &to, &refusal)
        || !timeParameter(request, QStringLiteral("from"), to - 24 * 3600 * 1000, &from, &refusal))
        return refusal;
    if (from > to)
        return badParameter(QStringLiteral("from"), QStringLiteral("comes after to"));
    // The newest thousand at the most: a page lists them, it does not archive them.
    QVector<StoredEvent> stored;
    if (!m_store->events(instrument, from, to, &stored, MaxEvents))
        return HttpResponse::text(500, QStringLiteral("the store cannot be read: %1").arg(m_store->error()));
    QJsonArray list;
    for (int i = 0; i < stored.size(); ++i) {
        const StoredEvent &stored_event = stored.at(i);
        list.append(QJsonObject{{"time", isoTime(stored_event.timeMs)},
                                {"time_ms", double(stored_event.timeMs)},
                                {"instrument", stored_event.instrument},
                                {"kind", stored_event.kindText},
                                {"detail", stored_event.detail},
                                {"author", stored_event.author}});
    }
    return HttpResponse::json(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

HttpResponse MonitorWeb::metrics()
{
    QString text;
    // Writes a family's HELP and TYPE lines. The arguments are in this order because %2 is the
    // help text and %3 the type.
    const auto family = [&](const char *name, const char *type, const char *help) {
        text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                    .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    };
    // The shortest text that reads back as the same double (148.473, not 148.47300000000001).
    const auto value = [](double number) { return QString::number(number, 'g', QLocale::FloatingPointShortest); };

    // The latest value of each series, a family per quantity in its base unit
    // (a pressure in mbar as pascals); a state channel as a set of its words.
    QStringList order{QStringLiteral("frostgauge_temperature_kelvin")};
    QHash<QString, QString> families;
    // Series without a reading yet are skipped; their lines would have no value.
    for (const QString &name : qAsConst(m_names)) {
        const Instrument &state = m_instruments.value(name);
        if (state.timeMs < 0)
            continue;
        const SeriesInfo &info = state.info;
        QString metric;
        QString lines;
        // Each state word gets its own line, 1 where the word's number equals the latest value
        // exactly. With states open=1 and closed=0 and a reading of 1, open is 1 and closed is 0.
        if (!info.states.isEmpty()) {
            metric = QStringLiteral("frostgauge_state");
            for (const auto &word : info.states)
                lines += QStringLiteral("%1{%2,state=%3} %4\n")
                             .arg(metric, metricLabels(name), label(word.first))
                             .arg(word.second == state.kelvin ? 1 : 0);
        } else {
            // The metric's name and its factor to the base unit come from the ChannelUnit table. A
            // series with no info name counts as K; a unit not in the table gives frostgauge_value
            // with factor 1.
            const ChannelUnit *unit = findChannelUnit(info.name.isEmpty() ? QStringLiteral("K") : info.unit);
            metric = QStringLiteral("frostgauge_") + QLatin1String(unit ? unit->metric : "value");
            lines = QStringLiteral("%1{%2} %3\n")
                        .arg(metric, metricLabels(name), value(state.kelvin * (unit ? unit->toBase : 1)));
        }
        // Families appear in the order they are first met. The temperature family is listed first,
        // and its header is written even when no temperature has a reading.
        if (!order.contains(metric))
            order << metric;
        families[metric] += lines;
    }
    for (const QString &metric : qAsConst(order)) {
        // Another family's help names its unit as the text after the last underscore, e.g.
        // "pascals" from a name ending in _pascals.
        const QString help = metric == QLatin1String("frostgauge_temperature_kelvin")
                                 ? QStringLiteral("The instrument's latest reading.")
                             : metric == QLatin1String("frostgauge_state")
                                 ? QStringLiteral("1 for the state a channel shows, 0 for its others.")
                                 : QStringLiteral("A channel's latest reading, in %1.")
                                       .arg(metric.mid(metric.lastIndexOf(QLatin1Char('_')) + 1));
        text += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n").arg(metric, help) + families.value(metric);
    }
    family("frostgauge_reading_timestamp_seconds", "gauge",
           "When the latest reading was taken, in seconds since 1970.");
    for (const QString &name : qAsConst(m_names)) {
        const Instrument &state = m_instruments.value(name);
        if (state.timeMs >= 0)
            text += QStringLiteral("frostgauge_reading_timestamp_seconds{%1} %2\n")
                        .arg(metricLabels(name), value(state.timeMs / 1000.0));
    }
    // A cool-down under way, and when it will pass each mark: the estimate
    // and its range, as times (the dashboards subtract now).
    if (!m_cooldowns.isEmpty()) {
        family("frostgauge_cooldown_active", "gauge", "1 while a cool-down is under way, 0 otherwise.");
        for (const QString &name : qAsConst(m_names)) {
            const auto cooldown = m_cooldowns.constFind(name);
            if (cooldown != m_cooldowns.constEnd())
                text += QStringLiteral("frostgauge_cooldown_active{%1} %2\n")
                            .arg(metricLabels(name))
                            .arg(cooldown->cooling ? 1 : 0);
        }
        family("frostgauge_cooldown_mark_timestamp_seconds", "gauge",
               "When a cool-down under way will pass a mark (bound: estimate, earliest, latest), in seconds since "
               "1970.");
        for (const QString &name : qAsConst(m_names)) {
            const auto cooldown = m_cooldowns.constFind(name);
            if (cooldown == m_cooldowns.constEnd() || !cooldown->cooling)
                continue;
            // Marks without an estimate (negative) are skipped. Each of the others gets three
            // lines, one per bound, in seconds, with the mark's kelvin as a label in shortest
            // form.
            for (const MarkEstimate &mark : cooldown->marks) {
                if (mark.estimateMs < 0)
                    continue;
                const QString labels = QStringLiteral("%1,mark=%2").arg(metricLabels(name), label(value(mark.kelvin)));
                for (const auto &bound : {qMakePair(QStringLiteral("estimate"), mark.estimateMs),
                                          qMakePair(QStringLiteral("earliest"), mark.earliestMs),
                                          qMakePair(QStringLiteral("latest"), mark.latestMs)})
                    text += QStringLiteral("frostgauge_cooldown_mark_timestamp_seconds{%1,bound=%2} %3\n")
                                .arg(labels, label(bound.first), value(bound.second / 1000.0));
            }
        }
    }
    family("frostgauge_readings_total", "counter", "Readings stored since the monitor started.");
    for (const QString &name : qAsConst(m_names))
        text += QStringLiteral("frostgauge_readings_total{%1} %2\n")
                    .arg(metricLabels(name))
                    .arg(m_instruments.value(name).readings);
    // Only the exact status text "online" counts as up.
    family("frostgauge_instrument_up", "gauge", "1 while the instrument is online, 0 otherwise.");
    for (const QString &name : qAsConst(m_names))
        text += QStringLiteral("frostgauge_instrument_up{%1} %2\n")
                    .arg(metricLabels(name))
                    .arg(m_instruments.value(name).status == QLatin1String("online") ? 1 : 0);
    family("frostgauge_alarm_active", "gauge", "1 while the alarm is raised, 0 otherwise.");
    for (const QString &alarm : qAsConst(m_alarmNames))
        text += QStringLiteral("frostgauge_alarm_active{alarm=%1,instrument=%2} %3\n")
                    .arg(label(alarm), label(m_alarms.value(alarm).instrument))
                    .arg(m_alarms.value(alarm).raised ? 1 : 0);
    // The backlog is the latest seq minus the store's acknowledged seq, never below 0. It stays 0
    // before a series' first reading (seq 0 or less).
    if (m_config.mqtt.enabled) {
        family("frostgauge_mqtt_backlog_readings", "gauge",
               "Readings stored that the MQTT broker has not acknowledged yet.");
        for (const QString &name : qAsConst(m_names)) {
            const qint64 seq = m_instruments.value(name).seq;
            const qint64 acked = m_store->acknowledgedSeq(name);
            text += QStringLiteral("frostgauge_mqtt_backlog_readings{%1} %2\n")
                        .arg(metricLabels(name))
                        .arg(seq > 0 ? qMax<qint64>(0, seq - acked) : 0);
        }
    }
    qint64 storeBytes = 0;
    // The store and its -wal file are added together; QFileInfo reports 0 for a file that does not
    // exist.
    for (const QString &suffix : {QString(), QStringLiteral("-wal")})
        storeBytes += QFileInfo(m_config.storePath + suffix).size();
    family("frostgauge_store_size_bytes", "gauge", "The size of the history store with its write-ahead log.");
    text += QStringLiteral("frostgauge_store_size_bytes %1\n").arg(storeBytes);
    family("frostgauge_http_stream_clients", "gauge", "Clients following the live event stream.");
    text += QStringLiteral("frostgauge_http_stream_clients %1\n").arg(m_server->streamCount());
    family("frostgauge_build_info", "gauge", "The monitor's version, as a label; always 1.");
    text += QStringLiteral("frostgauge_build_info{version=%1} 1\n").arg(label(QStringLiteral(FROSTGAUGE_VERSION)));

    HttpResponse response;
    // The version in the content type is that of the Prometheus text exposition format.
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    response.body = text.toUtf8();
    return response;
}

HttpResponse MonitorWeb::page(const QString &path)
{
    // Only what is in the table is served: no path reaches the file system.
    QString key = path;
    // Any known series name after "/instrument/" gets the same instrument page; an unknown name
    // gets a 404 naming it.
    if (path.startsWith(QLatin1String("/instrument/"))) {
        const QString name = path.mid(int(qstrlen("/instrument/")));
        if (!m_instruments.contains(name))
            return HttpResponse::text(404, QStringLiteral("no instrument %1").arg(name));
        key = QStringLiteral("/instrument");
    } else if (path == QLatin1String("/instrument") || !m_assets.contains(path)) {
        return HttpResponse::text(404, QStringLiteral("nothing at %1").arg(path));
    }
    HttpResponse response;
    response.contentType = m_assetTypes.value(key);
    response.body = m_assets.value(key);
    // Assets may be cached for an hour, while pages are checked again on every visit.
    response.headers.append(
        qMakePair(QByteArray("Cache-Control"),
                  QByteArray(key.startsWith(QLatin1String("/assets/")) ? "max-age=3600" : "no-cache")));
    // The pages may load scripts and styles only from this site, and inline styles are allowed.
    response.headers.append(qMakePair(QByteArray("Content-Security-Policy"),
                                      QByteArray("default-src 'self'; style-src 'self' 'unsafe-inline'")));
    return response;
}

HttpResponse MonitorWeb::handle(const HttpRequest &request)
{
    const QString &path = request.path;
    // Only the two write paths take POST; every other path answers 405 and names the methods it
    // allows.
    if (request.method == QLatin1String("POST")) {
        const bool note = path == QLatin1String("/api/notes");
        if (!note && path != QLatin1String("/api/acknowledge")) {
            HttpResponse refused = HttpResponse::text(405, QStringLiteral("%1 takes GET").arg(path));
            refused.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
            return refused;
        }
        // Writing needs to know who writes.
        if (m_config.http.users.isEmpty())
            return HttpResponse::text(403, QStringLiteral("writing needs a login: give [http] password_file"));
        return note ? postNote(request) : postAcknowledgement(request);
    }
    if (path == QLatin1String("/api/instruments"))
        return HttpResponse::json(instrumentsJson());
    if (path == QLatin1String("/api/session"))
        return session(request);
    if (path == QLatin1String("/api/cooldowns"))
        return cooldowns(request);
    if (path == QLatin1String("/login"))
        return login(request);
    if (path == QLatin1String("/api/history"))
        return history(request);
    if (path == QLatin1String("/api/events"))
        return events(request);
    if (path == QLatin1String("/api/readings.csv"))
        return readingsCsv(request);
    if (path == QLatin1String("/metrics"))
        return metrics();
    // The stream opens with a snapshot of every instrument, and asks the browser to reconnect
    // after 2000 ms. Later events come from broadcast().
    if (path == QLatin1String("/api/stream")) {
        HttpResponse stream;
        stream.stream = true;
        stream.body = "retry: 2000\nevent: instruments\ndata: " + instrumentsJson() + "\n\n";
        return stream;
    }
    return page(path);
}
