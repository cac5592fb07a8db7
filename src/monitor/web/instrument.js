// One instrument's history: the envelope of its readings over a range (the
// lowest and highest reading of each column, as the history viewer draws
// them), its events as markers and as a list, zoomable by dragging.
'use strict';

const name = decodeURIComponent(location.pathname.slice('/instrument/'.length));
document.getElementById('name').textContent = name;
document.title = name + ' – Frostgauge';
let chart = null;
let events = [];
let range = null;
// The value axis: logarithmic for a cool-down, remembered in this browser;
// until one is chosen, as the values call for (suitsLogScale).
const chosenScale = localStorage.getItem('frostgauge.logScale');
let logScale = chosenScale === 'true';
// The series' unit (and states), from the monitor's list.
let unit = 'K';

// An event of this series, of its instrument (a channel's), or of the monitor.
function concerns(instrument) {
    return instrument === name || instrument === '' || name.startsWith(instrument + ':');
}

function query(fromMs, toMs) {
    return 'instrument=' + encodeURIComponent(name) + '&from=' + Math.round(fromMs) + '&to=' + Math.round(toMs);
}

let clickedMs = null;

// The time axis in 24 h local time, with the day where the range crosses one;
// the legend gives date and time.
function timeAxis(fromMs, toMs) {
    const crossesDay = dayText(fromMs) !== dayText(toMs);
    const short = toMs - fromMs < 5 * 60 * 1000;
    return {
        axisLabelFormatter: time => {
            const clock = short ? clockText(time) : clockText(time).slice(0, 5);
            if (!crossesDay) return clock;
            const midnight = time.getHours() === 0 && time.getMinutes() === 0 && time.getSeconds() === 0;
            return midnight ? dayText(time) : dayText(time).slice(5) + ' ' + clock;
        },
        valueFormatter: dateTimeText,
        axisLabelWidth: crossesDay ? 80 : 55,
    };
}

// Places upright labels of length lengths[i] at xs[i] (in pixels, in the
// order given: notes first) so that none is drawn over another: a label goes
// below those it would meet, and is shortened to the room left or, with
// less than minimum, left off. Gives each its offset down and its length.
function stackLabels(xs, lengths, thickness, height, minimum) {
    const gap = 6;
    const placed = [];
    return xs.map((x, i) => {
        const near = placed.filter(other => Math.abs(other.x - x) < thickness);
        // A label starts at the top or just below one it would meet.
        const starts = [0, ...near.map(other => other.y + other.length + gap)].sort((a, b) => a - b);
        let best = null;
        for (const y of starts) {
            let end = height;
            let inside = false;
            for (const other of near) {
                if (y >= other.y - gap && y < other.y + other.length + gap) inside = true;
                else if (other.y > y) end = Math.min(end, other.y - gap);
            }
            const room = end - y;
            if (inside || room < Math.min(minimum, lengths[i])) continue;
            if (room >= lengths[i]) { best = { y, length: lengths[i] }; break; }
            if (!best || room > best.length) best = { y, length: room };
        }
        if (best) placed.push({ x, y: best.y, length: best.length });
        return best;
    });
}

// Text cut to fit width pixels, with an ellipsis where it was cut.
function fitText(canvas, text, width) {
    if (canvas.measureText(text).width <= width) return text;
    let kept = text;
    while (kept.length > 1 && canvas.measureText(kept + '…').width > width) kept = kept.slice(0, -1);
    return kept + '…';
}

