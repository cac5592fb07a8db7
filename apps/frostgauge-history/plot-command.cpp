// frostgauge-history --plot: a store's readings drawn as the viewer draws
// them, into a PNG, SVG or PDF file, with no display. frostgauge-cli plot
// hands over to it.

#include "plot-command.h"

#include "common/command-output.h"
#include "history-options/store-selection.h"
#include "history-plot/cooldown-plot.h"
#include "history-plot/history-plot.h"
#include "history-plot/plot-export.h"
#include "history/history-store.h"
#include "history/history-time.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <qwt_text.h>

#include <cstdio>

namespace {

// Printed for --help and added after every parse error.
const char plotUsage[] =
    "Usage: frostgauge-history --plot STORE -o FILE.png|svg|pdf [--instrument NAME] [--from TIME] [--to TIME]\n"
    "                          [--size WIDTHxHEIGHT] [--log | --linear] [--cooldowns N]\n"
    "Draws the store's readings as the viewer draws them (default 1600x900 pixels), with no display.\n"
    "TIME is ISO 8601 or milliseconds since 1970. The temperature axis is logarithmic with --log, linear\n"
    "with --linear, and by default logarithmic when the readings shown span more than two decades.\n"
    "With --cooldowns N: the instrument's latest cool-down over the N before it, each from its start.\n";

// Errors in choosing the instrument return Usage; a failed load or export returns Failure. With no
// instrument given, the store must hold exactly one temperature, and otherwise all of them are
// listed. A named instrument must be in K. The plot is resized to the output size before it loads.
int plotCooldowns(HistoryStore *store, const QString &path, QString instrument, int previous, const QString &output,
                  const QSize &pixels)
{
    // One temperature: the one asked for, or the store's only one.
    if (instrument.isEmpty()) {
        const QStringList temperatures = store->temperatures();
        if (temperatures.size() != 1)
            return fail(QStringLiteral("--cooldowns needs --instrument NAME (the temperatures of %1: %2)")
                            .arg(path, temperatures.join(QStringLiteral(", "))),
                        Usage);
        instrument = temperatures.first();
    } else if (store->unitOf(instrument) != QLatin1String("K")) {
        return fail(QStringLiteral("%1 is not a temperature in kelvin").arg(instrument), Usage);
    }
    CooldownPlot plot;
    plot.resize(pixels);
    QString error;
    if (!plot.load(store, instrument, previous, &error))
        return fail(QStringLiteral("%1: %2; no plot was written").arg(path, error), Failure);
    if (!exportPlot(&plot, output, pixels, &error))
        return fail(error, Failure);
    return Success;
}

} // namespace

