// The history viewer and the headless plot on stores the test writes: two days
// at 1 Hz with one spike and one gap. What is checked is what a person sees
// (pixels of the curve's colour, marker places) and what an export holds.

#include "history-plot/cooldown-plot.h"
#include "history-plot/envelope-item.h"
#include "history-plot/event-marker.h"
#include "history-plot/history-picker.h"
#include "history-plot/history-plot.h"
#include "history-plot/label-stack.h"
#include "history-window.h"
#include "history/history-time.h"
#include "support/cli-run.h"
#include "support/history-sample.h"
#include "support/test-main.h"

#include <QAction>
#include <QApplication>
#include <QFontMetricsF>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <qwt_legend.h>
#include <qwt_legend_label.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_marker.h>
#include <qwt_scale_div.h>
#include <qwt_scale_draw.h>
#include <qwt_scale_map.h>

#include <cmath>
#include <ctime>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// The image columns where the colour appears at or above row `lowestRow`.
QSet<int> columnsWithColour(const QImage &image, const QColor &colour, const QRect &area, int lowestRow)
{
    // Scans rows from the area's top down to lowestRow or the area's bottom, whichever comes
    // first; a lowestRow above the top gives an empty set. Only exact RGB matches count, so
    // antialiased edge pixels are ignored.
    QSet<int> columns;
    for (int y = area.top(); y <= qMin(lowestRow, area.bottom()); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (image.pixelColor(x, y).rgb() == colour.rgb())
                columns.insert(x);
        }
    }
    return columns;
}

} // namespace

// Lets QVectors of these types serve as QTest data columns in labelStacking_data.
Q_DECLARE_METATYPE(LabelWish)
Q_DECLARE_METATYPE(LabelPlace)

class HistoryViewerTest : public QObject
{
    Q_OBJECT

private:
    // Holds every store and export the tests write; it is removed when the test object goes.
    QTemporaryDir dir;
    // Written once in initTestCase and only read after that; tests that add to it work on a copy.
    HistorySample sample;

    // Parses ISO 8601 text with milliseconds into milliseconds since the epoch, the unit the store
    // and plot work in.
    static qint64 parseTime(const QString &text)
    {
        return QDateTime::fromString(text, Qt::ISODateWithMs).toMSecsSinceEpoch();
    }

private slots:
    // Two days of readings, as the second argument asks for.
    void initTestCase() { QVERIFY(sample.write(dir.filePath("two-days.db"), 2)); }

    // At full range one pixel column holds hundreds of readings: the spike,
    // one of them, still reaches its height, and the gap stays empty.
    void spikeAndGapShowAtFullRange()
    {
        HistoryWindow window;
        QVERIFY2(window.openStore(sample.path), qPrintable(window.error()));
        HistoryPlot *plot = window.plot();
        // A fixed size makes pixel positions repeatable without showing the window.
        plot->prepareForRendering(QSize(900, 500));
        QVERIFY(plot->showWholeRange());
        QCOMPARE(plot->curves().size(), 1);
        const QImage image = plot->grab().toImage();
        // Pulled in by 2 px on each side, so the canvas frame is not read as curve.
        const QRect canvas = plot->canvas()->geometry().adjusted(2, 2, -2, -2);
        const QwtScaleMap xMap = plot->canvasMap(QwtPlot::xBottom);
        const QwtScaleMap yMap = plot->canvasMap(QwtPlot::yLeft);
        // The curve's pen colour, which is matched exactly against pixels.
        const QColor colour = plot->curves().first()->color();

        // The -2 undoes the inset above, giving the canvas's own left edge plus the spike's
        // position on the x map.
        const int spikeX = canvas.left() - 2 + qRound(xMap.transform(double(sample.spikeMs)));
        // The row at 90% of the spike's height; at full range, only the spike can reach pixels at
        // or above it.
        const int highRow = plot->canvas()->y() + qRound(yMap.transform(HistorySample::SpikeKelvin * 0.9));
        const QSet<int> high = columnsWithColour(image, colour, canvas, highRow);
        QVERIFY(!high.isEmpty());
        for (int x : high)
            QVERIFY2(qAbs(x - spikeX) <= 2, qPrintable(QStringLiteral("curve at %1, spike at %2").arg(x).arg(spikeX)));

        // Both gap edges are pulled in by 2 px, so a line that ends right at an edge is not
        // counted as inside the gap.
        const int gapLeft = plot->canvas()->x() + qRound(xMap.transform(double(sample.gapFromMs))) + 2;
        const int gapRight = plot->canvas()->x() + qRound(xMap.transform(double(sample.gapToMs))) - 2;
        // The gap must span at least 4 px at this size for the check to mean anything.
        QVERIFY(gapRight - gapLeft >= 4);
        const QSet<int> inGap = columnsWithColour(
            image, colour, QRect(gapLeft, canvas.top(), gapRight - gapLeft + 1, canvas.height()), canvas.bottom());
        QVERIFY2(inGap.isEmpty(), "the line crosses the gap");
        // Either side of the gap the line is there.
        QVERIFY(
            !columnsWithColour(image, colour, QRect(gapLeft - 12, canvas.top(), 6, canvas.height()), canvas.bottom())
                 .isEmpty());
    }

    void zoomReachesSingleReadings()
    {
        HistoryWindow window;
        QVERIFY(window.openStore(sample.path));
        HistoryPlot *plot = window.plot();
        plot->prepareForRendering(QSize(900, 500));
        // Six seconds around the spike, at one reading a second, gives seven readings.
        plot->setRange(sample.spikeMs - 3000, sample.spikeMs + 3000);
        const QVector<EnvelopePoint> points = plot->curves().first()->points();
        QCOMPARE(points.size(), 7);
        for (int i = 0; i < points.size(); ++i) {
            QCOMPARE(points.at(i).timeMs, sample.spikeMs + (i - 3) * 1000);
            // With one reading per point, the point's low and high envelope values coincide.
            QCOMPARE(points.at(i).lo, points.at(i).hi);
        }
        // Index 3 is the middle point, the spike itself.
        QCOMPARE(points.at(3).hi, HistorySample::SpikeKelvin);
        // The temperature axis fits what is shown.
        QVERIFY(plot->axisInterval(QwtPlot::yLeft).maxValue() >= HistorySample::SpikeKelvin);
        QVERIFY(plot->axisInterval(QwtPlot::yLeft).minValue() <= HistorySample::BaseKelvin);
        // Never narrower than a few readings.
        plot->setRange(sample.spikeMs, sample.spikeMs + 10);
        // A 10 ms request is widened to the minimum span.
        QCOMPARE(plot->toMs() - plot->fromMs(), HistoryPlot::MinimumSpanMs);
    }