// A note is what a person wrote: a solid blue line with its words; other events dashed.
function drawEvents(canvas, area, graph) {
    canvas.save();
    canvas.font = '12px sans-serif';
    const shown = events.filter(event => {
        const x = graph.toDomXCoord(event.time_ms);
        return x >= area.x && x <= area.x + area.w;
    });
    for (const event of shown) {
        const x = graph.toDomXCoord(event.time_ms);
        const note = event.kind === 'note';
        canvas.strokeStyle = note || event.kind === 'alarm acknowledged' ? '#1f5fb4'
            : event.kind.startsWith('alarm') ? '#c62828' : '#888';
        canvas.setLineDash(note ? [] : [4, 3]);
        canvas.lineWidth = note ? 1.5 : 1;
        canvas.beginPath();
        canvas.moveTo(x, area.y);
        canvas.lineTo(x, area.y + area.h);
        canvas.stroke();
    }
    canvas.setLineDash([]);
    // The notes' words, which must never be drawn over each other.
    const notes = shown.filter(event => event.kind === 'note');
    const labels = notes.map(event => {
        const words = event.detail.split('\n')[0];
        return (words.length > 60 ? words.slice(0, 59) + '…' : words) + (event.author ? ' (' + event.author + ')' : '');
    });
    const xs = notes.map(event => graph.toDomXCoord(event.time_ms));
    const places = stackLabels(xs, labels.map(label => canvas.measureText(label).width), 14, area.h - 8, 40);
    places.forEach((place, i) => {
        if (!place) return;
        canvas.save();
        canvas.translate(xs[i] + 3, area.y + 4 + place.y);
        canvas.rotate(Math.PI / 2);
        canvas.fillStyle = '#1f5fb4';
        canvas.fillText(fitText(canvas, labels[i], place.length), 0, 0);
        canvas.restore();
    });
    canvas.restore();
}

function listEvents() {
    const body = document.querySelector('#events tbody');
    body.replaceChildren(...events.slice().reverse().map(event => {
        const row = document.createElement('tr');
        if (event.kind === 'note') row.className = 'note';
        for (const text of [dateTimeText(event.time_ms), event.kind, event.detail, event.author || '']) {
            const cell = document.createElement('td');
            cell.textContent = text;
            row.append(cell);
        }
        return row;
    }));
}

async function load(fromMs, toMs) {
    range = [fromMs, toMs];
    const width = document.getElementById('chart').clientWidth || 800;
    const [history, stored] = await Promise.all([
        fetch('/api/history?points=' + Math.min(10000, Math.max(100, width)) + '&' + query(fromMs, toMs)).then(r => r.json()),
        fetch('/api/events?' + query(fromMs, toMs)).then(r => r.json()),
    ]);
    events = stored.filter(event => concerns(event.instrument));
    const rows = history.columns.map(column => [new Date(column[0]), [column[1], (column[1] + column[2]) / 2, column[2]]]);
    if (localStorage.getItem('frostgauge.logScale') === null && history.columns.length) {
        const lows = history.columns.map(column => column[1]).filter(value => value !== null);
        const highs = history.columns.map(column => column[2]).filter(value => value !== null);
        const low = Math.min(...lows);
        logScale = suitsLogScale(low, Math.max(...highs), unit);
        document.getElementById('log').classList.toggle('active', logScale);
    }
    const options = {
        labels: ['time', name],
        customBars: true,
        ylabel: unit,
        // Small values (a vacuum) in exponents wide enough to tell the ticks apart.
        axes: Object.assign({ x: timeAxis(fromMs, toMs) },
            unit === 'K' ? {} : { y: { axisLabelWidth: 72, axisLabelFormatter: axisNumber, valueFormatter: axisNumber } }),
        logscale: logScale,
        dateWindow: [fromMs, toMs],
        connectSeparatedPoints: false,
        drawPoints: rows.length < 200,
        underlayCallback: drawEvents,
        zoomCallback: (from, to) => load(from, to),
        clickCallback: (e, x) => {
            clickedMs = x;
            const clicked = document.getElementById('note-clicked');
            clicked.disabled = false;
            clicked.checked = true;
            document.getElementById('note-clicked-time').textContent = dateTimeText(x);
        },
        legend: 'follow',
    };
    const data = rows.length ? rows : [[new Date(fromMs), [null, null, null]], [new Date(toMs), [null, null, null]]];
    if (chart) chart.updateOptions(Object.assign({ file: data }, options));
    else chart = new Dygraph(document.getElementById('chart'), data, options);
    document.getElementById('range').textContent =
        dateTimeText(fromMs) + ' to ' + dateTimeText(toMs) + ' (local time), ' + rows.length + ' columns';
    document.getElementById('csv').href = '/api/readings.csv?' + query(fromMs, toMs);
    listEvents();
}

