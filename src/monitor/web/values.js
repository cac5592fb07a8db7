// How the pages write a series' value and a time, and what they offer this visitor.
'use strict';

// A temperature in kelvin with three decimals as the instrument gives it; any
// other channel's value with four significant digits and its unit (a vacuum of
// 1.2e-6 mbar), a state channel's word.
function valueText(reading) {
    const value = reading.value !== undefined ? reading.value : reading.kelvin;
    if (value === null || value === undefined) return '–';
    if (reading.state) return reading.state;
    const unit = reading.unit === undefined ? 'K' : reading.unit;
    if (unit === 'K') return value.toFixed(3) + ' K';
    const magnitude = Math.abs(value);
    const number = magnitude !== 0 && (magnitude < 1e-3 || magnitude >= 1e5) ? value.toExponential(3) : String(Number(value.toPrecision(4)));
    return unit ? number + ' ' + unit : number;
}

// A number on a chart's axis or in its legend: exponents for the very small and large.
function axisNumber(value) {
    const magnitude = Math.abs(value);
    return magnitude !== 0 && (magnitude < 1e-3 || magnitude >= 1e5) ? value.toExponential(3) : String(Number(value.toPrecision(5)));
}

// The axis rule of the viewer and of plot: logarithmic over two decades, or,
// for temperatures in kelvin, over one decade that reaches below 30 K (a
// cool-down from room temperature to 4.2 K spans 70 times).
function suitsLogScale(low, high, unit) {
    if (!(low > 0)) return false;
    const ratio = high / low;
    return ratio > 100 || ((unit === undefined || unit === 'K') && low < 30 && ratio >= 10);
}

// Times in local time, one form on every page: ISO-like and 24 h.
function twoDigits(number) { return String(number).padStart(2, '0'); }
function dayText(time) {
    const at = new Date(time);
    return at.getFullYear() + '-' + twoDigits(at.getMonth() + 1) + '-' + twoDigits(at.getDate());
}
function clockText(time) {
    const at = new Date(time);
    return twoDigits(at.getHours()) + ':' + twoDigits(at.getMinutes()) + ':' + twoDigits(at.getSeconds());
}
function dateTimeText(time) { return dayText(time) + ' ' + clockText(time); }

// Whether this visitor may write (acknowledge, add notes), and why not.
let session = { can_write: false, can_log_in: false, why: '' };
async function showAccess() {
    try {
        const response = await fetch('/api/session');
        if (response.ok) session = await response.json();
    } catch (failure) {
        return;
    }
    const access = document.getElementById('access');
    if (!access) return;
    if (session.can_write) {
        access.textContent = 'logged in as ' + session.user;
        return;
    }
    access.textContent = session.why;
    if (session.can_log_in) {
        const login = document.createElement('a');
        login.className = 'button';
        login.href = '/login?next=' + encodeURIComponent(location.pathname);
        login.textContent = 'Log in';
        access.append(' ', login);
    }
}

// Said on the page's root element once its controls work and its first data is
// drawn, for whatever drives the page (a test, a kiosk script) to wait on.
function markReady() { document.documentElement.dataset.ready = 'yes'; }