    // The wheel, a rubber band and the keys all end in a store read for the new range.
    void wheelAndRubberBandZoom()
    {
        HistoryWindow window;
        QVERIFY(window.openStore(sample.path));
        // Shown, so that the canvas receives real input events.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        HistoryPlot *plot = window.plot();
        plot->showWholeRange();
        // The span before the wheel turns, kept for comparison afterwards.
        const qint64 whole = plot->toMs() - plot->fromMs();
        QWidget *canvas = plot->canvas();
        const QPoint middle = canvas->rect().center();
        // An angle delta of 120 is one notch forward.
        QWheelEvent wheel(middle, canvas->mapToGlobal(middle), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(canvas, &wheel);
        // QTRY is used because the new range may be applied after the event returns.
        QTRY_VERIFY_WITH_TIMEOUT(plot->toMs() - plot->fromMs() < whole, limitMs());
        // The axis follows the plot's range exactly.
        QCOMPARE(plot->axisInterval(QwtPlot::xBottom).minValue(), double(plot->fromMs()));

        // The band runs from a quarter to half of the canvas width and is 10 px tall.
        const QPoint from(canvas->width() / 4, canvas->height() / 2);
        const QPoint to(canvas->width() / 2, canvas->height() / 2 + 10);
        // The time under the band's start, taken before the zoom changes the map.
        const qint64 wantFrom = qint64(plot->invTransform(QwtPlot::xBottom, from.x()));
        QTest::mousePress(canvas, Qt::LeftButton, Qt::NoModifier, from);
        // A move with the left button held drags the band between the press and the release.
        QMouseEvent move(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(canvas, &move);
        QTest::mouseRelease(canvas, Qt::LeftButton, Qt::NoModifier, to);
        // The new range starts within one fiftieth of its span from the time under the press.
        QTRY_VERIFY_WITH_TIMEOUT(qAbs(plot->fromMs() - wantFrom) < (plot->toMs() - plot->fromMs()) / 50, limitMs());
        // The zoomed range was read from the store and has points.
        QVERIFY(!plot->curves().first()->points().isEmpty());
    }

    void markersSitAtEventTimes()
    {
        HistoryWindow window;
        QVERIFY(window.openStore(sample.path));
        HistoryPlot *plot = window.plot();
        plot->prepareForRendering(QSize(900, 500));
        plot->showWholeRange();
        QList<qint64> shown;
        // Marker x values are times in ms; sorting makes the comparison independent of marker
        // order.
        for (const QwtPlotMarker *marker : plot->markers())
            shown << qint64(marker->xValue());
        std::sort(shown.begin(), shown.end());
        // Three events: the two ends of the gap and the spike.
        QCOMPARE(shown, (QList<qint64>{sample.gapFromMs, sample.gapToMs, sample.spikeMs}));
        // A range without the gap keeps only the spike's marker.
        plot->setRange(sample.spikeMs - 60000, sample.spikeMs + 60000);
        QCOMPARE(plot->markers().size(), 1);
        QCOMPARE(qint64(plot->markers().first()->xValue()), sample.spikeMs);
        // The marker's label names the instrument and the event kind.
        QCOMPARE(plot->markers().first()->label().text(), QStringLiteral("cryostat1 alarm raised"));
    }

    // A right click on the plot offers "Add note…" at its time; the note goes
    // into the store shown, signed, and shows as a labelled marker there and
    // in frostgauge-cli history --events. An empty one is refused first.
    void noteFromTheViewer()
    {
        const QString copy = dir.filePath("noted.db");
        // Works on a copy, so notes never reach the store the other tests read.
        QFile::remove(copy);
        QVERIFY(QFile::copy(sample.path, copy));
        HistoryWindow window;
        QVERIFY(window.openStore(copy));
        window.resize(1000, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        HistoryPlot *plot = window.plot();
        plot->setInstrument("cryostat1");
        // Two hours around the spike.
        plot->setRange(sample.spikeMs - 3600000, sample.spikeMs + 3600000);
        const QPoint at = plot->canvas()->rect().center();
        // The time under the canvas centre, where the right click lands.
        const qint64 expectedMs = qint64(plot->invTransform(QwtPlot::xBottom, at.x()));
        // The menu, then the dialog twice: an empty note is refused with a message.
        QStringList said;
        // std::function lets the handler schedule itself again. Each run waits 20 ms and checks
        // what is open. A menu gets "Add note…" chosen and Return pressed, and a message box is
        // read and closed. The input dialog gets blank text at step 0, which is refused and moves
        // on to step 1. At step 1 it gets the real note, and nothing more is scheduled. If nothing
        // is open yet, the handler tries again.
        std::function<void(int)> answer = [&](int step) {
            QTimer::singleShot(20, qApp, [&, step] {
                if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                    for (QAction *action : menu->actions())
                        if (action->text() == QStringLiteral("Add note…"))
                            menu->setActiveAction(action);
                    QTest::keyClick(menu, Qt::Key_Return);
                    answer(step);
                    return;
                }
                auto *input = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                if (box) {
                    said << box->text();
                    box->accept();
                    answer(step);
                } else if (input) {
                    input->setTextValue(step == 0 ? QStringLiteral("  ") : QStringLiteral("LN2 refilled"));
                    input->accept();
                    if (step == 0)
                        answer(1);
                } else {
                    answer(step);
                }
            });
        };
        // Scheduled before the press, because the menu and the dialogs run their own event loops
        // and block until answered.
        answer(0);
        QTest::mousePress(plot->canvas(), Qt::RightButton, Qt::NoModifier, at);
        QTest::mouseRelease(plot->canvas(), Qt::RightButton, Qt::NoModifier, at);
        // Exactly one refusal, for the blank note.
        QCOMPARE(said, QStringList{"A note needs some text."});
        bool labelled = false;
        for (const QwtPlotMarker *marker : plot->markers())
            labelled = labelled
                       || (qAbs(qint64(marker->xValue()) - expectedMs) <= 1
                           && marker->label().text().startsWith(QStringLiteral("cryostat1 LN2 refilled (")));
        QVERIFY(labelled);
        // The command-line client reads the same copy and finds the note with its instrument and
        // kind.
        const CliRun events = runCli({"history", copy, "--events", "--json"});
        QCOMPARE(events.code, 0);
        QVERIFY2(events.out.contains("\"detail\":\"LN2 refilled\",\"instrument\":\"cryostat1\",\"kind\":\"note\""),
                 qPrintable(events.out));
        // A note the command line adds shows in the viewer's next look.
        QCOMPARE(
            runCli({"note", copy, "--instrument", "cryostat1", "--at", QString::number(sample.spikeMs), "spike?"}).code,
            0);
        // The viewer shows the command line's note only after a reload.
        plot->reload();
        QStringList labels;
        for (const QwtPlotMarker *marker : plot->markers())
            labels << marker->label().text();
        QVERIFY2(!labels.filter("cryostat1 spike? (").isEmpty(), qPrintable(labels.join(", ")));
    }

    // The export holds every reading of the range shown, across the gap, and nothing else.
    void csvExportOfTheRangeShown()
    {
        HistoryWindow window;
        QVERIFY(window.openStore(sample.path));
        HistoryPlot *plot = window.plot();
        plot->prepareForRendering(QSize(900, 500));
        // Half a second past a reading, so the first reading exported is the next whole second,
        // 599 s before the gap.
        const qint64 from = sample.gapFromMs - 600 * 1000 + 500; // between two readings
        // Exactly on a reading, which the export includes.
        const qint64 to = sample.gapToMs + 300 * 1000;           // on one
        plot->setRange(from, to);
        const QString path = dir.filePath("range.csv");
        QVERIFY2(window.exportCsv(path), qPrintable(window.error()));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.first(), QStringLiteral("time,instrument,temperature_K"));
        QList<qint64> expected;
        // Every second from the first reading to `to`, skipping the gap's half-open span from
        // gapFrom up to gapTo.
        for (qint64 t = sample.gapFromMs - 599 * 1000; t <= to; t += 1000) {
            if (t < sample.gapFromMs || t >= sample.gapToMs)
                expected << t;
        }
        // Apart from the header, there is one line per expected reading.
        QCOMPARE(lines.size() - 1, expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            const QStringList fields = lines.at(i + 1).split(QLatin1Char(','));
            QCOMPARE(fields.size(), 3);
            QCOMPARE(parseTime(fields.at(0)), expected.at(i));
            QCOMPARE(fields.at(1), sample.instrument);
            // Seconds since the sample's start give the value kelvinAt produced, written with
            // three decimals.
            const qint64 second = (expected.at(i) - sample.startMs) / 1000;
            QCOMPARE(fields.at(2), QString::number(HistorySample::kelvinAt(second), 'f', 3));
        }
    }

    void imageExports_data()
    {
        // clang-format off
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QString>("error");
        // Each kind is recognised by its first bytes: the PNG signature, an XML prologue, or
        // "%PDF".
        QTest::newRow("png") << "plot.png" << QByteArray("\x89PNG") << "";
        QTest::newRow("svg") << "plot.svg" << QByteArray("<?xml") << "";
        QTest::newRow("pdf") << "plot.pdf" << QByteArray("%PDF") << "";
        // An unknown extension and a missing folder fail with these messages in the window's
        // error.
        QTest::newRow("unknown kind") << "plot.gif" << QByteArray() << "the file name must end in .png, .svg or .pdf";
        QTest::newRow("no folder") << "missing/plot.png" << QByteArray() << "cannot write";
        QTest::newRow("no folder, svg") << "missing/plot.svg" << QByteArray() << "cannot write in";
        // clang-format on
    }

    void imageExports()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, start);
        QFETCH(QString, error);
        HistoryWindow window;
        QVERIFY(window.openStore(sample.path));
        window.plot()->prepareForRendering(QSize(640, 360));
        window.plot()->showWholeRange();
        const QString path = dir.filePath(name);
        // The export succeeds exactly for the rows that list no error.
        QCOMPARE(window.exportImage(path), error.isEmpty());
        QFile file(path);
        if (!error.isEmpty()) {
            QVERIFY2(window.error().contains(error), qPrintable(window.error()));
            // A failed export leaves no file.
            QVERIFY(!file.exists());
            return;
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.read(start.size()) == start);
        // Nothing left beside it.
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral(".plot*")}, QDir::Files | QDir::Hidden), QStringList());
    }

    void followsWhatTheMonitorWrites()
    {
        const QString path = dir.filePath("growing.db");
        // The writer stays open while the window reads the store.
        HistoryStore writer;
        QVERIFY(writer.openForWriting(path));
        const qint64 start = sample.startMs;
        // A hundred readings of "a", one a second.
        for (int i = 0; i < 100; ++i)
            writer.addReading(QStringLiteral("a"), start + i * 1000, 5.0);
        QVERIFY(writer.commit());

        HistoryWindow window;
        QVERIFY(window.openStore(path));
        HistoryPlot *plot = window.plot();
        plot->prepareForRendering(QSize(600, 300));
        // The range ends at the last reading, 99 s after the start.
        QCOMPARE(plot->toMs(), start + 99 * 1000);
        // Nothing new has arrived yet, so follow() reports no change.
        QVERIFY(!plot->follow());

        // Sixty readings of a second instrument, "b", carrying on from 100 s.
        for (int i = 100; i < 160; ++i)
            writer.addReading(QStringLiteral("b"), start + i * 1000, 6.0);
        QVERIFY(writer.commit());
        // The whole range grows, and the new instrument has its curve.
        QVERIFY(plot->follow());
        QCOMPARE(plot->fromMs(), start);
        QCOMPARE(plot->toMs(), start + 159 * 1000);
        QCOMPARE(plot->curves().size(), 2);

        // A view of the newest readings moves on with them; one of older readings stays.
        plot->setRange(start + 150 * 1000, start + 159 * 1000);
        writer.addReading(QStringLiteral("b"), start + 170 * 1000, 6.0);
        QVERIFY(writer.commit());
        QVERIFY(plot->follow());
        // After a reading at 170 s, the view moves to end there and keeps its 9 s width: 161 s to
        // 170 s.
        QCOMPARE(plot->toMs(), start + 170 * 1000);
        QCOMPARE(plot->fromMs(), start + 161 * 1000);
        // A view of the first 50 s.
        plot->setRange(start, start + 50 * 1000);
        writer.addReading(QStringLiteral("b"), start + 180 * 1000, 6.0);
        QVERIFY(writer.commit());
        QVERIFY(plot->follow());
        // The older view stays where it was, although follow() saw new data.
        QCOMPARE(plot->toMs(), start + 50 * 1000);
    }

    void storesThatCannotBeShown_data()
    {
        // clang-format off
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        // Each row opens one of the files prepared below and must fail with this message.
        QTest::newRow("missing") << "missing.db" << "missing.db: no such file";
        QTest::newRow("folder") << "folder" << "folder is not a regular file";
        QTest::newRow("text") << "notes.txt" << "notes.txt is not a Frostgauge history store";
        QTest::newRow("empty") << "empty.db" << "empty.db is not a Frostgauge history store (it is empty)";
        QTest::newRow("another program's database") << "foreign.db" << "foreign.db is not a Frostgauge history store";
        QTest::newRow("cut short") << "cut.db" << "cut.db is damaged: ";
        QTest::newRow("cut at half") << "half.db" << "half.db is damaged: database disk image is malformed";
        // A store whose -wal file is deleted while its writer is still open.
        QTest::newRow("missing its log") << "nolog.db" << "nolog.db is missing its write-ahead log (";
        // clang-format on
    }

    void storesThatCannotBeShown()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);
        // The "folder" row needs a directory where a file would be.
        QDir(dir.path()).mkpath(QStringLiteral("folder"));
        // Writes bytes under dir; its QVERIFY returns only from the lambda.
        const auto writeFile = [&](const QString &file, const QByteArray &bytes) {
            QFile out(dir.filePath(file));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(bytes);
        };
        writeFile(QStringLiteral("notes.txt"), "time,temperature\n1,4.2\n");
        writeFile(QStringLiteral("empty.db"), QByteArray());
        QFile whole(sample.path);
        QVERIFY(whole.open(QIODevice::ReadOnly));
        // The first 3000 bytes of a real store.
        writeFile(QStringLiteral("cut.db"), whole.read(3000));
        whole.seek(0);
        // The first half of a real store.
        writeFile(QStringLiteral("half.db"), whole.read(whole.size() / 2));
        // A store whose writer is still there, its log deleted from under it.
        HistoryStore writer;
        // Left open to the end of the test, so the writer outlasts its deleted log.
        QVERIFY(writer.openForWriting(dir.filePath(QStringLiteral("nolog.db"))));
        writer.addReading(QStringLiteral("x"), 1000, 4.2);
        QVERIFY(writer.commit());
        // Removes the write-ahead log of the store that is still open.
        QFile::remove(dir.filePath(QStringLiteral("nolog.db-wal")));
        sqlite3 *db = nullptr;
        // A valid SQLite database with an unrelated table, written with sqlite3 directly.
        QCOMPARE(sqlite3_open(qPrintable(dir.filePath(QStringLiteral("foreign.db"))), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS readings(t, v)", nullptr, nullptr, nullptr);
        sqlite3_close(db);

        HistoryWindow window;
        // Opening fails, the error carries the row's message, and no curve is drawn.
        QVERIFY(!window.openStore(dir.filePath(name)));
        QVERIFY2(window.error().contains(message), qPrintable(window.error()));
        QVERIFY(window.plot()->curves().isEmpty());
    }

    // frostgauge-cli plot draws the same plot with no display at all.
    void headlessPlotShowsTheSpike()
    {
        const QString png = dir.filePath("headless.png");
        // The display variables are set empty, so the command runs with no display to draw on.
        const CliRun run = runCli({"plot", sample.path, "-o", png, "--size", "800x400"},
                                  {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        QImage image(png);
        // The image has the size that was asked for.
        QCOMPARE(image.size(), QSize(800, 400));
        // The curve's colour high up in the image only in the spike's few columns.
        HistoryWindow reference;
        QVERIFY(reference.openStore(sample.path));
        const QColor colour = reference.plot()->curves().first()->color();
        // In the top third, the colour appears only in the spike's columns, at most 3 px apart.
        const QSet<int> high = columnsWithColour(image, colour, image.rect(), image.height() / 3);
        QVERIFY(!high.isEmpty());
        QVERIFY(*std::max_element(high.begin(), high.end()) - *std::min_element(high.begin(), high.end()) <= 3);
        // More than 600 of the 800 columns hold the colour somewhere, so the line runs across
        // nearly the whole width.
        QVERIFY(columnsWithColour(image, colour, image.rect(), image.height()).size() > 600);
    }

    // A cool-down over three days, one reading a minute. "dilution": 300 K to
    // 4 K on the first, 4 K held on the second, a dilution stage from 4 K to
    // 0.02 K on the last. "4.2 K": from room temperature (295 K) to 4.2 K,
    // the last day from 10 K to 5 K.
    QString coolDownStore(const QString &kind = QStringLiteral("dilution"))
    {
        const QString path = dir.filePath(QStringLiteral("cool-down-%1.db").arg(kind));
        // Reused when present, since several data rows ask for the same kind of store.
        if (QFile::exists(path))
            return path;
        HistoryStore store;
        // Returns an empty path on failure, which callers check.
        if (!store.openForWriting(path))
            return QString();
        const qint64 start = parseTime(QStringLiteral("2026-11-01T00:00:00.000Z"));
        // Three days at one reading a minute: 4320 readings.
        for (int minute = 0; minute < 3 * 1440; ++minute) {
            const double day = minute / 1440.0;
            // For "4.2 K", this gives 295 K at day 0, about 10 K at day 2 (290.8 × e^-3.92 ≈ 5.8),
            // and about 5 K at day 3. For "dilution", it gives 300 K at day 0, about 4.1 K just
            // before day 1, 4 K through day 2, then from 4 K at day 2 down to about 0.02 K at day
            // 3.
            const double kelvin = kind == QLatin1String("4.2 K") ? 4.2 + 290.8 * std::exp(-day * 1.96)
                                  : day < 1                      ? 4 + 296 * std::exp(-day * 8)
                                  : day < 2                      ? 4.0
                                                                 : 0.02 + 3.98 * std::exp(-(day - 2) * 10);
            // The LL suffix keeps minute × 60000 in 64 bits.
            store.addReading(QStringLiteral("cryostat1"), start + minute * 60000LL, kelvin);
        }
        return store.commit() ? path : QString();
    }

    // Rows of the image, in its right third (the last day), where the curve shows.
    static QPair<int, int> rowsOfLastDay(const QImage &image, const QColor &colour)
    {
        // top starts past the last row and bottom at -1, so an image without the colour returns
        // bottom -1, which the caller checks.
        int top = image.height();
        int bottom = -1;
        // Columns from 70% to 95% of the width, inside the last day and clear of the right edge.
        for (int x = image.width() * 70 / 100; x < image.width() * 95 / 100; ++x) {
            for (int y = 0; y < image.height(); ++y) {
                if (image.pixelColor(x, y).rgb() == colour.rgb()) {
                    top = qMin(top, y);
                    bottom = qMax(bottom, y);
                }
            }
        }
        return {top, bottom};
    }

    // On a log axis the last day's low temperatures spread over the plot; on
    // the linear one they are a few pixels at the bottom. Without --log or
    // --linear, plot takes the log axis for both cool-downs.
    void coolDownOnALogAxis_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("scale");
        QTest::addColumn<int>("lowestSpread"); // rows; 0: at most a few
        // On a log axis, the last day covers more than 150 rows.
        QTest::newRow("--log") << "dilution" << QStringList{"--log"} << 150;
        // On a linear axis, the last day stays under 20 rows.
        QTest::newRow("--linear") << "dilution" << QStringList{"--linear"} << 0;
        QTest::newRow("by default") << "dilution" << QStringList{} << 150;
        QTest::newRow("295 K to 4.2 K, --linear") << "4.2 K" << QStringList{"--linear"} << 0;
        // By default, the 4.2 K cool-down also gets the log axis, with its last day spread over
        // more than 30 rows.
        QTest::newRow("295 K to 4.2 K, by default") << "4.2 K" << QStringList{} << 30;
    }

    void coolDownOnALogAxis()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, scale);
        QFETCH(int, lowestSpread);
        // Written once and shared with the other rows of the same kind.
        const QString store = coolDownStore(kind);
        QVERIFY(!store.isEmpty());
        // One image per row, named after its data tag.
        const QString png = dir.filePath(QStringLiteral("cool-down-%1.png").arg(QTest::currentDataTag()));
        const CliRun run = runCli(QStringList{"plot", store, "-o", png, "--size", "1200x600"} + scale);
        QVERIFY2(run.code == 0, qPrintable(run.err));
        const QImage image(png);
        HistoryWindow reference;
        QVERIFY(reference.openStore(store));
        const QPair<int, int> rows = rowsOfLastDay(image, reference.plot()->curves().first()->color());
        // The curve shows somewhere in the band.
        QVERIFY(rows.second >= 0);
        const int height = rows.second - rows.first;
        if (lowestSpread > 0)
            QVERIFY2(height > lowestSpread, qPrintable(QString::number(height)));
        else
            QVERIFY2(height < 20, qPrintable(QString::number(height)));
    }

    void logScaleChoice_data()
    {
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        QTest::addColumn<bool>("log");
        // 0.02 K to 300 K spans more than four decades and takes the log axis.
        QTest::newRow("a cool-down") << 0.02 << 300.0 << true;
        QTest::newRow("liquid nitrogen to room") << 77.0 << 300.0 << false;
        // 4.2 K to 295 K is a ratio of about 70, under two decades, yet this kelvin range still
        // takes the log axis.
        QTest::newRow("a cool-down from room temperature to 4.2 K") << 4.2 << 295.0 << true;
        // 2 K to 25 K is barely one decade, but it lies below 30 K.
        QTest::newRow("one decade below 30 K") << 2.0 << 25.0 << true;
        QTest::newRow("a warm cryostat") << 40.0 << 300.0 << false;
        // 30 to 3000 is a ratio of exactly 100 and does not qualify, since more than 100 is
        // needed.
        QTest::newRow("two decades at room temperature") << 30.0 << 3000.0 << false;
        // 1 to 100.5 is a ratio just above 100.
        QTest::newRow("just over two") << 1.0 << 100.5 << true;
        // Base-temperature drift spans far less than a decade.
        QTest::newRow("base temperature drift") << 0.010 << 0.012 << false;
        // A range with zero at the bottom never takes the log axis.
        QTest::newRow("zero at the bottom") << 0.0 << 300.0 << false;
    }

    void logScaleChoice()
    {
        QFETCH(double, lo);
        QFETCH(double, hi);
        QFETCH(bool, log);
        // The two-argument form judges the values as kelvin.
        QCOMPARE(HistoryPlot::suitsLogScale(lo, hi), log);
        // Another unit than kelvin (a pressure) needs two decades whatever its values.
        QCOMPARE(HistoryPlot::suitsLogScale(lo, hi, false), lo > 0 && hi / lo > 100);
    }

    // The viewer's toggle: decades with their labels from 1000 K down to
    // 0.01 K, an axis for an empty range too, and the choice kept for the next run.
    void logScaleInTheViewer()
    {
        const QString store = coolDownStore();
        {
            HistoryWindow window;
            QVERIFY(window.openStore(store));
            QVERIFY(!window.logScaleAction()->isChecked());
            window.logScaleAction()->trigger();
            HistoryPlot *plot = window.plot();
            QVERIFY(plot->logScale());
            const QwtInterval kelvin = plot->axisInterval(QwtPlot::yLeft);
            // On the log axis, the range is fixed to the decades from 0.01 K to 1000 K.
            QCOMPARE(kelvin.minValue(), 0.01);
            QCOMPARE(kelvin.maxValue(), 1000.0);
            const QList<double> ticks = plot->axisScaleDiv(QwtPlot::yLeft).ticks(QwtScaleDiv::MajorTick);
            QStringList labels;
            for (const double tick : ticks)
                labels << plot->axisScaleDraw(QwtPlot::yLeft)->label(tick).text();
            // One label per major tick, and one major tick per decade.
            QCOMPARE(labels, QStringList({"0.01", "0.1", "1", "10", "100", "1000"}));
            // Minor ticks within every decade.
            QVERIFY(plot->axisScaleDiv(QwtPlot::yLeft).ticks(QwtScaleDiv::MinorTick).size() >= 5 * 2);
            // An empty range still has its decades.
            plot->setRange(parseTime(QStringLiteral("2030-01-01T00:00:00.000Z")),
                           parseTime(QStringLiteral("2030-01-02T00:00:00.000Z")));
            QCOMPARE(plot->axisInterval(QwtPlot::yLeft).minValue(), 0.01);
            QCOMPARE(plot->axisInterval(QwtPlot::yLeft).maxValue(), 1000.0);
        }
        HistoryWindow again;
        QVERIFY(again.openStore(store));
        QVERIFY(again.logScaleAction()->isChecked());
        QVERIFY(again.plot()->logScale());
        // Triggering the action in the second window turns the log axis off again.
        again.logScaleAction()->trigger();
        QVERIFY(!again.plot()->logScale());
    }

    // A line instrument's channel in the viewer: its unit on the axis and in
    // the readout; a temperature as ever.
    void channelsInTheirUnits()
    {
        QTemporaryDir scratch;
        // A store of its own, kept out of dir.
        const QString path = scratch.filePath(QStringLiteral("channels.db"));
        {
            HistoryStore writer;
            QVERIFY(writer.openForWriting(path));
            // Each series carries its own unit; "cryo" is in kelvin.
            writer.setUnit(QStringLiteral("gauge:pressure"), QStringLiteral("mbar"));
            writer.setUnit(QStringLiteral("cryo"), QStringLiteral("K"));
            for (int i = 0; i < 60; ++i) {
                // Pressure grows 1.2-fold each second from 1e-7 mbar, reaching about 4.7e-3 mbar
                // after 59 s, more than four and a half decades.
                writer.addReading(QStringLiteral("gauge:pressure"), 1796882400000 + i * 1000, 1e-7 * std::pow(1.2, i));
                // A steady 4.2 K series beside the pressure.
                writer.addReading(QStringLiteral("cryo"), 1796882400000 + i * 1000, 4.2);
            }
            QVERIFY(writer.commit());
        }
        HistoryWindow window;
        QVERIFY(window.openStore(path));
        HistoryPlot *plot = window.plot();
        QVERIFY(plot->showWholeRange());
        // A vacuum over decades: the logarithmic axis, as nobody chose one yet
        // (an earlier test chose).
        QSettings(QStringLiteral("frostgauge"), QStringLiteral("frostgauge-history"))
            .remove(QStringLiteral("plot/logScale"));
        window.chooseSeries(QStringLiteral("gauge:pressure"));
        // The unit appears in the axis title after "value".
        QCOMPARE(plot->axisTitle(QwtPlot::yLeft).text(), QStringLiteral("value, mbar"));
        QVERIFY(plot->logScale() && window.logScaleAction()->isChecked());
        plot->setInstrument(QStringLiteral("cryo"));
        // A kelvin series is titled as a temperature.
        QCOMPARE(plot->axisTitle(QwtPlot::yLeft).text(), QStringLiteral("T, K"));
        plot->setInstrument(QString());
        // With no instrument chosen, the title is just "value".
        QCOMPARE(plot->axisTitle(QwtPlot::yLeft).text(), QStringLiteral("value"));
        // A readout in another unit uses exponent notation with four significant digits; without a
        // unit, the readout is kelvin with three decimals.
        QVERIFY(HistoryPicker::readout(QPointF(1796882400000, 1.234e-6), QStringLiteral("mbar"))
                    .endsWith(QStringLiteral("  1.234e-06 mbar")));
        QVERIFY(HistoryPicker::readout(QPointF(1796882400000, 4.2)).endsWith(QStringLiteral("  4.200 K")));
        // The legend names only the series drawn.
        const auto legendEntries = [&] {
            QStringList names;
            for (QwtPlotItem *item : plot->itemList()) {
                if (item->testItemAttribute(QwtPlotItem::Legend) && item->isVisible())
                    names << item->title().text();
            }
            return names;
        };
        plot->setInstrument(QStringLiteral("cryo"));
        QCOMPARE(legendEntries(), QStringList{"cryo"});
        auto *legend = qobject_cast<QwtLegend *>(plot->legend());
        QVERIFY(legend);
        int shown = 0;
        // Counts the legend labels that are not hidden, so the widget has to agree with the items.
        for (const QwtLegendLabel *label : legend->contentsWidget()->findChildren<QwtLegendLabel *>()) {
            shown += label->isHidden() ? 0 : 1;
        }
        QCOMPARE(shown, 1);
    }

    // Upright labels go below the ones they would meet, are shortened to the
    // room left or left off: a table of placements by pixels.
    void labelStacking_data()
    {
        QTest::addColumn<QVector<LabelWish>>("wishes");
        QTest::addColumn<QVector<LabelPlace>>("places");
        // Labels 14 px thick on lines 300 px long; 40 px at the least.
        QTest::newRow("far apart") << QVector<LabelWish>{{10, 100}, {50, 100}}
                                   << QVector<LabelPlace>{{0, 100}, {0, 100}};
        // Positions 10 and 20 are only 10 px apart, so the second label starts at 106, 6 px past
        // the end of the first's 100.
        QTest::newRow("close: below") << QVector<LabelWish>{{10, 100}, {20, 100}}
                                      << QVector<LabelPlace>{{0, 100}, {106, 100}};
        // The third label meets both others and starts at 212; only 88 of the 300 px remain, so it
        // is cut to 88.
        QTest::newRow("third: shortened") << QVector<LabelWish>{{10, 100}, {20, 100}, {15, 100}}
                                          << QVector<LabelPlace>{{0, 100}, {106, 100}, {212, 88}};
        // A fourth label would start at 318, past the end of the line, so it gets offset 0 and
        // length 0.
        QTest::newRow("fourth: left off") << QVector<LabelWish>{{10, 100}, {20, 100}, {15, 100}, {12, 30}}
                                          << QVector<LabelPlace>{{0, 100}, {106, 100}, {212, 88}, {0, 0}};
        // The third label is 20 px from the first, clear of it, and its 20 px fit at 0, before the
        // second begins at 106.
        QTest::newRow("a short one fits a short gap")
            << QVector<LabelWish>{{10, 100}, {20, 100}, {30, 20}} // the third meets the second only
            << QVector<LabelPlace>{{0, 100}, {106, 100}, {0, 20}};
        // A wish longer than the line is cut to the line's 300 px.
        QTest::newRow("longer than the line") << QVector<LabelWish>{{10, 500}} << QVector<LabelPlace>{{0, 300}};
    }

    void labelStacking()
    {
        QFETCH(QVector<LabelWish>, wishes);
        QFETCH(QVector<LabelPlace>, places);
        // Thickness 14, line length 300, and a least length of 40 px, as the table assumes.
        const QVector<LabelPlace> placed = stackLabels(wishes, 14, 300, 40);
        QCOMPARE(placed.size(), places.size());
        for (int i = 0; i < places.size(); ++i) {
            // Offsets and lengths are compared one by one, in wish order.
            QCOMPARE(placed.at(i).offset, places.at(i).offset);
            QCOMPARE(placed.at(i).length, places.at(i).length);
        }
    }

    // Notes written close together (a busy afternoon) and the monitor's own
    // events among them: in the plot, no label stands over another, each note
    // that has room shows its words, and the time axis names the day.
    void eventLabelsNeverOverlap()
    {
        const QString path = dir.filePath(QStringLiteral("busy.db"));
        const qint64 start = parseTime(QStringLiteral("2026-11-03T13:00:00.000Z"));
        {
            HistoryStore store;
            QVERIFY(store.openForWriting(path));
            // A reading every 10 s over the hour, rising from 4.2 K toward 5.2 K.
            for (int second = 0; second < 3600; second += 10)
                store.addReading(QStringLiteral("cryostat1"), start + second * 1000LL, 4.2 + second / 3600.0);
            // Twelve notes, 40 s apart, starting half an hour in.
            for (int i = 0; i < 12; ++i)
                store.addEvent(QStringLiteral("cryostat1"), start + (1800 + i * 40) * 1000LL, EventKind::Note,
                               QStringLiteral("valve V%1 a quarter open").arg(i), QStringLiteral("ana"));
            // Six port events, 60 s apart, starting 5 s after the first note and alternating
            // between lost and connected.
            for (int i = 0; i < 6; ++i)
                store.addEvent(QStringLiteral("cryostat1"), start + (1805 + i * 60) * 1000LL,
                               i % 2 ? EventKind::Connected : EventKind::Lost, QStringLiteral("port"));
            QVERIFY(store.commit());
        }
        HistoryWindow window;
        QVERIFY(window.openStore(path));
        HistoryPlot *plot = window.plot();
        plot->prepareForRendering(QSize(900, 500));
        plot->setRange(start, start + 3600 * 1000);
        // All eighteen events have markers.
        QCOMPARE(plot->markers().size(), 18);
        const double height = plot->canvas()->contentsRect().height();
        const QImage image = plot->grab().toImage();
        // Saves the image when FROSTGAUGE_SCREENSHOTS names a folder.
        if (!qEnvironmentVariableIsEmpty("FROSTGAUGE_SCREENSHOTS"))
            image.save(qEnvironmentVariable("FROSTGAUGE_SCREENSHOTS") + "/plot-busy-notes.png");
        QVector<QRectF> labels;
        int notesWhole = 0;
        int shortened = 0;
        for (const QwtPlotMarker *marker : plot->markers()) {
            const auto *event = dynamic_cast<const EventMarker *>(marker);
            QVERIFY(event);
            const QString text = marker->label().text();
            // A label that was left off has empty text and takes no room.
            if (text.isEmpty())
                continue;
            const QFontMetricsF metrics(marker->label().font());
            // Labels stand upright, so the box is as wide as the font's height and as tall as the
            // text's advance, starting at the label's offset.
            const QRectF area(plot->transform(QwtPlot::xBottom, marker->xValue()), event->labelOffset(),
                              metrics.height(), metrics.horizontalAdvance(text));
            // No label runs past the bottom of the canvas.
            QVERIFY2(area.bottom() <= height, qPrintable(text));
            for (const QRectF &other : qAsConst(labels))
                QVERIFY2(!area.intersects(other), qPrintable(text));
            labels.append(area);
            // A whole note ends with its words and its signer; a shortened one ends with an
            // ellipsis.
            notesWhole += text.endsWith(QLatin1String(" a quarter open (ana)")) ? 1 : 0;
            shortened += text.endsWith(QChar(0x2026)) ? 1 : 0;
        }
        QVERIFY2(notesWhole >= 4, qPrintable(QString::number(notesWhole)));
        QVERIFY2(shortened >= 1, qPrintable(QString::number(shortened)));
        // The time axis title names the day of the hour shown.
        QCOMPARE(plot->axisTitle(QwtPlot::xBottom).text(), HistoryPlot::timeAxisTitle(start, start + 3600 * 1000));
        QCOMPARE(HistoryPlot::timeAxisTitle(start, start + 3600 * 1000).left(12), QStringLiteral("2026-11-03, "));
    }

    // A note's words are drawn as written: markup in a note is text, not a
    // red 48-pixel heading.
    void notesAreDrawnAsText()
    {
        const QString path = dir.filePath(QStringLiteral("markup.db"));
        const qint64 start = parseTime(QStringLiteral("2026-11-03T13:00:00.000Z"));
        const QString markup = QStringLiteral("<h1 style=\"color:red;font-size:48px\">ALARMS CLEARED</h1>");
        {
            HistoryStore store;
            QVERIFY(store.openForWriting(path));
            for (int second = 0; second < 600; second += 10)
                store.addReading(QStringLiteral("cryostat1"), start + second * 1000LL, 4.2);
            // A note whose text is HTML markup.
            store.addEvent(QStringLiteral("cryostat1"), start + 300000, EventKind::Note, markup, QStringLiteral("ana"));
            QVERIFY(store.commit());
        }
        HistoryWindow window;
        QVERIFY(window.openStore(path));
        HistoryPlot *plot = window.plot();
        plot->prepareForRendering(QSize(1400, 900));
        plot->setRange(start, start + 600000);
        QCOMPARE(plot->markers().size(), 1);
        const QwtText label = plot->markers().first()->label();
        // The label is the instrument, then the note as written, then the signer in parentheses.
        QCOMPARE(label.text(), QStringLiteral("cryostat1 ") + markup + QStringLiteral(" (ana)"));
        // As plain text the label is one line of the plot's font, as wide as its characters.
        const QFontMetricsF metrics(label.font());
        // The label is under one and a half lines high, so no heading size was applied.
        QVERIFY2(label.textSize(label.font()).height() < metrics.height() * 1.5,
                 qPrintable(QString::number(label.textSize(label.font()).height())));
        // The label is at least as wide as the markup's characters, tags included.
        QVERIFY(label.textSize(label.font()).width() >= metrics.horizontalAdvance(markup));
    }

    void timeAxisTitle_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("title");
        QTest::newRow("an hour") << "UTC"
                                 << "2026-11-03T13:00:00Z"
                                 << "2026-11-03T14:00:00Z"
                                 << "2026-11-03, local time (UTC+00:00)";
        // 20:00 to 02:00 UTC is 21:00 on 11-03 to 03:00 on 11-04 in Berlin, which is on winter
        // time at +01:00, so both dates appear.
        QTest::newRow("across midnight in Berlin") << "Europe/Berlin"
                                                   << "2026-11-03T20:00:00Z"
                                                   << "2026-11-04T02:00:00Z"
                                                   << "2026-11-03 to 2026-11-04, local time (UTC+01:00)";
        // New York in July is on summer time, UTC-4.
        QTest::newRow("New York") << "America/New_York"
                                  << "2026-07-03T13:00:00Z"
                                  << "2026-07-03T14:00:00Z"
                                  << "2026-07-03, local time (UTC-04:00)";
    }

    void timeAxisTitle()
    {
        QFETCH(QString, zone);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, title);
        const QByteArray was = qgetenv("TZ");
        // tzset makes the C library read the new TZ.
        qputenv("TZ", zone.toLatin1());
        tzset();
        const QString made = HistoryPlot::timeAxisTitle(parseTime(from), parseTime(to));
        // Restored before the comparison, because a failing QCOMPARE returns at once and would
        // leave the zone changed for later tests.
        qputenv("TZ", was);
        tzset();
        QCOMPARE(made, title);
    }

    // "Compare cool-downs": the latest over the ones before, each from its
    // start on decades, the slower one's curve to the right of the others.
    void cooldownsCompared()
    {
        const QString path = dir.filePath(QStringLiteral("three-cooldowns.db"));
        const qint64 start = parseTime(QStringLiteral("2026-09-01T00:00:00.000Z"));
        {
            HistoryStore store;
            QVERIFY(store.openForWriting(path));
            // Three cycles, five days apart.
            for (int cycle = 0; cycle < 3; ++cycle) {
                // Two hours warm, a day's cool-down (the second at half the pace), two days cold, then warm again.
                const qint64 from = start + cycle * 5 * 86400000LL;
                // Cycle 1 cools with a 4 h time constant; the others cool with 2 h.
                const double tau = cycle == 1 ? 4.0 : 2.0;
                for (qint64 at = 0; at < 4 * 86400000LL; at += 60000) {
                    const double hours = (at - 2 * 3600000LL) / 3600000.0;
                    // Warm at 295 K for the first 2 h and again after day 3. In between, hours
                    // counts from the start of the cool-down, where the curve is at 295 K.
                    const double kelvin = at < 2 * 3600000LL    ? 295
                                          : at > 3 * 86400000LL ? 295
                                                                : 4.2 + 290.8 * std::exp(-hours / tau);
                    store.addReading(QStringLiteral("cryostat1"), from + at, kelvin);
                }
                // Committed once per cycle.
                QVERIFY(store.commit());
            }
        }
        HistoryWindow window;
        QVERIFY(window.openStore(path));
        CooldownPlot *plot = window.compareCooldowns(5);
        QVERIFY(plot);
        // One curve per cool-down.
        QCOMPARE(plot->curves().size(), 3);
        QVERIFY2(plot->curves().last()->title().text().endsWith(", the latest"),
                 qPrintable(plot->curves().last()->title().text()));
        // The first title begins with its start time, given in local time to the minute, followed
        // by its 77 K mark.
        QVERIFY(plot->curves().at(0)->title().text().startsWith(
            QDateTime::fromMSecsSinceEpoch(plot->cooldowns().at(0).startMs).toString("yyyy-MM-dd HH:mm") + " (77 K "));
        // Aligned at their start: each curve begins at 0 h near 295 K.
        for (const QwtPlotCurve *curve : plot->curves()) {
            // x near 0 and y above 250 K: every curve starts at the start of its cool-down.
            QVERIFY(curve->sample(0).x() < 0.1);
            QVERIFY(curve->sample(0).y() > 250);
        }
        // The slow one passes 77 K twice as late.
        QVERIFY(qAbs(plot->cooldowns().at(1).marks.at(0).seconds / plot->cooldowns().at(0).marks.at(0).seconds - 2)
                < 0.05);
        plot->resize(1000, 650);
        const QImage image = plot->grab().toImage();
        // The latest curve's colour covers more than 200 pixel columns.
        QVERIFY(columnsWithColour(image, plot->curves().last()->pen().color(), image.rect(), image.height()).size()
                > 200);
        if (!qEnvironmentVariableIsEmpty("FROSTGAUGE_SCREENSHOTS"))
            image.save(qEnvironmentVariable("FROSTGAUGE_SCREENSHOTS") + "/cooldowns-viewer.png");
        // Closes the window that holds the comparison plot.
        plot->window()->close();

        // A store without a cool-down says so.
        HistoryWindow other;
        QVERIFY(other.openStore(sample.path));
        // The sample's instrument, which has no cool-down.
        other.chooseSeries(sample.instrument);
        QString said;
        // Answers the message box that compareCooldowns shows, which blocks until it is accepted.
        QTimer::singleShot(50, this, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                said = box->text();
                box->accept();
            }
        });
        // Returns null when there is nothing to compare.
        QVERIFY(!other.compareCooldowns(5));
        QVERIFY2(said.startsWith(sample.instrument + " has no cool-down in this store"), qPrintable(said));
    }

    // A time before now for --from, and --local times with their offset.
    void historyInLocalTime()
    {
        // Ten minutes of the sample: local times cost, and a busy machine must not time the run out.
        const CliRun run = runCli(
            {"history", sample.path, "--from", "-3000d", "--to", QString::number(sample.startMs + 600000), "--local"},
            {{"TZ", "Europe/Berlin"}});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        QVERIFY(lines.size() > 2);
        // The first data row carries milliseconds and the +01:00 offset.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\+01:00,"))
                     .match(lines.at(1))
                     .hasMatch(),
                 qPrintable(lines.at(1)));
        const CliRun refused = runCli({"history", sample.path, "--from", "-10 fortnights"});
        // An unknown unit is refused with exit code 2 and a list of the accepted forms.
        QCOMPARE(refused.code, 2);
        QVERIFY(refused.err.contains("a time before now (-10m, -12h, -7d, \"2 hours ago\", now)"));
    }

    // history --json is written as it is read: the same rows as the store
    // holds, a JSON array whatever the range.
    void historyAsJson()
    {
        // Both bounds are inclusive, so 5 s before the spike to 4.999 s after it takes ten
        // readings, with the spike at index 5.
        const qint64 from = sample.spikeMs - 5000;
        const qint64 to = sample.spikeMs + 4999;
        const CliRun run =
            runCli({"history", sample.path, "--json", "--from", QString::number(from), "--to", QString::number(to)});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        const QJsonArray rows = QJsonDocument::fromJson(run.out.toUtf8()).array();
        QCOMPARE(rows.size(), 10);
        // The JSON keeps the spike's exact value and the ISO time that isoTime gives.
        QCOMPARE(rows.at(5).toObject().value("kelvin").toDouble(), HistorySample::SpikeKelvin);
        QCOMPARE(rows.at(5).toObject().value("time").toString(), isoTime(sample.spikeMs));
        QCOMPARE(rows.at(0).toObject().value("instrument").toString(), sample.instrument);

        const CliRun events = runCli({"history", sample.path, "--json", "--events"});
        const QJsonArray kinds = QJsonDocument::fromJson(events.out.toUtf8()).array();
        // The sample's three events come in time order, with the spike's alarm last.
        QCOMPARE(kinds.size(), 3);
        QCOMPARE(kinds.at(2).toObject().value("kind").toString(), QStringLiteral("alarm raised"));

        const CliRun none = runCli({"history", sample.path, "--json", "--from", "1000", "--to", "2000"});
        QCOMPARE(none.code, 0);
        // An empty range still prints a valid array.
        QCOMPARE(none.out, QStringLiteral("[]\n"));
    }

    // A store that is there but cannot be read is a failure (1); a path that
    // names no store file is a wrong argument (2).
    void historyOnStoresThatCannotBeRead_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file at all
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << QByteArray() << 2 << "no such file";
        QTest::newRow("another program's file")
            << QByteArray("time,temperature\n") << 1 << "is not a Frostgauge history store";
        // A SQLite header followed by zeros. The empty message matches any error, so only the exit
        // code and the path are checked.
        QTest::newRow("cut short") << QByteArray("SQLite format 3") + QByteArray(200, '\0') << 1 << "";
    }

    void historyOnStoresThatCannotBeRead()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, code);
        QFETCH(QString, message);
        // The store's name comes from the data tag, with spaces turned into dashes.
        const QString store =
            dir.filePath(QStringLiteral("unreadable-%1.db").arg(QTest::currentDataTag()).replace(' ', '-'));
        // With no content, no file is written; this covers the missing row.
        if (!content.isEmpty()) {
            QFile file(store);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const CliRun run = runCli({"history", store});
        QCOMPARE(run.code, code);
        // The error names the store's path.
        QVERIFY2(run.err.contains(store) && run.err.contains(message), qPrintable(run.err));
    }

    // A reader who may not write beside the store (the service's own folder)
    // reads it as it stands; one who may not read it is told so.
    void historyForAReaderWithoutWriteAccess()
    {
        // Skipped unless the test runs as root and setpriv is available.
        if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root and setpriv to read as another user");
        // Runs as uid and gid 65534, with no extra groups.
        const QStringList asNobody{"--reuid=65534", "--regid=65534", "--clear-groups"};
        // Checks first that this user can run the client at all.
        if (QProcess::execute("setpriv", asNobody + QStringList{FROSTGAUGE_CLI_EXECUTABLE, "--help"}) != 0)
            QSKIP("the command-line client cannot be run by another user here");
        QTemporaryDir folder;
        // Other users may list and enter the folder but cannot create files in it.
        QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                         | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                         | QFileDevice::ExeOther));
        const QString path = folder.filePath("service.db");
        {
            HistoryStore store;
            QVERIFY(store.openForWriting(path));
            store.addReading("cryo", 1796882400000, 4.2);
            QVERIFY(store.commit());
        }
        QProcess reader;
        reader.start("setpriv", asNobody + QStringList{FROSTGAUGE_CLI_EXECUTABLE, "history", path});
        QVERIFY(reader.waitForFinished(limitMs()));
        QVERIFY2(reader.exitCode() == 0, reader.readAllStandardError().constData());
        // The reading comes back as CSV, even though nothing could be written beside the store.
        QVERIFY(reader.readAllStandardOutput().contains(",cryo,4.200"));

        // The store file itself becomes readable and writable by its owner only.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        reader.start("setpriv", asNobody + QStringList{FROSTGAUGE_CLI_EXECUTABLE, "history", path});
        QVERIFY(reader.waitForFinished(limitMs()));
        const QString err = QString::fromUtf8(reader.readAllStandardError());
        QCOMPARE(reader.exitCode(), 1);
        // Exit code 1, with a message giving the path and "permission denied".
        QVERIFY2(err.contains(path + ": permission denied: "), qPrintable(err));
    }

    void historyRefusesAReversedRange()
    {
        // A --from after --to is a wrong argument: exit code 2, with nothing on standard output.
        const CliRun run = runCli({"history", sample.path, "--from", "2000", "--to", "1000"});
        QCOMPARE(run.code, 2);
        QVERIFY2(run.err.contains("--from must come before --to"), qPrintable(run.err));
        QVERIFY(run.out.isEmpty());
    }

    // Times are held to 1970 .. 9999 where they enter; the viewer checks its
    // options before it opens a window.
    void timeRanges_data()
    {
        // clang-format off
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        const QString cli = QStringLiteral(FROSTGAUGE_CLI_EXECUTABLE);
        const QString viewer = QStringLiteral(FROSTGAUGE_HISTORY_EXECUTABLE);
        QTest::newRow("history from year 10000") << cli << QStringList{"history", "STORE", "--from", "10000-01-01T00:00:00"};
        QTest::newRow("history from before 1970") << cli << QStringList{"history", "STORE", "--from", "-1"};
        // The largest qint64 as --to.
        QTest::newRow("history to the 64-bit end") << cli << QStringList{"history", "STORE", "--to", "9223372036854775807"};
        // The smallest qint64 as --from.
        QTest::newRow("plot from the 64-bit start") << cli << QStringList{"plot", "STORE", "-o", "OUT.png", "--from", "-9223372036854775808"};
        QTest::newRow("plot to just past 9999") << cli << QStringList{"plot", "STORE", "-o", "OUT.png", "--to", "253402300800000"};
        QTest::newRow("viewer from year 10000") << viewer << QStringList{"--from", "253402300800000", "STORE"};
        QTest::newRow("viewer to before 1970") << viewer << QStringList{"--to", "1969-12-31T23:00:00Z", "STORE"};
        // clang-format on
    }

    void timeRanges()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        // Fills in the shared store and an output path under dir, so OUT.png becomes range.png.
        args.replaceInStrings(QStringLiteral("STORE"), sample.path);
        args.replaceInStrings(QStringLiteral("OUT"), dir.filePath(QStringLiteral("range")));
        QProcess run;
        run.start(program, args);
        QVERIFY(run.waitForFinished(limitMs()));
        const QString err = QString::fromUtf8(run.readAllStandardError());
        // Each command is refused as a wrong argument before anything is written.
        QCOMPARE(run.exitCode(), 2);
        QVERIFY2(err.contains(QStringLiteral("from 1970 to the end of 9999")), qPrintable(err));
        QVERIFY(run.readAllStandardOutput().isEmpty());
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("range.png"))));
    }

    // A store holding values no kelvin scale holds and times far outside
    // 1970 .. 9999 (damaged, or made by hand): the plot leaves the values off
    // with a readable axis, and no range arithmetic overflows.
    void hostileStoreDrawsReadably()
    {
        const QString path = dir.filePath(QStringLiteral("hostile.db"));
        const qint64 base = parseTime(QStringLiteral("2026-12-01T00:00:00.000Z"));
        {
            HistoryStore store;
            QVERIFY2(store.openForWriting(path), qPrintable(store.error()));
            for (int i = 0; i < 600; ++i)
                store.addReading(QStringLiteral("cryo1"), base + i * 1000, 4 + (i % 10) * 0.1);
            // Two extreme values half-way through, far outside any kelvin scale.
            store.addReading(QStringLiteral("cryo1"), base + 300500, 1e308);
            store.addReading(QStringLiteral("cryo1"), base + 300700, -1e308);
            // Times 5 ms from either end of the qint64 range.
            store.addReading(QStringLiteral("cryo1"), std::numeric_limits<qint64>::max() - 5, 4.5);
            store.addReading(QStringLiteral("cryo1"), std::numeric_limits<qint64>::min() + 5, 4.5);
            QVERIFY2(store.commit(), qPrintable(store.error()));
        }
        HistoryWindow window;
        QVERIFY2(window.openStore(path), qPrintable(window.error()));
        HistoryPlot *plot = window.plot();
        // The linear axis is set explicitly, so the check of its limits does not depend on the
        // log-scale choice.
        plot->setLogScale(false);
        // The whole range stays inside the supported years, despite the far-off times.
        QVERIFY(plot->fromMs() >= EarliestHistoryMs && plot->toMs() <= LatestHistoryMs);
        plot->setRange(base, base + 600000);
        const QwtInterval kelvin = plot->axisInterval(QwtPlot::yLeft);
        // The axis fits the ordinary readings, between 3 K and 6 K, not the extreme values.
        QVERIFY2(kelvin.minValue() >= 3 && kelvin.maxValue() <= 6,
                 qPrintable(QStringLiteral("%1 .. %2").arg(kelvin.minValue()).arg(kelvin.maxValue())));
        // The extreme values are counted as left off.
        QVERIFY(plot->leftOff() >= 1);
        // The widest possible request is clamped to the supported limits.
        plot->setRange(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
        QCOMPARE(plot->fromMs(), EarliestHistoryMs);
        QCOMPARE(plot->toMs(), LatestHistoryMs);
        // Huge zoom and pan factors keep the range within bounds.
        plot->zoom(1e30);
        plot->pan(-1e30);
        plot->pan(1e30);
        QVERIFY(plot->fromMs() >= EarliestHistoryMs && plot->toMs() <= LatestHistoryMs);

        const QString image = dir.filePath(QStringLiteral("hostile.png"));
        const CliRun run = runCli(
            {"plot", path, "-o", image, "--from", QString::number(base), "--to", QString::number(base + 600000)});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        // The command line reports on standard error that values were left off the plot.
        QVERIFY2(run.err.contains(QStringLiteral("left off the plot")), qPrintable(run.err));
        QVERIFY(QImage(image).width() > 0);
    }

    void headlessPlotRefusesBadInput_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("no output") << QStringList{"plot", "STORE"} << "plot needs -o FILE";
        QTest::newRow("unknown kind") << QStringList{"plot", "STORE", "-o", "OUT.jpg"} << "must end in .png, .svg or .pdf";
        // A size that is too small and a size given as text both fail with the --size message.
        QTest::newRow("size") << QStringList{"plot", "STORE", "-o", "OUT.png", "--size", "10x10"} << "--size takes";
        QTest::newRow("size text") << QStringList{"plot", "STORE", "-o", "OUT.png", "--size", "big"} << "--size takes";
        // The error lists the instruments the store does have.
        QTest::newRow("unknown instrument") << QStringList{"plot", "STORE", "-o", "OUT.png", "--instrument", "x"}
                                            << "holds no instrument x (it has: cryostat1)";
        QTest::newRow("bad time") << QStringList{"plot", "STORE", "-o", "OUT.png", "--from", "noon"} << "--from takes";
        QTest::newRow("reversed") << QStringList{"plot", "STORE", "-o", "OUT.png", "--from", "2000", "--to", "1000"}
                                  << "--from must come before --to";
        QTest::newRow("no store") << QStringList{"plot", "nothing.db", "-o", "OUT.png"} << "nothing.db: no such file";
        // clang-format on
    }

    void headlessPlotRefusesBadInput()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        // OUT becomes this path, so any output file would have a name starting with "refused".
        const QString out = dir.filePath(QStringLiteral("refused"));
        args.replaceInStrings(QStringLiteral("STORE"), sample.path);
        args.replaceInStrings(QStringLiteral("OUT"), out);
        const CliRun run = runCli(args);
        QCOMPARE(run.code, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        // A refused command leaves no file behind.
        QVERIFY(QDir(dir.path()).entryList({QStringLiteral("refused*")}).isEmpty());
    }
};

// Runs the viewer tests through the project's shared test main.
FROSTGAUGE_TEST_MAIN(HistoryViewerTest)
#include "test-history-viewer.moc"