async function show(hours) {
    document.querySelectorAll('.ranges button[data-hours]').forEach(button =>
        button.classList.toggle('active', Number(button.dataset.hours) === hours));
    const now = Date.now();
    if (hours > 0) return load(now - hours * 3600 * 1000, now);
    // All: from the first reading the store holds (one column over everything).
    const all = await fetch('/api/history?points=1&from=0&instrument=' + encodeURIComponent(name)).then(r => r.json());
    return load(all.columns.length ? all.columns[0][0] : now - 3600 * 1000, now);
}

document.querySelectorAll('.ranges button[data-hours]').forEach(button =>
    button.addEventListener('click', () => show(Number(button.dataset.hours))));
const logButton = document.getElementById('log');
logButton.classList.toggle('active', logScale);
logButton.addEventListener('click', () => {
    logScale = !logScale;
    localStorage.setItem('frostgauge.logScale', String(logScale));
    logButton.classList.toggle('active', logScale);
    if (range) load(range[0], range[1]);
});

document.getElementById('note-form').addEventListener('submit', async submitted => {
    submitted.preventDefault();
    const text = document.getElementById('note-text');
    const result = document.getElementById('note-result');
    const at = document.getElementById('note-clicked').checked && clickedMs !== null ? Math.round(clickedMs) : Date.now();
    const response = await fetch('/api/notes', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ instrument: name, time: at, text: text.value }),
    });
    result.textContent = response.ok ? 'Note added.' : (await response.text()).trim();
    if (response.ok) {
        text.value = '';
        if (range) load(range[0], Math.max(range[1], Date.now()));
    }
});

const stream = new EventSource('/api/stream');
stream.addEventListener('note', message => {
    const note = JSON.parse(message.data);
    if (concerns(note.instrument) && range && note.time_ms >= range[0] && note.time_ms <= range[1])
        load(range[0], range[1]);
});
stream.addEventListener('reading', message => {
    const reading = JSON.parse(message.data);
    if (reading.instrument !== name) return;
    document.getElementById('latest').textContent =
        valueText(reading) + ' at ' + clockText(reading.time_ms);
});
const accessShown = showAccess().then(() => { document.getElementById('note-form').hidden = !session.can_write; });
// The cool-down under way and its estimates, as the monitor last looked.
let cooldownNow = null;
stream.addEventListener('cooldown', message => {
    const cooldown = JSON.parse(message.data);
    if (cooldown.instrument !== name) return;
    cooldownNow = cooldown;
    if (!document.getElementById('cooldowns-section').hidden) showCooldowns();
});
const firstRangeShown = fetch('/api/instruments').then(r => r.json()).then(list => {
    const self = list.find(instrument => instrument.name === name);
    if (self && self.unit !== undefined) unit = self.unit;
    if (self && self.cooldown) cooldownNow = self.cooldown;
}).catch(() => {}).then(() => {
    // A link may name its range as the API takes it (from=-12h&to=now, ISO
    // 8601 or milliseconds): the monitor reads it, and says what is wrong with it.
    const asked = new URLSearchParams(location.search);
    if (!asked.has('from') && !asked.has('to')) return show(1);
    const range = ['from', 'to'].filter(key => asked.has(key))
        .map(key => '&' + key + '=' + encodeURIComponent(asked.get(key))).join('');
    return fetch('/api/history?points=1&instrument=' + encodeURIComponent(name) + range).then(async response => {
        if (!response.ok) {
            document.getElementById('range').textContent = 'This link\'s range is refused: ' + await response.text();
            return;
        }
        const resolved = await response.json();
        document.querySelectorAll('.ranges button[data-hours]').forEach(button => button.classList.remove('active'));
        return load(Date.parse(resolved.from), Date.parse(resolved.to));
    });
});

