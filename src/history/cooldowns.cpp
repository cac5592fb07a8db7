#include "history/cooldowns.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>

namespace {

constexpr qint64 HourMs = 3600 * 1000;
// The warm plateau a cool-down leaves is looked for this far before it.
constexpr int WarmLookBackHours = 6;
// Below its plateau by this much is still the plateau a cool-down starts from.
constexpr double WarmBandKelvin = 0.25;

struct Hour {
    qint64 ms;
    double lo;
    double hi;
};

// A low by at least this much below the last is a new low (not noise).
double lowStep(double kelvin)
{
    return qMax(0.05, kelvin * 0.005);
}

// Within this of its lowest a cool-down has reached its plateau.
double plateauBand(double kelvin)
{
    return qMax(0.1, kelvin * 0.02);
}

} // namespace

double median(QVector<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    const int middle = values.size() / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

namespace {

class Search
{
public:
    Search(HistoryStore *store, const QString &instrument, qint64 toMs, const CooldownOptions &options,
           QVector<Cooldown> *found)
        : m_store(store), m_instrument(instrument), m_toMs(toMs), m_options(options), m_found(found)
    {}

    void walk(const QVector<Hour> &hours)
    {
        m_hours = hours;
        for (int i = 0; i < m_hours.size(); ++i) {
            const Hour &hour = m_hours.at(i);
            // An hour is warm when all of it was: one that began warm and
            // ended below is the cool-down's first, seen within the hour.
            if (hour.lo >= m_options.warmKelvin) {
                if (m_state == Cooling)
                    finishCooldown(i - 1, false);
                if (m_state == Cooling || m_state == Cold)
                    warmUp(i);
                m_state = Warm;
                m_lastWarm = i;
                continue;
            }
            if (m_state == Unknown) {
                // The store begins cold: no cool-down to report, a warm-up may follow.
                m_state = Cold;
                m_coldSince = i;
                m_coldLowest = hour.lo;
            }
            if (m_state == Warm)
                beginCooldown(i);
            if (m_state == Cooling)
                cooling(i);
            else if (m_state == Cold)
                m_coldLowest = qMin(m_coldLowest, hour.lo);
        }
        if (m_state == Cooling)
            finishCooldown(int(m_hours.size()) - 1, true);
    }

private:
    enum State { Unknown, Warm, Cooling, Cold };

    void beginCooldown(int i)
    {
        m_state = Cooling;
        m_first = i;
        m_lowest = m_hours.at(i).lo;
        m_lastNewLow = i;
        m_markHour = QVector<int>(m_options.marks.size(), -1);
        m_stall = -1;
        m_stallHeldMs = 0;
    }

    // Whether a cool-down that holds at kelvin is above the plateau the
    // earlier ones reached (with none before, nothing is a stall).
    bool abovePlateaus(double kelvin) const
    {
        const double usual = median(m_plateaus);
        return usual > 0 && kelvin > usual * 1.2 + 0.5;
    }

    void noteStall(int until)
    {
        const qint64 held = m_hours.at(until).ms - m_hours.at(m_lastNewLow).ms;
        if (held >= m_options.stallMs && abovePlateaus(m_lowest) && held > m_stallHeldMs) {
            m_stall = m_lastNewLow;
            m_stallKelvin = m_lowest;
            m_stallHeldMs = held;
        }
    }

    void cooling(int i)
    {
        const Hour &hour = m_hours.at(i);
        for (int m = 0; m < m_options.marks.size(); ++m) {
            if (m_markHour.at(m) < 0 && hour.lo < m_options.marks.at(m))
                m_markHour[m] = i;
        }
        if (hour.lo < m_lowest - lowStep(m_lowest)) {
            noteStall(i);
            m_lastNewLow = i;
        }
        m_lowest = qMin(m_lowest, hour.lo);
        if (hour.ms - m_hours.at(m_lastNewLow).ms >= m_options.plateauMs) {
            noteStall(i);
            finishCooldown(i, false);
        }
    }

    // The time of a crossing within hours first..last, to the reading.
    qint64 crossing(int first, int last, double kelvin, HistoryStore::Crossing which, qint64 fallback) const
    {
        qint64 time = fallback;
        const qint64 from = m_hours.at(qMax(0, first)).ms;
        const qint64 to = m_hours.at(qMin(int(m_hours.size()) - 1, last)).ms + HourMs - 1;
        m_store->crossing(m_instrument, from, to, kelvin, which, &time, m_options.lowestKelvin,
                          m_options.highestKelvin);
        return time;
    }

    void finishCooldown(int last, bool ongoing)
    {
        m_state = ongoing ? Cooling : Cold;
        m_coldSince = last;
        m_coldLowest = m_lowest;
        // A dip that never got cold is no cool-down (one under way may yet be).
        if (!ongoing && m_lowest >= m_options.warmKelvin / 2)
            return;
        Cooldown cooldown;
        cooldown.instrument = m_instrument;
        cooldown.kind = Cooldown::CoolDown;
        // Its start: the last moment at the warm plateau it left.
        const int lookFrom = qMax(0, m_first - WarmLookBackHours);
        double peak = m_options.warmKelvin;
        for (int i = lookFrom; i <= m_first; ++i)
            peak = qMax(peak, m_hours.at(i).hi);
        cooldown.startKelvin = peak;
        const int startHour = m_lastWarm >= 0 ? m_lastWarm : m_first;
        cooldown.startMs = crossing(lookFrom, m_first, peak - WarmBandKelvin, HistoryStore::Crossing::LastAtOrAbove,
                                    m_hours.at(startHour).ms);
        cooldown.endKelvin = m_lowest;
        if (!ongoing) {
            // Its end: when it first came within the plateau's band.
            int reached = m_first;
            const double band = m_lowest + plateauBand(m_lowest);
            while (reached < last && !(m_hours.at(reached).lo < band))
                ++reached;
            cooldown.endMs =
                crossing(reached, reached, band, HistoryStore::Crossing::FirstBelow, m_hours.at(reached).ms);
        } else {
            noteStall(last);
        }
        for (int m = 0; m < m_options.marks.size(); ++m) {
            CooldownMark mark;
            mark.kelvin = m_options.marks.at(m);
            const int hour = m_markHour.at(m);
            if (hour >= 0) {
                mark.timeMs = qMax(cooldown.startMs, crossing(hour, hour, mark.kelvin,
                                                              HistoryStore::Crossing::FirstBelow, m_hours.at(hour).ms));
                mark.seconds = double(mark.timeMs - cooldown.startMs) / 1000;
            }
            mark.medianSeconds = median(earlierSeconds(m));
            cooldown.marks.append(mark);
        }
        if (m_stall >= 0) {
            cooldown.stallStartMs = m_hours.at(m_stall).ms;
            cooldown.stallKelvin = m_stallKelvin;
            cooldown.stallMs = m_stallHeldMs;
        }
        addNotes(&cooldown);
        if (!ongoing)
            m_plateaus.append(m_lowest);
        m_found->append(cooldown);
    }

    // The earlier cool-downs' seconds to the m'th mark, the last compareWith of them.
    QVector<double> earlierSeconds(int m) const
    {
        QVector<double> seconds;
        for (int i = int(m_found->size()) - 1; i >= 0 && seconds.size() < m_options.compareWith; --i) {
            const Cooldown &earlier = m_found->at(i);
            if (earlier.kind == Cooldown::CoolDown && !earlier.ongoing() && m < earlier.marks.size()
                && earlier.marks.at(m).seconds >= 0)
                seconds.append(earlier.marks.at(m).seconds);
        }
        return seconds;
    }

    // A warm hour i after a cold spell: the run from the cold plateau to it.
    void warmUp(int i)
    {
        if (m_coldSince < 0 || m_coldLowest >= m_options.warmKelvin / 2)
            return;
        Cooldown warmUp;
        warmUp.instrument = m_instrument;
        warmUp.kind = Cooldown::WarmUp;
        const double band = m_coldLowest + qMax(1.0, m_coldLowest * 0.1);
        // The last hour still in the cold band, and the last reading in it.
        int left = i - 1;
        while (left > m_coldSince && !(m_hours.at(left).lo <= band))
            --left;
        warmUp.startKelvin = m_coldLowest;
        warmUp.startMs = crossing(left, i, band, HistoryStore::Crossing::LastBelow, m_hours.at(left).ms);
        // Warm again within the hour before (the first wholly warm one is i).
        warmUp.endMs = crossing(qMax(left, i - 1), i, m_options.warmKelvin, HistoryStore::Crossing::FirstAtOrAbove,
                                m_hours.at(i).ms);
        warmUp.endKelvin = m_options.warmKelvin;
        addNotes(&warmUp);
        m_found->append(warmUp);
    }

    void addNotes(Cooldown *run) const
    {
        QVector<StoredEvent> events;
        m_store->events(m_instrument, run->startMs, run->ongoing() ? m_toMs : run->endMs, &events);
        for (const StoredEvent &event : qAsConst(events)) {
            if (event.kind == EventKind::Note)
                run->notes.append(event);
        }
    }

    HistoryStore *m_store;
    QString m_instrument;
    qint64 m_toMs;
    const CooldownOptions &m_options;
    QVector<Cooldown> *m_found;
    QVector<Hour> m_hours;
    State m_state = Unknown;
    int m_lastWarm = -1;
    // The cool-down under way: its first hour below the threshold, lowest so
    // far, the hour of its last new low, the first hour below each mark.
    int m_first = -1;
    double m_lowest = 0;
    int m_lastNewLow = -1;
    QVector<int> m_markHour;
    int m_stall = -1;
    double m_stallKelvin = 0;
    qint64 m_stallHeldMs = 0;
    // The cold spell since the last cool-down ended (or the store began cold).
    int m_coldSince = -1;
    double m_coldLowest = 0;
    QVector<double> m_plateaus; // the lowest of each finished cool-down
};

} // namespace

QString CooldownSkips::text() const
{
    QStringList parts;
    if (impossible > 0)
        parts << QStringLiteral("%1 impossible value(s) (not a number, infinite, or outside 0.0005 K to 2000 K)")
                     .arg(impossible);
    if (ahead > 0)
        parts << QStringLiteral("%1 reading(s) after %2 (a clock ahead)").arg(ahead).arg(isoTime(aheadOfMs));
    return parts.isEmpty() ? QString() : parts.join(QStringLiteral(" and ")) + QStringLiteral(" left out");
}

bool findCooldowns(HistoryStore *store, const QString &instrument, qint64 fromMs, qint64 toMs,
                   const CooldownOptions &options, QVector<Cooldown> *found, CooldownSkips *skipped)
{
    found->clear();
    CooldownSkips skips;
    const qint64 now = options.nowMs > 0 ? options.nowMs : QDateTime::currentMSecsSinceEpoch();
    skips.aheadOfMs = now + options.aheadMs;
    // Hours after the bound are left out whole; an hour whose lowest or
    // highest is impossible is read again without the impossible values.
    QVector<Hour> hours;
    QVector<qint64> unsound;
    if (!store->hourly(instrument, fromMs, qMin(toMs, skips.aheadOfMs), [&](qint64 hourMs, double lo, double hi) {
            if (lo >= options.lowestKelvin && hi <= options.highestKelvin && lo <= hi)
                hours.append({hourMs, lo, hi});
            else
                unsound.append(hourMs);
        }))
        return false;
    for (const qint64 hourMs : qAsConst(unsound)) {
        HistoryStore::PossibleRange range;
        if (!store->possibleRange(instrument, hourMs, qMin(hourMs + HourMs - 1, skips.aheadOfMs), options.lowestKelvin,
                                  options.highestKelvin, &range))
            return false;
        skips.impossible += range.impossible;
        if (range.lo <= range.hi)
            hours.append({hourMs, range.lo, range.hi});
    }
    std::sort(hours.begin(), hours.end(), [](const Hour &a, const Hour &b) { return a.ms < b.ms; });
    if (toMs > skips.aheadOfMs && !store->countAfter(instrument, skips.aheadOfMs, &skips.ahead))
        return false;
    if (skipped)
        *skipped = skips;
    Search search(store, instrument, toMs, options, found);
    search.walk(hours);
    return true;
}
