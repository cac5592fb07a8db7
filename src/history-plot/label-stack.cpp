/*
 * Each wish is placed in the order given, against only the labels already placed whose lines are
 * nearer than one label's thickness. The starts tried are the top and just below each such
 * neighbour, lowest first. The first start with room for the whole label wins; otherwise the
 * longest room that is at least the minimum (or the label's length, if shorter) is kept. A label
 * with no room gets length 0 and is not recorded, so it never blocks later ones.
 */
#include "history-plot/label-stack.h"

#include <algorithm>
#include <cmath>

namespace {

// Space kept between two labels on one line.
constexpr double Gap = 6;

} // namespace

QVector<LabelPlace> stackLabels(const QVector<LabelWish> &wishes, double thickness, double height, double minimum)
{
    struct Placed {
        double x;
        double offset;
        double length;
    };
    QVector<Placed> placed;
    QVector<LabelPlace> places;
    places.reserve(wishes.size());
    for (const LabelWish &wish : wishes) {
        QVector<Placed> near;
        for (const Placed &other : qAsConst(placed)) {
            // Only lines this close can have labels that overlap this one sideways.
            if (std::abs(other.x - wish.x) < thickness)
                near.append(other);
        }
        // A label starts at the top or just below one it would meet.
        QVector<double> starts{0};
        for (const Placed &other : qAsConst(near))
            starts.append(other.offset + other.length + Gap);
        std::sort(starts.begin(), starts.end());
        LabelPlace best;
        for (const double start : qAsConst(starts)) {
            double end = height;
            bool inside = false;
            for (const Placed &other : qAsConst(near)) {
                // A start that falls within a neighbour, or within Gap of it, is taken, so it is
                // skipped. Neighbours lower down cut the room short, Gap above them.
                if (start >= other.offset - Gap && start < other.offset + other.length + Gap)
                    inside = true;
                else if (other.offset > start)
                    end = std::min(end, other.offset - Gap);
            }
            const double room = end - start;
            // For example, with minimum 40, a 30-pixel label needs 30 pixels of room and a
            // 100-pixel label needs 40.
            if (inside || room < std::min(minimum, wish.length))
                continue;
            if (room >= wish.length) {
                best = {start, wish.length};
                break;
            }
            if (room > best.length)
                best = {start, room};
        }
        // Left-off labels are not recorded, so later labels may take their space.
        if (best.length > 0)
            placed.append({wish.x, best.offset, best.length});
        places.append(best);
    }
    return places;
}
