/*
 * Builds a plot that lays an instrument's cool-downs over each other, each measured in hours from
 * its own start. The constructor sets a base-ten log scale with KelvinScaleDraw labels on the
 * temperature axis, a dotted grid with minor lines on that axis, and a legend. load asks
 * findCooldowns for every run of the instrument and keeps only the CoolDown kind. It takes the
 * latest run and up to previous runs before it, reads each one's one-minute bucket means from the
 * store, and turns them into a titled curve. It then draws each configured mark as a dashed
 * horizontal line and fits both axes to the points it read.
 */
#include "history-plot/cooldown-plot.h"

#include "history-plot/kelvin-scale-draw.h"
#include "history/history-time.h"

#include <QDateTime>
#include <QPen>
#include <qwt_legend.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_grid.h>
#include <qwt_plot_marker.h>
#include <qwt_scale_engine.h>

#include <cmath>
#include <limits>

namespace {

// The latest in a strong colour, the earlier ones in lighter ones, oldest palest.
QColor colourOf(int index, int count)
{
    // The last index is the latest run and always gets the strong blue. The runs before it count
    // back from it: with count 4, index 2 gets earlier[0], index 1 gets earlier[1], and index 0
    // gets earlier[2]. The colours repeat after eight earlier runs.
    if (index == count - 1)
        return QColor(0x1f, 0x77, 0xb4);
    static const QColor earlier[] = {QColor(0xff, 0x7f, 0x0e), QColor(0x2c, 0xa0, 0x2c), QColor(0x94, 0x67, 0xbd),
                                     QColor(0x8c, 0x56, 0x4b), QColor(0xe3, 0x77, 0xc2), QColor(0x7f, 0x7f, 0x7f),
                                     QColor(0xbc, 0xbd, 0x22), QColor(0x17, 0xbe, 0xcf)};
    return earlier[(count - 2 - index) % 8];
}

} // namespace

CooldownPlot::CooldownPlot(QWidget *parent) : QwtPlot(parent)
{
    setCanvasBackground(Qt::white);
    if (auto *frame = qobject_cast<QwtPlotCanvas *>(canvas()))
        frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    setAxisTitle(QwtPlot::xBottom, QStringLiteral("hours since the start"));
    setAxisTitle(QwtPlot::yLeft, QStringLiteral("T, K"));
    setAxisScaleEngine(QwtPlot::yLeft, new QwtLogScaleEngine(10));
    setAxisScaleDraw(QwtPlot::yLeft, new KelvinScaleDraw);
    auto *grid = new QwtPlotGrid;
    grid->setMajorPen(QColor(0xdd, 0xdd, 0xdd), 0, Qt::DotLine);
    grid->enableYMin(true);
    grid->setMinorPen(QColor(0xee, 0xee, 0xee), 0, Qt::DotLine);
    grid->attach(this);
    insertLegend(new QwtLegend, QwtPlot::BottomLegend);
}

