/*
 * Decides when one alarm is raised or cleared from readings, connects and losses, maintenance and
 * clock ticks, and runs its command on each change. reading() feeds limit, state and rate alarms
 * through judge(), which applies the hold time and hysteresis, while tick() times out silence and
 * lost alarms and repeats the command of a raise nobody has acknowledged. Every duration is
 * measured on steadyMs, in m_lastReadingMs, m_outsideSinceMs and m_lastRunMs; timeMs only goes out
 * in signals and the command's environment. m_raised changes only in setRaised(), which also
 * resets the acknowledgement and the repeat count.
 */
#include "monitor/alarm.h"

#include "monitor/alarm-command.h"

#include <QDateTime>
#include <QProcessEnvironment>

#include <cmath>
#include <limits>

// An alarm with no arm level starts armed. NaN marks "no reading yet" and "no rate yet", and
// silence counts from startMs until the first reading.
Alarm::Alarm(const AlarmConfig &config, qint64 startMs, QObject *parent)
    : QObject(parent), m_config(config), m_lastReadingMs(startMs),
      m_lastValue(std::numeric_limits<double>::quiet_NaN()), m_armed(!config.hasArmBelow),
      m_rate(std::numeric_limits<double>::quiet_NaN())
{
    // The timeout is rounded to milliseconds: 2.5 s gives 2500.
    if (!config.command.isEmpty())
        m_command = new AlarmCommand(config.name, config.command, qRound(config.commandTimeoutSeconds * 1000), this);
}

void Alarm::reading(qint64 timeMs, double kelvin, qint64 steadyMs)
{
    // -1 means the caller has no steady clock, so the system time serves for both.
    if (steadyMs < 0)
        steadyMs = timeMs;
    // Recorded before any kind returns early, so a silence alarm measures from the latest reading
    // whatever it is.
    m_lastReadingMs = steadyMs;
    m_lastValue = kelvin;
    // Any reading ends a silence.
    if (m_config.kind == AlarmConfig::Silence) {
        if (m_raised)
            setRaised(false, kelvin, timeMs, steadyMs);
        return;
    }
    // Lost alarms react only to connected() and lost(), never to values.
    if (m_config.kind != AlarmConfig::Value && m_config.kind != AlarmConfig::Rate)
        return;
    if (m_config.hasArmBelow) {
        // The else-if keeps a reading from arming and disarming at once. With armBelow 10 and
        // disarmAbove 100, a reading of 12 K leaves the alarm unarmed, 9 K arms it, and a later
        // 150 K disarms and clears it.
        if (!m_armed && kelvin < m_config.armBelow) {
            m_armed = true;
        } else if (m_armed && m_config.hasDisarmAbove && kelvin > m_config.disarmAbove) {
            // Warm again on purpose: quiet until the next cool-down is cold.
            m_armed = false;
            // Forgetting the excursion and the rate window makes the hold and the rate start
            // afresh once the alarm is armed again.
            m_outsideSinceMs = -1;
            m_window.clear();
            m_rate = std::numeric_limits<double>::quiet_NaN();
            if (m_raised)
                setRaised(false, kelvin, timeMs, steadyMs);
        }
        if (!m_armed)
            return;
    }
    if (m_config.kind == AlarmConfig::Rate) {
        const qint64 windowMs = qint64(m_config.rateWindowSeconds * 1000);
        m_window.emplace_back(steadyMs, kelvin);
        // Readings older than the window, counted back from the newest, are dropped, but the
        // newest always stays.
        while (m_window.size() > 1 && steadyMs - m_window.front().first > windowMs)
            m_window.pop_front();
        // Half a window of readings at least, or a lone pair would be a rate.
        if (m_window.size() < 3 || m_window.back().first - m_window.front().first < windowMs / 2)
            return;
        m_rate = slopePerMinute();
        // With rateAbove 0.5 K/min and hysteresis 0.1, a rate of 0.6 is outside and the alarm
        // clears only at 0.4 or less; a rate between the two is neither.
        const bool outside = (m_config.hasRateAbove && m_rate > m_config.rateAbove)
                             || (m_config.hasRateBelow && m_rate < m_config.rateBelow);
        const bool inside = (!m_config.hasRateAbove || m_rate <= m_config.rateAbove - m_config.hysteresis)
                            && (!m_config.hasRateBelow || m_rate >= m_config.rateBelow + m_config.hysteresis);
        judge(outside, inside, kelvin, timeMs, steadyMs);
        return;
    }
    // A state alarm: raised while the channel shows the state.
    const bool outside = m_config.hasState ? kelvin == m_config.stateValue
                                           : (m_config.hasAbove && kelvin > m_config.above)
                                                 || (m_config.hasBelow && kelvin < m_config.below);
    // Back inside only past the hysteresis band: a reading wobbling on a limit
    // does not raise and clear the alarm at every sample.
    const bool inside = m_config.hasState
                            ? !outside
                            : (!m_config.hasAbove || kelvin <= m_config.above - m_config.hysteresis)
                                  && (!m_config.hasBelow || kelvin >= m_config.below + m_config.hysteresis);
    // A state alarm compares the value exactly, and its inside is simply not outside, so
    // hysteresis has no effect on it.
    judge(outside, inside, kelvin, timeMs, steadyMs);
}

