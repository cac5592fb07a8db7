#pragma once

// When a cool-down under way will pass each mark. The model: each earlier
// cool-down of the instrument (the last few that reached the mark) took
// s seconds to reach the temperature this one has now, and t to reach the
// mark; this one took e seconds so far, so it is e/s times as slow, and
// reaches the mark t*e/s after its start. The median of those is the
// estimate, their lowest and highest the range. No estimate before the
// cool-down has come a quarter of the way from the warm threshold to the
// first mark (its pace is not known before), nor from fewer than two earlier
// ones.

#include "history/cooldowns.h"

#include <QJsonObject>

struct MarkEstimate {
    double kelvin = 0;
    qint64 reachedMs = -1; // passed already
    qint64 estimateMs = -1;
    qint64 earliestMs = -1;
    qint64 latestMs = -1;
    QString why; // why there is no estimate
};

struct CooldownEstimate {
    bool cooling = false; // a cool-down is under way
    qint64 startMs = 0;
    double startKelvin = 0;
    qint64 nowMs = 0;
    double nowKelvin = 0;
    QVector<MarkEstimate> marks;
    qint64 skipped = 0; // impossible or far-ahead readings left out of the history it was made from
    static QString model();

    // As the monitor publishes it (MQTT .../cooldown, the dashboard).
    QJsonObject toJson() const;
};

// The estimate at nowMs, when the latest reading is nowKelvin; false with the
// store's error when it cannot be read.
// Only the history from fromMs on is looked at (the earlier cool-downs of the
// last years are enough, and years more cost time).
bool estimateCooldown(HistoryStore *store, const QString &instrument, qint64 nowMs, double nowKelvin,
                      const CooldownOptions &options, CooldownEstimate *estimate, qint64 fromMs = 0);
