// The overview: one tile per instrument, kept current by the monitor's event stream.
'use strict';

const tiles = new Map();
const staleAfterSeconds = 10;

function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
}

function showValue(tile, text) {
    tile.kelvin.textContent = text;
    tile.kelvin.classList.toggle('long', text.length > 10);
}

function ageText(seconds) {
    if (seconds < 60) return Math.round(seconds) + ' s ago';
    if (seconds < 3600) return Math.round(seconds / 60) + ' min ago';
    return Math.round(seconds / 3600) + ' h ago';
}

function tileFor(instrument) {
    let tile = tiles.get(instrument.name);
    if (tile) return tile;
    // The tile's top is a link to the chart; its alarms are below it, where
    // a note can be typed without following the link.
    const box = element('div', 'tile');
    const link = element('a', 'tile-link');
    link.href = '/instrument/' + encodeURIComponent(instrument.name);
    const heading = element('h2', null, instrument.name);
    const kelvin = element('div', 'kelvin', '–');
    const line = element('div', 'muted');
    const cooling = element('div', 'cooling');
    const status = element('span', 'status');
    const age = element('span', 'age');
    line.append(status, ' · ', age);
    const spark = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    spark.setAttribute('class', 'spark');
    spark.setAttribute('preserveAspectRatio', 'none');
    const polyline = document.createElementNS('http://www.w3.org/2000/svg', 'polyline');
    spark.append(polyline);
    link.append(heading, kelvin, line, cooling, spark);
    const alarms = element('div', 'alarms');
    box.append(link, alarms);
    document.getElementById('tiles').append(box);
    tile = { box, link, kelvin, status, age, alarms, cooling, cooldown: null, spark, polyline, points: [], timeMs: null, state: 'starting',
             raised: new Set(), acknowledged: new Map(), alarmViews: new Map() };
    tiles.set(instrument.name, tile);
    return tile;
}

function drawSparkline(tile) {
    const since = Date.now() - 3600 * 1000;
    tile.points = tile.points.filter(point => point[0] >= since);
    if (tile.points.length === 0) { tile.polyline.setAttribute('points', ''); return; }
    let low = Infinity, high = -Infinity;
    for (const point of tile.points) { low = Math.min(low, point[1]); high = Math.max(high, point[2]); }
    // A cool-down (or a pressure over decades) is drawn on decades too.
    const log = suitsLogScale(low, high, tile.unit);
    const scale = value => (log ? Math.log10(value) : value);
    tile.spark.classList.toggle('log', log);
    const bottom = scale(low);
    const span = scale(high) - bottom || 1;
    const y = value => (100 - (scale(value) - bottom) / span * 100).toFixed(1);
    tile.spark.setAttribute('viewBox', '0 0 3600 100');
    const coordinates = [];
    for (const point of tile.points) {
        const x = (point[0] - since) / 1000;
        coordinates.push(x.toFixed(1) + ',' + y(point[2]));
        if (point[1] !== point[2]) coordinates.push(x.toFixed(1) + ',' + y(point[1]));
    }
    tile.polyline.setAttribute('points', coordinates.join(' '));
}

function showState(tile) {
    const age = tile.timeMs === null ? null : (Date.now() - tile.timeMs) / 1000;
    const stale = tile.state === 'online' && age !== null && age > staleAfterSeconds;
    // A raised alarm nobody has taken on colours the tile apart from one taken on.
    const waiting = [...tile.raised].some(name => !tile.acknowledged.has(name));
    const alarmClass = waiting ? ' alarm-unacknowledged' : tile.raised.size ? ' alarm-acknowledged' : '';
    tile.box.className = 'tile ' + tile.state.replace(/ /g, '-') + (stale ? ' stale' : '') + alarmClass;
    tile.status.textContent = tile.state;
    tile.age.textContent = age === null ? 'no reading yet' : (stale ? 'no reading for ' : '') + ageText(age);
    showAlarms(tile);
    showCooldown(tile);
}

// A time today as HH:MM, another day's with its date.
function whenText(time) {
    const clock = clockText(time).slice(0, 5);
    return dayText(time) === dayText(Date.now()) ? clock : dayText(time) + ' ' + clock;
}

// A cool-down under way: since when, and when it passes its next mark.
function showCooldown(tile) {
    const cooldown = tile.cooldown;
    tile.cooling.hidden = !cooldown || !cooldown.cooling;
    if (tile.cooling.hidden) return;
    const next = cooldown.marks.find(mark => !mark.reached);
    let text = 'cooling since ' + whenText(cooldown.start);
    if (!next) text += ' · every mark passed';
    else if (next.estimate) text += ' · ' + next.kelvin + ' K ≈ ' + whenText(next.estimate)
        + ' (' + whenText(next.earliest) + '–' + whenText(next.latest) + ')';
    else text += ' · ' + next.kelvin + ' K: no estimate yet';
    tile.cooling.textContent = text;
    tile.cooling.title = next && next.why ? next.why : 'estimated from ' + cooldown.model;
}

// Each raised alarm keeps its own element while it stays raised, so that a
// note being typed or a refusal is not wiped by the next reading.
function showAlarms(tile) {
    for (const [name, view] of tile.alarmViews) {
        if (tile.raised.has(name)) continue;
        view.row.remove();
        tile.alarmViews.delete(name);
    }
    for (const name of tile.raised) {
        const view = tile.alarmViews.get(name) || alarmView(tile, name);
        const by = tile.acknowledged.get(name);
        const shown = (by ? by.who + '@' + by.time : '') + '|' + session.can_write;
        if (view.shown === shown) continue;
        view.shown = shown;
        view.label.className = by ? 'alarm acknowledged' : 'alarm unacknowledged';
        view.label.replaceChildren(name + (by ? ' · acknowledged by ' + by.who + (by.time ? ' at ' + clockText(by.time) : '')
                                              : ' · unacknowledged'));
        if (!by && session.can_write) view.label.append(' ', view.button);
        if (by) { view.form.hidden = true; view.refusal.textContent = ''; }
    }
}