// The latest cool-down over the ones before it, each from its start: hours
// since the start, kelvin on decades.
let cooldownChart = null;
function hoursText(seconds) { return (seconds / 3600).toFixed(1) + ' h'; }
async function showCooldowns() {
    const section = document.getElementById('cooldowns-section');
    const list = document.getElementById('cooldowns-list');
    section.hidden = false;
    const response = await fetch('/api/cooldowns?previous=5&instrument=' + encodeURIComponent(name));
    if (!response.ok) {
        list.replaceChildren(textElement('li', (await response.text()).trim()));
        return;
    }
    const found = (await response.json()).cooldowns;
    if (!found.length) {
        list.replaceChildren(textElement('li', 'No cool-down of ' + name + ' in the store yet (a run from above 200 K to a plateau).'));
        return;
    }
    const labels = ['hours since the start'];
    const rows = [];
    found.forEach((run, i) => {
        const latest = i === found.length - 1;
        labels.push(dateTimeText(run.start_ms).slice(0, 16) + (latest ? (run.ongoing ? ' (under way)' : ' (latest)') : ''));
        for (const point of run.points) {
            if (point[1] === null || !(point[1] > 0)) continue;
            const row = new Array(found.length + 1).fill(null);
            row[0] = point[0];
            row[i + 1] = point[1];
            rows.push(row);
        }
    });
    rows.sort((a, b) => a[0] - b[0]);
    const series = {};
    series[labels[labels.length - 1]] = { strokeWidth: 2.5, color: '#1f77b4' };
    const options = {
        labels, series, logscale: true, ylabel: 'K', xlabel: 'hours since the start', connectSeparatedPoints: true,
        legend: 'always', labelsSeparateLines: true,
        axes: { x: { valueFormatter: hours => hours.toFixed(2) + ' h' } },
    };
    if (cooldownChart) cooldownChart.updateOptions(Object.assign({ file: rows }, options));
    else cooldownChart = new Dygraph(document.getElementById('cooldowns-chart'), rows, options);
    const items = found.map(run => {
        const marks = run.marks.filter(mark => mark.seconds !== null).map(mark => mark.kelvin + ' K after ' + hoursText(mark.seconds)
            + (mark.median_seconds ? ' (median before ' + hoursText(mark.median_seconds) + ')' : ''));
        return textElement('li', dateTimeText(run.start_ms) + ' from ' + run.start_K.toFixed(1) + ' K: '
            + (marks.length ? marks.join(', ') : 'no mark passed yet') + (run.ongoing ? ', under way' : ''));
    });
    // The one under way: when it will pass the marks still ahead.
    if (cooldownNow && cooldownNow.cooling) {
        const ahead = cooldownNow.marks.filter(mark => !mark.reached).map(mark => mark.estimate
            ? mark.kelvin + ' K ≈ ' + dateTimeText(mark.estimate).slice(0, 16) + ' (' + dateTimeText(mark.earliest).slice(11, 16)
              + '–' + dateTimeText(mark.latest).slice(11, 16) + ')'
            : mark.kelvin + ' K: ' + mark.why);
        if (ahead.length)
            items.push(textElement('li', 'Estimated from ' + cooldownNow.model + ': ' + ahead.join('; ')));
    }
    list.replaceChildren(...items);
}
document.getElementById('cooldowns').addEventListener('click', showCooldowns);
Promise.all([accessShown, firstRangeShown]).finally(markReady);

function textElement(tag, text) {
    const made = document.createElement(tag);
    made.textContent = text;
    return made;
}