bool CooldownPlot::load(HistoryStore *store, const QString &instrument, int previous, QString *error,
                        const CooldownOptions &options)
{
    QVector<Cooldown> found;
    // Searches the store's whole time span. The runs of other kinds that it returns are dropped
    // just below.
    if (!findCooldowns(store, instrument, 0, std::numeric_limits<qint64>::max(), options, &found)) {
        *error = store->error();
        return false;
    }
    QVector<Cooldown> cooldowns;
    for (const Cooldown &run : qAsConst(found)) {
        if (run.kind == Cooldown::CoolDown)
            cooldowns.append(run);
    }
    if (cooldowns.isEmpty()) {
        *error = QStringLiteral("%1 has no cool-down in this store (a run from above %2 K to a plateau)")
                     .arg(instrument)
                     .arg(options.warmKelvin);
        return false;
    }
    // Keeps the last previous + 1 runs. With 5 cool-downs and previous 2, mid(2) keeps the last
    // three. When previous is at least the count, the start is clamped to 0 and every run is kept.
    m_shown = cooldowns.mid(qMax(0, int(cooldowns.size()) - 1 - previous));
    qDeleteAll(m_curves);
    m_curves.clear();
    double longest = 0;
    // The extremes start crossed, so if no point is read at all, lowest stays above highest and
    // the temperature axis is left as it was.
    double lowest = std::numeric_limits<double>::infinity();
    double highest = 0;
    for (int i = 0; i < m_shown.size(); ++i) {
        const Cooldown &run = m_shown.at(i);
        // A run still under way is read to the end of whatever the store holds.
        const qint64 endMs = run.ongoing() ? std::numeric_limits<qint64>::max() : run.endMs;
        QVector<QPointF> points;
        // A minute's mean a point: days of a cool-down are a few thousand of them.
        if (!store->buckets(instrument, run.startMs, endMs, 60000, [&](const Bucket &bucket) {
                // Drops zero, negative and NaN means, which a log axis cannot place.
                if (!(bucket.mean > 0))
                    return;
                // A bucket that began before the run's start is put at hour 0, not at a negative
                // hour.
                const double hours = double(qMax(run.startMs, bucket.startMs) - run.startMs) / 3600000;
                points.append(QPointF(hours, bucket.mean));
                longest = qMax(longest, hours);
                lowest = qMin(lowest, bucket.mean);
                highest = qMax(highest, bucket.mean);
            })) {
            *error = store->error();
            return false;
        }
        const bool latest = i == m_shown.size() - 1;
        QString title = QDateTime::fromMSecsSinceEpoch(run.startMs).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        QStringList marks;
        for (const CooldownMark &mark : run.marks) {
            // A mark with a negative time is left out of the title. The others are shown in hours
            // to one decimal, so 5400 s reads as 1.5 h.
            if (mark.seconds >= 0)
                marks << QStringLiteral("%1 K %2 h").arg(mark.kelvin).arg(mark.seconds / 3600, 0, 'f', 1);
        }
        if (!marks.isEmpty())
            title += QStringLiteral(" (%1)").arg(marks.join(QStringLiteral(", ")));
        if (latest)
            title += run.ongoing() ? QStringLiteral(", under way") : QStringLiteral(", the latest");
        auto *curve = new QwtPlotCurve(QwtText(title, QwtText::PlainText));
        curve->setPen(colourOf(i, int(m_shown.size())), latest ? 2.5 : 1.2);
        curve->setRenderHint(QwtPlotItem::RenderAntialiased);
        curve->setSamples(points);
        curve->attach(this);
        m_curves.append(curve);
    }
    for (const double kelvin : options.marks) {
        auto *line = new QwtPlotMarker;
        line->setLineStyle(QwtPlotMarker::HLine);
        line->setLinePen(QColor(0x99, 0x99, 0x99), 0, Qt::DashLine);
        line->setYValue(kelvin);
        line->setLabel(QwtText(QStringLiteral("%1 K").arg(kelvin)));
        line->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
        line->attach(this);
    }
    // With no points, or with every point at hour 0, the time axis spans 0 to 1 hour.
    setAxisScale(QwtPlot::xBottom, 0, longest > 0 ? longest : 1);
    // Whole decades from the lower of the lowest mean and the last mark up to the highest mean.
    // For example, means of 3.2 to 290 K and a 4 K mark give an axis from 1 to 1000.
    if (lowest <= highest)
        setAxisScale(QwtPlot::yLeft,
                     std::pow(10.0, std::floor(std::log10(
                                        qMin(lowest, options.marks.isEmpty() ? lowest : options.marks.last())))),
                     std::pow(10.0, std::ceil(std::log10(highest))));
    setTitle(QwtText(QStringLiteral("%1: cool-downs from their start").arg(instrument), QwtText::PlainText));
    replot();
    return true;
}
