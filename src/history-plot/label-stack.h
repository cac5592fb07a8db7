#pragma once

#include <QVector>

// Upright labels beside vertical lines (events on a time axis), placed so that
// none is drawn over another: a label that would meet one already placed goes
// below it, and where the room left is shorter than the label it is shortened
// to that room or, below a minimum, left off (its line stays).
struct LabelWish {
    double x = 0;      // the line's position, in pixels
    double length = 0; // the text's length along the line, in pixels
};

struct LabelPlace {
    double offset = 0; // down from the top, in pixels
    double length = 0; // what it may take; 0 when it is left off
};

// Places the wishes in the order given (the most important first); thickness
// is the width of one upright label, height the room along the lines.
QVector<LabelPlace> stackLabels(const QVector<LabelWish> &wishes, double thickness, double height, double minimum);