// A raise needs the excursion to last the hold: with a 30 s hold, outside readings at steady 1000
// and 31000 raise at 31000. Any reading that is not outside restarts the hold, but a raised alarm
// clears only when also inside, so in the hysteresis band it stays raised.
void Alarm::judge(bool outside, bool inside, double value, qint64 timeMs, qint64 steadyMs)
{
    if (outside) {
        if (m_outsideSinceMs < 0)
            m_outsideSinceMs = steadyMs;
        if (!m_raised && steadyMs - m_outsideSinceMs >= qint64(m_config.holdSeconds * 1000))
            setRaised(true, value, timeMs, steadyMs);
    } else {
        m_outsideSinceMs = -1;
        if (m_raised && inside)
            setRaised(false, value, timeMs, steadyMs);
    }
}

// Least squares: slope = (n·ΣtV − Σt·ΣV) / (n·Σt² − (Σt)²). Readings of 10, 12 and 14 K at 0, 1
// and 2 min give spread 3·5 − 9 = 6 and numerator 3·40 − 3·36 = 12, so 2 K/min.
double Alarm::slopePerMinute() const
{
    // Times relative to the first, in minutes: no loss of precision to epoch milliseconds.
    const qint64 origin = m_window.front().first;
    double n = 0, sumT = 0, sumV = 0, sumTT = 0, sumTV = 0;
    for (const auto &point : m_window) {
        const double t = double(point.first - origin) / 60000.0;
        n += 1;
        sumT += t;
        sumV += point.second;
        sumTT += t * t;
        sumTV += t * point.second;
    }
    // The spread is zero only when every reading has the same time; the slope is then NaN.
    const double spread = n * sumTT - sumT * sumT;
    return spread > 0 ? (n * sumTV - sumT * sumV) / spread : std::numeric_limits<double>::quiet_NaN();
}

// Reconnecting clears a lost alarm and its pending hold. qMax keeps the silence start from moving
// back in time.
void Alarm::connected(qint64 timeMs, qint64 steadyMs)
{
    if (steadyMs < 0)
        steadyMs = timeMs;
    if (m_config.kind == AlarmConfig::Lost) {
        m_outsideSinceMs = -1;
        if (m_raised)
            setRaised(false, m_lastValue, timeMs, steadyMs);
    }
    // A gap is no silence of the instrument's own.
    m_lastReadingMs = qMax(m_lastReadingMs, steadyMs);
}

// Only the first loss starts the hold, so repeated losses do not postpone it; the immediate tick
// lets a zero hold raise at once.
void Alarm::lost(qint64 timeMs, qint64 steadyMs)
{
    if (steadyMs < 0)
        steadyMs = timeMs;
    if (m_config.kind == AlarmConfig::Lost && m_outsideSinceMs < 0)
        m_outsideSinceMs = steadyMs;
    tick(timeMs, steadyMs);
}

// While under, tick() raises no silence alarm, but one already raised stays raised until a reading
// arrives.
void Alarm::maintenance(bool under, qint64 timeMs, qint64 steadyMs)
{
    if (steadyMs < 0)
        steadyMs = timeMs;
    m_maintenance = under;
    // The silence counts from the end of the maintenance, as from a connect.
    if (!under)
        m_lastReadingMs = qMax(m_lastReadingMs, steadyMs);
}

