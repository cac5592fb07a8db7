/*
 * Draws one instrument's envelope points as connected strokes in pixel space. Each point adds its
 * lo value and, when hi differs, its hi value at the same x, so a column becomes a vertical stroke
 * joined to its neighbours. A time step larger than gapMs breaks the line, and a run of a single
 * value is drawn as a small dot.
 */
#include "history-plot/envelope-item.h"

#include <QPainter>
#include <QPolygonF>
#include <qwt_graphic.h>
#include <qwt_scale_map.h>

EnvelopeItem::EnvelopeItem(const QString &instrument, const QColor &color)
    : QwtPlotItem(QwtText(instrument, QwtText::PlainText)), m_instrument(instrument), m_color(color)
{
    setItemAttribute(QwtPlotItem::Legend, true);
    setRenderHint(QwtPlotItem::RenderAntialiased, false);
    // Z 20 puts the data above items with a lower z, such as the event markers that HistoryPlot
    // places at z 10.
    setZ(20);
}

void EnvelopeItem::setPoints(const QVector<EnvelopePoint> &points, qint64 gapMs)
{
    m_points = points;
    m_gapMs = gapMs;
    itemChanged();
}

void EnvelopeItem::draw(QPainter *painter, const QwtScaleMap &xMap, const QwtScaleMap &yMap, const QRectF &) const
{
    QPen pen(m_color, 1.0);
    // A cosmetic pen stays one pixel wide whatever the painter's transform.
    pen.setCosmetic(true);
    painter->setPen(pen);
    QPolygonF run;
    const auto flush = [&] {
        if (run.size() == 1)
            painter->drawEllipse(run.first(), 1.5, 1.5);
        else if (!run.isEmpty())
            painter->drawPolyline(run);
        run.clear();
    };
    for (int i = 0; i < m_points.size(); ++i) {
        const EnvelopePoint &point = m_points.at(i);
        // With a gapMs of 60000 ms, points at 0 ms and 90000 ms fall into two separate runs.
        if (i > 0 && point.timeMs - m_points.at(i - 1).timeMs > m_gapMs)
            flush();
        const double x = xMap.transform(double(point.timeMs));
        run.append(QPointF(x, yMap.transform(point.lo)));
        if (point.hi != point.lo)
            run.append(QPointF(x, yMap.transform(point.hi)));
    }
    flush();
}

QwtGraphic EnvelopeItem::legendIcon(int, const QSizeF &size) const
{
    return defaultIcon(QBrush(m_color), size);
}
