#pragma once

#include "history/cooldowns.h"

#include <QVector>
#include <qwt_plot.h>

class QwtPlotCurve;

// A cool-down laid over the ones before it: each from its start (hours since
// the start on the time axis), kelvin on decades, the marks as lines. The
// latest is drawn bold; the legend names each by its start and, where it
// passed them, its time to the marks.
class CooldownPlot : public QwtPlot
{
    Q_OBJECT

public:
    explicit CooldownPlot(QWidget *parent = nullptr);

    // The instrument's latest cool-down (under way or not) and up to previous
    // before it. False with error set when the store cannot be read or holds
    // no cool-down of the instrument.
    bool load(HistoryStore *store, const QString &instrument, int previous, QString *error,
              const CooldownOptions &options = CooldownOptions());
    QVector<QwtPlotCurve *> curves() const { return m_curves; }
    QVector<Cooldown> cooldowns() const { return m_shown; }

private:
    QVector<QwtPlotCurve *> m_curves;
    QVector<Cooldown> m_shown;
};