// A silence raise reports the last reading, which is NaN if none has arrived yet.
void Alarm::tick(qint64 timeMs, qint64 steadyMs)
{
    if (steadyMs < 0)
        steadyMs = timeMs;
    switch (m_config.kind) {
    case AlarmConfig::Silence:
        if (!m_raised && !m_maintenance && steadyMs - m_lastReadingMs >= qint64(m_config.silenceSeconds * 1000))
            setRaised(true, m_lastValue, timeMs, steadyMs);
        break;
    case AlarmConfig::Lost:
        if (!m_raised && m_outsideSinceMs >= 0 && steadyMs - m_outsideSinceMs >= qint64(m_config.holdSeconds * 1000))
            setRaised(true, m_lastValue, timeMs, steadyMs);
        break;
    case AlarmConfig::Value:
    case AlarmConfig::Rate:
        break;
    }
    // Someone must take a raised alarm on: until then its command runs again.
    if (m_raised && m_command && m_config.repeatSeconds > 0 && m_acknowledgedBy.isEmpty()
        && steadyMs - m_lastRunMs >= qint64(m_config.repeatSeconds * 1000) && !m_command->isRunning()) {
        m_lastRunMs = steadyMs;
        // The count is incremented first, so the first repeat carries 1 and the original run 0.
        // Waiting for the command to finish keeps a slow command from being started twice.
        runCommand(true, m_lastValue, timeMs, ++m_repeats);
    }
}

// why is written on both failures, so it must point to a string.
bool Alarm::acknowledge(const QString &who, qint64 timeMs, QString *why)
{
    if (!m_raised) {
        *why = QStringLiteral("alarm %1 is not raised").arg(m_config.name);
        return false;
    }
    if (!m_acknowledgedBy.isEmpty()) {
        *why = QStringLiteral("alarm %1 was acknowledged already by %2 at %3")
                   .arg(m_config.name, m_acknowledgedBy,
                        QDateTime::fromMSecsSinceEpoch(m_acknowledgedMs, Qt::UTC).toString(Qt::ISODateWithMs));
        return false;
    }
    m_acknowledgedBy = who;
    m_acknowledgedMs = timeMs;
    emit acknowledged(m_config.name, m_config.instrument, who, timeMs);
    return true;
}

// Clearing also resets the acknowledgement and repeats. Setting m_lastRunMs here makes the first
// repeat come a full repeatSeconds after the raise. The raised value and time stay as they were on
// a clear.
void Alarm::setRaised(bool raised, double value, qint64 timeMs, qint64 steadyMs)
{
    m_raised = raised;
    // Each raise wants its own acknowledgement.
    m_acknowledgedBy.clear();
    m_acknowledgedMs = 0;
    m_lastRunMs = steadyMs;
    m_repeats = 0;
    if (raised) {
        m_raisedValue = value;
        m_raisedMs = timeMs;
    }
    emit changed(m_config.name, m_config.instrument, raised, value, timeMs);
    if (m_command)
        runCommand(raised, value, timeMs);
}

void Alarm::runCommand(bool raised, double value, qint64 timeMs, int repeat)
{
    // The alarm's facts are added to the process's own environment. A non-finite value or rate is
    // passed as an empty string, and a rate is passed only for rate alarms.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString state = raised ? QStringLiteral("raised") : QStringLiteral("cleared");
    environment.insert(QStringLiteral("FROSTGAUGE_ALARM"), m_config.name);
    environment.insert(QStringLiteral("FROSTGAUGE_INSTRUMENT"), m_config.instrument);
    environment.insert(QStringLiteral("FROSTGAUGE_STATE"), state);
    environment.insert(QStringLiteral("FROSTGAUGE_VALUE"),
                       std::isfinite(value) ? QString::number(value, 'f', 3) : QString());
    environment.insert(QStringLiteral("FROSTGAUGE_TIME"),
                       QDateTime::fromMSecsSinceEpoch(timeMs, Qt::UTC).toString(Qt::ISODateWithMs));
    if (m_config.kind == AlarmConfig::Rate)
        environment.insert(QStringLiteral("FROSTGAUGE_RATE"),
                           std::isfinite(m_rate) ? QString::number(m_rate, 'f', 3) : QString());
    // Which run of a raise this is: 0 the first, then 1, 2 ... while unacknowledged.
    environment.insert(QStringLiteral("FROSTGAUGE_REPEAT"), QString::number(repeat));
    m_command->run(state, environment);
}
