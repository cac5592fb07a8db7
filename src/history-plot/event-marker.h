#pragma once

#include <qwt_plot_marker.h>

// An event's vertical line with its upright label, which may stand lower than
// the top of the plot so that it is not drawn over a neighbour's.
class EventMarker : public QwtPlotMarker
{
public:
    using QwtPlotMarker::QwtPlotMarker;

    void setLabelOffset(double pixels) { m_labelOffset = pixels; }
    double labelOffset() const { return m_labelOffset; }

protected:
    void drawLabel(QPainter *painter, const QRectF &canvasRect, const QPointF &position) const override
    {
        QwtPlotMarker::drawLabel(painter, canvasRect.adjusted(0, m_labelOffset, 0, 0), position);
    }

private:
    double m_labelOffset = 0;
};
