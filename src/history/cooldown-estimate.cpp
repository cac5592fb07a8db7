/*
 * Builds, from the cool-downs the store holds, a forecast of when the cool-down under way will
 * pass each mark, and writes it out as JSON. estimateCooldown runs findCooldowns up to now and
 * stops with cooling false unless the last run found is an ongoing cool-down. For each earlier
 * finished cool-down it then reads when that run first fell below the present temperature. It
 * scales that run's time to each mark by this run's elapsed time over that time, and takes the
 * median, lowest and highest of the results.
 */
#include "history/cooldown-estimate.h"

#include "history/history-time.h"

#include <QJsonArray>

#include <algorithm>

namespace {

// The share of the way from the start to the first mark a cool-down must
// have come before its pace is taken for an estimate.
constexpr double EnoughProgress = 0.25;
// The fewest earlier cool-downs whose scaled times an estimate is made from.
constexpr int FewestEarlier = 2;

// A negative time means none, written as JSON null.
QJsonValue timeOrNull(qint64 ms)
{
    return ms < 0 ? QJsonValue() : QJsonValue(isoTime(ms));
}

} // namespace

QString CooldownEstimate::model()
{
    return QStringLiteral("the earlier cool-downs' curves, scaled to this one's pace so far");
}

QJsonObject CooldownEstimate::toJson() const
{
    // Nothing under way: only the flag, no start or marks.
    if (!cooling)
        return QJsonObject{{"cooling", false}};
    QJsonArray list;
    for (const MarkEstimate &mark : marks)
        list.append(QJsonObject{{"kelvin", mark.kelvin},
                                {"reached", timeOrNull(mark.reachedMs)},
                                {"estimate", timeOrNull(mark.estimateMs)},
                                {"earliest", timeOrNull(mark.earliestMs)},
                                {"latest", timeOrNull(mark.latestMs)},
                                {"why", mark.why.isEmpty() ? QJsonValue() : QJsonValue(mark.why)}});
    QJsonObject json{{"cooling", true},        {"start", isoTime(startMs)}, {"start_K", startKelvin},
                     {"time", isoTime(nowMs)}, {"now_K", nowKelvin},        {"model", model()},
                     {"marks", list}};
    // The skipped count is written only when readings were left out.
    if (skipped > 0)
        json.insert(QStringLiteral("skipped"), skipped);
    return json;
}

bool estimateCooldown(HistoryStore *store, const QString &instrument, qint64 nowMs, double nowKelvin,
                      const CooldownOptions &options, CooldownEstimate *estimate, qint64 fromMs)
{
    *estimate = CooldownEstimate();
    QVector<Cooldown> found;
    CooldownOptions now = options;
    // A non-positive nowMs in the options means unset, so the argument's nowMs is used as the
    // reference for the clock-ahead bound.
    if (now.nowMs <= 0)
        now.nowMs = nowMs;
    CooldownSkips skipped;
    if (!findCooldowns(store, instrument, fromMs, nowMs, now, &found, &skipped))
        return false;
    estimate->skipped = skipped.impossible + skipped.ahead;
    // No ongoing cool-down is not an error: true with cooling left false.
    if (found.isEmpty() || found.last().kind != Cooldown::CoolDown || !found.last().ongoing())
        return true;
    const Cooldown &current = found.last();
    estimate->cooling = true;
    estimate->startMs = current.startMs;
    estimate->startKelvin = current.startKelvin;
    estimate->nowMs = nowMs;
    estimate->nowKelvin = nowKelvin;
    const double elapsed = double(nowMs - current.startMs) / 1000;
    // With no marks the first mark is the present temperature, so enough lies a quarter of the way
    // down to it.
    const double firstMark = options.marks.isEmpty() ? nowKelvin : options.marks.first();
    // A cool-down is one once below the warm threshold; its pace is known a little later.
    const double enough = options.warmKelvin - EnoughProgress * (options.warmKelvin - firstMark);

    // How long each earlier finished cool-down took to come where this one is now.
    QVector<const Cooldown *> earlier;
    QVector<double> toHere;
    // Newest first, skipping the current run, until compareWith runs are collected.
    for (int i = int(found.size()) - 2; i >= 0 && earlier.size() < options.compareWith; --i) {
        const Cooldown &run = found.at(i);
        if (run.kind != Cooldown::CoolDown || run.ongoing())
            continue;
        qint64 at = -1;
        // A run that started no warmer than now never came down to here, and one for which
        // crossing returns false gives no time to here.
        if (nowKelvin >= run.startKelvin
            || !store->crossing(instrument, run.startMs, run.endMs, nowKelvin, HistoryStore::Crossing::FirstBelow, &at,
                                options.lowestKelvin, options.highestKelvin))
            continue;
        earlier.append(&run);
        toHere.append(double(at - run.startMs) / 1000);
    }

    for (int m = 0; m < current.marks.size(); ++m) {
        MarkEstimate mark;
        mark.kelvin = current.marks.at(m).kelvin;
        mark.reachedMs = current.marks.at(m).timeMs;
        // A mark already passed, or at or above this run's start, is listed without an estimate.
        if (mark.reachedMs >= 0 || mark.kelvin >= current.startKelvin) {
            estimate->marks.append(mark);
            continue;
        }
        if (nowKelvin > enough) {
            mark.why = QStringLiteral("no estimate until the cool-down is below %1 K (a quarter of the way from the "
                                      "warm threshold to %2 K): its pace is not known before")
                           .arg(enough, 0, 'f', 1)
                           .arg(firstMark);
            estimate->marks.append(mark);
            continue;
        }
        QVector<double> seconds;
        for (int k = 0; k < earlier.size(); ++k) {
            // An earlier run with fewer marks, or one that never reached this mark (seconds -1),
            // adds nothing.
            const double markSeconds = m < earlier.at(k)->marks.size() ? earlier.at(k)->marks.at(m).seconds : -1;
            if (markSeconds > 0 && toHere.at(k) > 0)
                seconds.append(markSeconds * elapsed / toHere.at(k));
        }
        if (seconds.size() < FewestEarlier) {
            mark.why = QStringLiteral("no estimate: fewer than %1 earlier cool-downs of %2 reached %3 K")
                           .arg(FewestEarlier)
                           .arg(instrument)
                           .arg(mark.kelvin);
            estimate->marks.append(mark);
            continue;
        }
        // Never in the past: a mark not passed yet is at the earliest now.
        const auto at = [&](double value) { return qMax(nowMs, current.startMs + qint64(value * 1000)); };
        // With an even count, the median is the mean of the two middle times.
        mark.estimateMs = at(median(seconds));
        mark.earliestMs = at(*std::min_element(seconds.cbegin(), seconds.cend()));
        mark.latestMs = at(*std::max_element(seconds.cbegin(), seconds.cend()));
        estimate->marks.append(mark);
    }
    return true;
}
