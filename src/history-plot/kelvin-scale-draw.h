#pragma once

#include <qwt_scale_draw.h>

// Kelvin on a logarithmic axis as a person writes them: 0.01, 0.1, 1, 10,
// 100, 1000, whatever the locale (no grouping of thousands).
class KelvinScaleDraw : public QwtScaleDraw
{
public:
    QwtText label(double value) const override { return QString::number(value, 'g', 6); }
};
