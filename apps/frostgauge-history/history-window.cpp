/*
 * Shows a history store as a plot with a toolbar to choose an instrument, zoom, pan, switch the
 * axis to log, export, add notes and compare cool-downs. The window owns m_store, which it opens
 * read-only in openStore; the HistoryPlot created in the constructor reads through it, and the CSV
 * export and cool-down view read it as well. Call openStore before any export or note: until then
 * m_path is empty, and the right-click note menu stays off. After opening, a timer refreshes the
 * instrument list every FollowIntervalMs whenever the plot's follow() returns true. Notes go
 * through a second HistoryStore opened on the same path for writing. Failures leave their text in
 * m_error.
 */
#include "history-window.h"

#include "history-plot/cooldown-plot.h"

#include "history-plot/history-plot.h"
#include "history-plot/plot-export.h"
#include "history/history-csv.h"
#include "history/history-note.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSaveFile>
#include <QSettings>
#include <QStatusBar>
#include <QTextStream>
#include <QTimer>
#include <QToolBar>

namespace {

// Formats milliseconds since the epoch as local wall-clock time to the second. It is used for the
// range label, the note prompt and the status messages.
QString localTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

// m_store is declared before m_plot, so it is already constructed when its address is handed to
// the HistoryPlot here.
HistoryWindow::HistoryWindow(QWidget *parent)
    : QMainWindow(parent), m_plot(new HistoryPlot(&m_store, this)), m_instruments(new QComboBox(this)),
      m_rangeLabel(new QLabel(this)), m_followTimer(new QTimer(this))
{
    setWindowTitle(QStringLiteral("Frostgauge history"));
    setCentralWidget(m_plot);
    resize(1100, 640);

    QToolBar *tools = addToolBar(QStringLiteral("View"));
    tools->setMovable(false);
    tools->addWidget(new QLabel(QStringLiteral("Instrument "), this));
    tools->addWidget(m_instruments);
    tools->addSeparator();
    // Adds a toolbar button whose tooltip also shows its shortcut, and connects the button's
    // triggered signal to the given slot. The slot may take triggered's bool, as the log toggle
    // does. The action is returned so that the log toggle can be kept in m_logAction.
    const auto addAction = [&](const QString &text, const QKeySequence &key, auto slot) {
        QAction *action = tools->addAction(text);
        action->setShortcut(key);
        action->setToolTip(QStringLiteral("%1 (%2)").arg(text, key.toString(QKeySequence::NativeText)));
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    addAction(QStringLiteral("Whole range"), QKeySequence(Qt::Key_Home), [this] { m_plot->showWholeRange(); });
    addAction(QStringLiteral("Zoom in"), QKeySequence(Qt::Key_Plus), [this] { m_plot->zoom(0.5); });
    addAction(QStringLiteral("Zoom out"), QKeySequence(Qt::Key_Minus), [this] { m_plot->zoom(2.0); });
    addAction(QStringLiteral("Earlier"), QKeySequence(Qt::Key_Left), [this] { m_plot->pan(-0.25); });
    addAction(QStringLiteral("Later"), QKeySequence(Qt::Key_Right), [this] { m_plot->pan(0.25); });
    tools->addSeparator();
    // A cool-down reads on decades; the choice is kept for the next run.
    m_logAction = addAction(QStringLiteral("Log scale"), QKeySequence(Qt::Key_L), [this](bool checked) {
        m_plot->setLogScale(checked);
        QSettings(QStringLiteral("frostgauge"), QStringLiteral("frostgauge-history"))
            .setValue(QStringLiteral("plot/logScale"), checked);
    });
    m_logAction->setCheckable(true);
    // setChecked emits toggled but not triggered, so the saved choice is applied to the plot
    // explicitly on the next lines. A first run with no saved key starts linear.
    const bool log = QSettings(QStringLiteral("frostgauge"), QStringLiteral("frostgauge-history"))
                         .value(QStringLiteral("plot/logScale"), false)
                         .toBool();
    m_logAction->setChecked(log);
    m_plot->setLogScale(log);
    tools->addSeparator();
    addAction(QStringLiteral("Export CSV…"), QKeySequence(QStringLiteral("Ctrl+E")), [this] { chooseCsvFile(); });
    addAction(QStringLiteral("Export image…"), QKeySequence(QStringLiteral("Ctrl+P")), [this] { chooseImageFile(); });
    tools->addSeparator();
    addAction(QStringLiteral("Compare cool-downs"), QKeySequence(QStringLiteral("Ctrl+K")),
              [this] { compareCooldowns(); });

    statusBar()->addPermanentWidget(m_rangeLabel);
    statusBar()->showMessage(
        QStringLiteral("Drag to zoom into a range, turn the wheel to zoom, drag with the right button to pan"));

    // activated fires only on a choice made by the user, so fillInstruments rebuilding the list
    // never calls chooseSeries. The "All" entry carries an empty string, which shows every series.
    connect(m_instruments, qOverload<int>(&QComboBox::activated), this,
            [this](int index) { chooseSeries(m_instruments->itemData(index).toString()); });
    connect(m_plot, &HistoryPlot::rangeChanged, this, &HistoryWindow::showRange);
    connect(m_plot, &HistoryPlot::readError, this,
            [this](const QString &message) { statusBar()->showMessage(message); });
    m_plot->canvas()->installEventFilter(this);
    m_followTimer->setInterval(FollowIntervalMs);
    // The timer runs only after openStore has started it.
    connect(m_followTimer, &QTimer::timeout, this, [this] {
        if (m_plot->follow())
            fillInstruments();
    });
}

// On failure the store's error is copied and nothing else changes: the path stays as it was and
// the timer stays stopped. The timer is also started for an empty store, so readings written later
// still get picked up.
bool HistoryWindow::openStore(const QString &path)
{
    if (!m_store.openForReading(path)) {
        m_error = m_store.error();
        return false;
    }
    m_path = path;
    setWindowTitle(QStringLiteral("%1 - Frostgauge history").arg(QFileInfo(path).fileName()));
    fillInstruments();
    if (!m_plot->showWholeRange())
        statusBar()->showMessage(QStringLiteral("%1 holds no readings yet; new ones show as they come").arg(path));
    m_followTimer->start();
    return true;
}

// A right press records its position. On release, a move under 4 pixels counts as a click: a press
// at (100,50) and a release at (102,51) give 3, so the menu opens. The click's x pixel is turned
// into a time on the bottom axis. Every event is then passed to the base class, so the plot's own
// right-drag panning still gets both events.
bool HistoryWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_plot->canvas()
        && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::RightButton) {
            if (event->type() == QEvent::MouseButtonPress) {
                m_rightPressAt = mouse->pos();
            } else if ((mouse->pos() - m_rightPressAt).manhattanLength() < 4 && !m_path.isEmpty()) {
                const qint64 at = qint64(m_plot->invTransform(QwtPlot::xBottom, mouse->pos().x()));
                QMenu menu(this);
                QAction *note = menu.addAction(QStringLiteral("Add note…"));
                if (menu.exec(mouse->globalPos()) == note)
                    askForNote(at);
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void HistoryWindow::askForNote(qint64 timeMs)
{
    const QString where = m_plot->instrument().isEmpty() ? QString() : QStringLiteral(" on ") + m_plot->instrument();
    QString text;
    // Loops until the text passes noteProblem or the dialog is cancelled. The rejected text is
    // passed back in as the default, so the user can edit it rather than retype it.
    for (;;) {
        bool ok = false;
        text = QInputDialog::getMultiLineText(this, QStringLiteral("Add note"),
                                              QStringLiteral("Note at %1%2:").arg(localTime(timeMs), where), text, &ok);
        if (!ok)
            return;
        const QString problem = noteProblem(text);
        if (problem.isEmpty())
            break;
        // The problem text is shown with its first letter raised and a full stop added.
        QMessageBox::warning(this, QStringLiteral("Add note"), problem.left(1).toUpper() + problem.mid(1) + '.');
    }
    // addNote checks the text again, along with the time, before it writes.
    if (!addNote(timeMs, text))
        QMessageBox::warning(this, QStringLiteral("Add note"), m_error);
}

// The text is checked first, then the time against the current clock; the first problem found
// becomes m_error. The note is written through a separate store opened for notes on m_path, which
// is released when this function returns. Afterwards the plot is reloaded, so the new note
// appears.
bool HistoryWindow::addNote(qint64 timeMs, const QString &text)
{
    QString problem = noteProblem(text);
    if (problem.isEmpty())
        problem = noteTimeProblem(timeMs, QDateTime::currentMSecsSinceEpoch());
    if (!problem.isEmpty()) {
        m_error = problem;
        return false;
    }
    HistoryStore notes;
    if (!notes.openForNotes(m_path) || !notes.insertNote(m_plot->instrument(), timeMs, text, currentUserName())) {
        m_error = notes.error();
        return false;
    }
    statusBar()->showMessage(QStringLiteral("Note added at %1").arg(localTime(timeMs)));
    m_plot->reload();
    return true;
}

// The axis is chosen automatically only for a named non-kelvin series, and only while no log
// choice is stored in the settings. Kelvin series and "All" keep the current axis. The automatic
// choice is not saved, because setChecked does not emit triggered, so later series are still
// chosen for automatically.
void HistoryWindow::chooseSeries(const QString &series)
{
    m_plot->setInstrument(series);
    const QSettings settings(QStringLiteral("frostgauge"), QStringLiteral("frostgauge-history"));
    if (series.isEmpty() || m_store.unitOf(series) == QLatin1String("K")
        || settings.contains(QStringLiteral("plot/logScale")))
        return;
    double lo = 0;
    double hi = 0;
    // Passes false for the kelvin flag, since kelvin series have already returned above. When no
    // span is shown, the axis is linear.
    const bool log = m_plot->shownSpan(&lo, &hi) && HistoryPlot::suitsLogScale(lo, hi, false);
    m_logAction->setChecked(log);
    m_plot->setLogScale(log);
}

void HistoryWindow::fillInstruments()
{
    const QString current = m_plot->instrument();
    const QStringList names = m_store.instruments();
    // The list is rebuilt only when the number of instruments changes: 3 names and 4 entries (with
    // "All") return at once.
    if (m_instruments->count() == names.size() + 1)
        return;
    m_instruments->clear();
    m_instruments->addItem(QStringLiteral("All"), QString());
    for (const QString &name : names)
        m_instruments->addItem(name, name);
    // findData gives -1 when the shown instrument is no longer listed, and qMax turns that into 0,
    // "All". This changes only the combo box, not the plot.
    m_instruments->setCurrentIndex(qMax(0, m_instruments->findData(current)));
}

void HistoryWindow::showRange(qint64 fromMs, qint64 toMs)
{
    m_rangeLabel->setText(QStringLiteral("%1 to %2").arg(localTime(fromMs), localTime(toMs)));
}

// QSaveFile writes to a temporary file and replaces the target only on commit, so a failed export
// leaves any existing file as it was. The rows are the plot's current instrument (empty for all)
// between its fromMs and toMs.
bool HistoryWindow::exportCsv(const QString &path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        m_error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    QTextStream out(&file);
    if (!writeReadingsCsv(m_store, m_plot->instrument(), m_plot->fromMs(), m_plot->toMs(), out)) {
        m_error = m_store.error();
        file.cancelWriting();
        return false;
    }
    // QTextStream buffers its output, so it is flushed before its status and the commit are
    // checked.
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool HistoryWindow::exportImage(const QString &path)
{
    // The image has the pixel size the plot has on screen.
    return exportPlot(m_plot, path, m_plot->size(), &m_error);
}

void HistoryWindow::chooseCsvFile()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export the readings shown"), QString(),
                                                      QStringLiteral("CSV files (*.csv)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    if (exportCsv(path))
        statusBar()->showMessage(QStringLiteral("Readings written to %1").arg(path));
    else
        report(m_error);
}

void HistoryWindow::chooseImageFile()
{
    QString filter;
    QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export the plot"), QString(),
        QStringLiteral("PNG image (*.png);;SVG drawing (*.svg);;PDF document (*.pdf)"), &filter);
    if (path.isEmpty())
        return;
    // A name without a suffix takes the one of the kind chosen.
    if (QFileInfo(path).suffix().isEmpty())
        path += filter.contains(QLatin1String("svg"))   ? QStringLiteral(".svg")
                : filter.contains(QLatin1String("pdf")) ? QStringLiteral(".pdf")
                                                        : QStringLiteral(".png");
    if (exportImage(path))
        statusBar()->showMessage(QStringLiteral("Plot written to %1").arg(path));
    else
        report(m_error);
}

// The window is a child of this one and deletes itself when closed, so the returned pointer is
// valid only while that window is open. If the load fails, the window is deleted before it is ever
// shown.
CooldownPlot *HistoryWindow::compareCooldowns(int previous)
{
    // The instrument shown, or the store's only temperature when all are.
    QString instrument = m_plot->instrument();
    if (instrument.isEmpty()) {
        const QStringList temperatures = m_store.temperatures();
        if (temperatures.size() != 1) {
            report(QStringLiteral("Choose an instrument to compare its cool-downs."));
            return nullptr;
        }
        instrument = temperatures.first();
    }
    auto *window = new QMainWindow(this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("%1: cool-downs – %2").arg(instrument, QFileInfo(m_path).fileName()));
    auto *plot = new CooldownPlot(window);
    window->setCentralWidget(plot);
    QString why;
    if (!plot->load(&m_store, instrument, previous, &why)) {
        delete window;
        report(why);
        return nullptr;
    }
    window->resize(1000, 650);
    window->show();
    return plot;
}

// Shows a modal warning titled with the application name.
void HistoryWindow::report(const QString &message)
{
    QMessageBox::warning(this, QStringLiteral("Frostgauge history"), message);
}