function alarmView(tile, name) {
    const row = element('div', 'alarm-row');
    const label = element('span', 'alarm unacknowledged');
    const button = element('button', 'acknowledge', 'Acknowledge');
    const form = element('form', 'acknowledge-form');
    form.hidden = true;
    const note = element('input');
    note.type = 'text';
    note.maxLength = 1000;
    note.placeholder = 'A note (optional): on my way';
    const confirm = element('button', 'confirm', 'Acknowledge ' + name);
    confirm.type = 'submit';
    const cancel = element('button', 'cancel', 'Cancel');
    cancel.type = 'button';
    form.append(note, confirm, cancel);
    const refusal = element('div', 'refusal');
    row.append(label, form, refusal);
    tile.alarms.append(row);
    const view = { row, label, button, form, note, refusal, shown: null };
    button.addEventListener('click', () => { form.hidden = false; note.focus(); });
    cancel.addEventListener('click', () => { form.hidden = true; refusal.textContent = ''; });
    form.addEventListener('submit', async submitted => {
        submitted.preventDefault();
        confirm.disabled = true;
        const body = { alarm: name };
        if (note.value.trim()) body.note = note.value;
        try {
            const response = await fetch('/api/acknowledge', {
                method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
            });
            if (response.ok) {
                const taken = await response.json();
                tile.acknowledged.set(name, { who: taken.acknowledged_by, time: taken.time });
                note.value = '';
                refusal.textContent = '';
                showState(tile);
            } else {
                refusal.textContent = 'Not acknowledged: ' + (await response.text()).trim();
            }
        } catch (failure) {
            refusal.textContent = 'Not acknowledged: the monitor cannot be reached (' + failure.message + ')';
        }
        confirm.disabled = false;
    });
    tile.alarmViews.set(name, view);
    return view;
}

function take(instrument) {
    const tile = tileFor(instrument);
    tile.state = instrument.status;
    tile.unit = instrument.unit;
    tile.cooldown = instrument.cooldown || null;
    tile.timeMs = instrument.time_ms;
    showValue(tile, valueText(instrument));
    tile.box.dataset.seq = instrument.seq;
    tile.box.dataset.firstSeq = instrument.seq;
    tile.raised = new Set(instrument.alarms.filter(alarm => alarm.raised).map(alarm => alarm.name));
    tile.acknowledged = new Map(instrument.alarms.filter(alarm => alarm.acknowledged_by)
        .map(alarm => [alarm.name, { who: alarm.acknowledged_by, time: alarm.acknowledged_time }]));
    showState(tile);
}

async function loadSparklines() {
    for (const [name, tile] of tiles) {
        const response = await fetch('/api/history?points=240&instrument=' + encodeURIComponent(name));
        if (!response.ok) continue;
        tile.points = (await response.json()).columns;
        drawSparkline(tile);
    }
}

function follow() {
    const connection = document.getElementById('connection');
    const stream = new EventSource('/api/stream');
    stream.addEventListener('open', () => { connection.textContent = 'live'; });
    stream.addEventListener('error', () => { connection.textContent = 'reconnecting'; });
    stream.addEventListener('instruments', message => {
        JSON.parse(message.data).forEach(take);
        loadSparklines().finally(instrumentsShown);
    });
    stream.addEventListener('reading', message => {
        const reading = JSON.parse(message.data);
        // An archive hears of a source's new instrument while the page is open.
        const tile = tileFor({ name: reading.instrument });
        tile.timeMs = reading.time_ms;
        tile.unit = reading.unit;
        showValue(tile, valueText(reading));
        tile.box.dataset.seq = reading.seq;
        const value = reading.value !== undefined ? reading.value : reading.kelvin;
        tile.points.push([reading.time_ms, value, value]);
        showState(tile);
    });
    stream.addEventListener('status', message => {
        const status = JSON.parse(message.data);
        const tile = tileFor({ name: status.instrument });
        tile.state = status.status;
        showState(tile);
    });
    stream.addEventListener('cooldown', message => {
        const cooldown = JSON.parse(message.data);
        const tile = tiles.get(cooldown.instrument);
        if (!tile) return;
        tile.cooldown = cooldown;
        showCooldown(tile);
    });
    stream.addEventListener('alarm', message => {
        const alarm = JSON.parse(message.data);
        const tile = tiles.get(alarm.instrument);
        if (!tile) return;
        if (alarm.state === 'raised') tile.raised.add(alarm.alarm); else tile.raised.delete(alarm.alarm);
        tile.acknowledged.delete(alarm.alarm);
        showState(tile);
    });
    stream.addEventListener('acknowledged', message => {
        const taken = JSON.parse(message.data);
        const tile = tiles.get(taken.instrument);
        if (!tile) return;
        tile.acknowledged.set(taken.alarm, { who: taken.by, time: taken.time });
        showState(tile);
    });
}

let instrumentsShown;
const firstInstruments = new Promise(resolve => { instrumentsShown = resolve; });
Promise.all([showAccess().then(() => tiles.forEach(showState)), firstInstruments]).finally(markReady);
follow();
setInterval(() => tiles.forEach(showState), 1000);
setInterval(() => tiles.forEach(drawSparkline), 5000);
setInterval(loadSparklines, 60000);
