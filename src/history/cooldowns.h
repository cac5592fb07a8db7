#pragma once

// Cool-downs and warm-ups of an instrument, found in its store. A cool-down
// is a run from a warm start (the last moment at the warm plateau before the
// temperature left it on its way below the warm threshold) to its lowest
// plateau; a warm-up the run from a cold plateau back above the threshold.
// The search walks the per-hour rows (years of history are a few hundred
// thousand of them) and then reads the readings (or, where the retention took
// them, the minutes) only around the moments it reports: the start, the end
// and the passing of each mark, each to the reading.

#include "history/history-store.h"

#include <QString>
#include <QVector>

struct CooldownOptions {
    // A cool-down starts above this, and one that comes back above it is over.
    double warmKelvin = 200;
    // The temperatures whose passing is timed, highest first.
    QVector<double> marks{77, 10, 4.2};
    // No new low for this long, above the plateau the earlier cool-downs
    // reached, is a stall.
    qint64 stallMs = 2 * 3600 * 1000;
    // No new low for this long ends a cool-down at its plateau.
    qint64 plateauMs = 12 * 3600 * 1000;
    // Earlier cool-downs a cool-down is compared with (their median).
    int compareWith = 5;
    // Values no thermometer gives (below half a millikelvin, above 2000 K,
    // NaN, infinite, text in a store from before the checks) and readings
    // more than aheadMs after now (a clock that ran ahead) are left out and
    // counted. nowMs 0: the system clock's now.
    double lowestKelvin = 0.0005;
    double highestKelvin = 2000;
    qint64 aheadMs = 24 * 3600 * 1000;
    qint64 nowMs = 0;
};

// What a search left out.
struct CooldownSkips {
    qint64 impossible = 0; // readings (or, where deleted, minutes) with impossible values
    qint64 ahead = 0;      // readings stamped far after now
    qint64 aheadOfMs = 0;  // the time after which they were left out
    bool any() const { return impossible > 0 || ahead > 0; }
    // "N impossible reading(s) and M ahead of the clock left out", or empty.
    QString text() const;
};

struct CooldownMark {
    double kelvin = 0;
    qint64 timeMs = -1; // -1: not reached
    // Seconds from the start, and the median of the earlier cool-downs' (-1: none).
    double seconds = -1;
    double medianSeconds = -1;
};

struct Cooldown {
    enum Kind { CoolDown, WarmUp };
    QString instrument;
    Kind kind = CoolDown;
    qint64 startMs = 0;
    // A cool-down: when it reached its plateau; a warm-up: when it was warm
    // again. -1 while it goes on (the store ends within it).
    qint64 endMs = -1;
    double startKelvin = 0;
    // A cool-down's lowest, a warm-up's first warm reading.
    double endKelvin = 0;
    QVector<CooldownMark> marks; // a cool-down's
    // A stall: from when no new low came, at what temperature, for how long.
    qint64 stallStartMs = -1;
    double stallKelvin = 0;
    qint64 stallMs = 0;
    QVector<StoredEvent> notes; // written during it
    bool ongoing() const { return endMs < 0; }
};

// The middle of the values (the mean of the two middle ones of an even
// count); -1 when there are none.
double median(QVector<double> values);

// Every cool-down and warm-up of the instrument within [fromMs, toMs], oldest
// first; false with the store's error when it cannot be read.
bool findCooldowns(HistoryStore *store, const QString &instrument, qint64 fromMs, qint64 toMs,
                   const CooldownOptions &options, QVector<Cooldown> *found, CooldownSkips *skipped = nullptr);