// --help is looked for before parsing, so it works even when the other arguments would be
// rejected. Every usage check runs before the store is opened.
int plotCommand(const QStringList &arguments)
{
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        out() << plotUsage;
        return Success;
    }
    QCommandLineParser parser;
    StoreSelection selection;
    const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")}, QString(),
                                          QStringLiteral("FILE"));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QString(), QStringLiteral("WIDTHxHEIGHT"),
                                        QStringLiteral("1600x900"));
    const QCommandLineOption logOption(QStringLiteral("log"));
    const QCommandLineOption linearOption(QStringLiteral("linear"));
    const QCommandLineOption cooldownsOption(QStringLiteral("cooldowns"), QString(), QStringLiteral("N"));
    selection.addOptionsTo(parser);
    parser.addOptions({outputOption, sizeOption, logOption, linearOption, cooldownsOption});
    // QCommandLineParser::parse takes the first element as the program name, so one is put in
    // front of the arguments.
    if (!parser.parse(QStringList{QStringLiteral("frostgauge-history --plot")} + arguments))
        return fail(parser.errorText() + QLatin1String("\n\n") + QLatin1String(plotUsage), Usage);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return fail(QStringLiteral("plot needs one STORE"), Usage);
    const QString output = parser.value(outputOption);
    if (output.isEmpty())
        return fail(QStringLiteral("plot needs -o FILE (%1)").arg(plotFileKinds()), Usage);
    if (!isPlotFileName(output))
        return fail(QStringLiteral("%1: the file name must end in %2").arg(output, plotFileKinds()), Usage);
    // Each side takes 2 to 5 digits, and the range is checked afterwards. "800x600" passes.
    // "150x100" matches but is rejected because its width is under 200. "1600 x 900" does not
    // match at all.
    const QRegularExpressionMatch size =
        QRegularExpression(QStringLiteral("^(\\d{2,5})x(\\d{2,5})$")).match(parser.value(sizeOption));
    const QSize pixels = size.hasMatch() ? QSize(size.captured(1).toInt(), size.captured(2).toInt()) : QSize();
    if (!size.hasMatch() || pixels.width() < 200 || pixels.height() < 150 || pixels.width() > 20000
        || pixels.height() > 20000)
        return fail(QStringLiteral("--size takes WIDTHxHEIGHT in pixels, from 200x150 to 20000x20000"), Usage);
    if (parser.isSet(logOption) && parser.isSet(linearOption))
        return fail(QStringLiteral("give --log or --linear, not both"), Usage);
    // -1 means no cool-down plot. 0 is allowed and draws the latest cool-down alone.
    int previous = -1;
    if (parser.isSet(cooldownsOption)) {
        bool ok = false;
        previous = parser.value(cooldownsOption).toInt(&ok);
        if (!ok || previous < 0 || previous > 20)
            return fail(QStringLiteral("--cooldowns takes how many earlier cool-downs to draw, 0 to 20"), Usage);
        // "from" and "to" are options that StoreSelection added to the parser, so they can be
        // looked up here by name.
        if (parser.isSet(logOption) || parser.isSet(linearOption) || parser.isSet(QStringLiteral("from"))
            || parser.isSet(QStringLiteral("to")))
            return fail(QStringLiteral("--cooldowns draws whole cool-downs on decades: no --from, --to, --log or "
                                       "--linear with it"),
                        Usage);
    }
    // readTimes and open return 0 on success, or the exit code to stop with.
    if (const int code = selection.readTimes(parser))
        return code;
    if (const int code = selection.open(parser, positional.first()))
        return code;
    HistoryStore &store = selection.store;
    if (previous >= 0)
        return plotCooldowns(&store, positional.first(), selection.instrument, previous, output, pixels);
    const QString &instrument = selection.instrument;
    qint64 first = 0;
    qint64 last = 0;
    if (!store.timeSpan(&first, &last))
        return fail(QStringLiteral("%1 holds no readings yet").arg(positional.first()), Failure);
    // A store's own times may lie outside those a plot can show.
    const qint64 from = selection.fromGiven ? selection.fromMs : clampHistoryTime(first);
    const qint64 to = selection.toGiven ? selection.toMs : clampHistoryTime(last);
    // For example, --from after the last reading with no --to gives from ≥ to.
    if (from >= to)
        return fail(
            QStringLiteral("--from must come before --to: the range %1 to %2 is empty").arg(isoTime(from), isoTime(to)),
            Usage);

    HistoryPlot plot(&store);
    QString readError;
    // Any read error the plot reports while loading is stored here. It is checked once the
    // instrument, range and axis are set.
    QObject::connect(&plot, &HistoryPlot::readError, [&](const QString &message) { readError = message; });
    plot.setTitle(QwtText(QFileInfo(positional.first()).fileName()
                              + (instrument.isEmpty() ? QString() : QStringLiteral(": ") + instrument),
                          QwtText::PlainText));
    plot.prepareForRendering(pixels);
    plot.setInstrument(instrument);
    plot.setRange(from, to);
    // The axis the readings call for, unless one was asked for: a cool-down
    // from room temperature reads on decades.
    double lo = 0;
    double hi = 0;
    // --log forces the log axis and --linear forces a linear one. With neither, the log axis is
    // used only when a span is shown and suitsLogScale accepts it, with the kelvin flag taken from
    // the plot's unit.
    plot.setLogScale(parser.isSet(logOption)
                     || (!parser.isSet(linearOption) && plot.shownSpan(&lo, &hi)
                         && HistoryPlot::suitsLogScale(lo, hi, plot.unit() == QLatin1String("K"))));
    // A plot that could not read its readings would look like a quiet range.
    if (!readError.isEmpty())
        return fail(QStringLiteral("%1: %2; no plot was written").arg(positional.first(), readError), Failure);
    // Values left off are reported on standard error, but the plot is still written.
    if (plot.leftOff() > 0)
        fprintf(stderr, "frostgauge-history: %d column(s) of values beyond %g K left off the plot\n", plot.leftOff(),
                HistoryPlot::MaxPlottedKelvin);
    QString error;
    // The file kind follows the suffix that isPlotFileName accepted.
    if (!exportPlot(&plot, output, pixels, &error))
        return fail(error, Failure);
    return Success;
}
