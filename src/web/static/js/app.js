// The landing page's data browser, reset countdown and example panels.
(function() {
'use strict';

var listPath = '/demo/registrations';
// The form's fields in the order their values go into the query.
var fieldNames = ['location', 'abuse_type', 'gender', 'status', 'from', 'to', 'search', 'limit'];
var tickMs = 1000;
var reloadDelayMs = 1200;

var form = document.getElementById('filter-form');
var statusLine = document.getElementById('data-status');
var output = document.getElementById('json-data');
var clearButton = document.getElementById('reset-filters');
var countdown = document.getElementById('reset-countdown');

function setStatus(text) {
    if (statusLine) {
        statusLine.textContent = text;
    }
}

// The form's non-blank values, trimmed, form-encoded: URLSearchParams writes
// a space as "+" and everything else reserved or non-ASCII as UTF-8 escapes.
function queryText() {
    var params = new URLSearchParams();
    fieldNames.forEach(function(name) {
        var field = form.elements.namedItem(name);
        if (!field) {
            return;
        }
        var value = String(field.value).trim();
        if (value !== '') {
            params.append(name, value);
        }
    });
    return params.toString();
}

function listAddress() {
    var query = queryText();
    return query === '' ? listPath : listPath + '?' + query;
}

function rowsText(count) { return count + ' ' + (count === 1 ? 'row' : 'rows'); }

// Loads never cancel each other: whichever answer comes in last fills the pane.
function loadData() {
    if (!form || !output) {
        return;
    }
    var address = listAddress();
    setStatus('Loading data…');
    fetch(address, {method: 'GET', headers: {Accept: 'application/json'}})
        .then(function(response) {
            if (!response.ok) {
                throw new Error('HTTP ' + response.status);
            }
            return response.json();
        })
        .then(function(data) {
            output.textContent = JSON.stringify(data, null, 2);
            var count = Array.isArray(data) ? data.length : 0;
            setStatus('Showing ' + rowsText(count) + ' from ' + address + '.');
        })
        .catch(function(error) {
            output.textContent = '[]';
            var message = error && error.message ? error.message : String(error);
            setStatus('Could not load demo data: ' + message);
        });
}

function bindForm() {
    if (form) {
        form.addEventListener('submit', function(event) {
            event.preventDefault();
            loadData();
        });
    }
    if (clearButton && form) {
        clearButton.addEventListener('click', function() {
            // The markup's defaults are the cleared state: "all", empty, 50.
            form.reset();
            loadData();
        });
    }
}

// In a group marked data-single-open, opening one panel closes the others;
// closing one leaves the rest as they are.
function setUpPanelGroups() {
    var groups = document.querySelectorAll('[data-single-open]');
    Array.prototype.forEach.call(groups, function(group) {
        var panels = group.querySelectorAll('details');
        Array.prototype.forEach.call(panels, function(panel) {
            panel.addEventListener('toggle', function() {
                if (!panel.open) {
                    return;
                }
                Array.prototype.forEach.call(panels, function(other) {
                    if (other !== panel && other.open) {
                        other.open = false;
                    }
                });
            });
        });
    });
}

function countdownText(msLeft) {
    var seconds = Math.floor(msLeft / 1000);
    var minutes = Math.floor(seconds / 60);
    var rest = seconds % 60;
    return minutes + 'm ' + (rest < 10 ? '0' : '') + rest + 's';
}

// Counts down to the server's next reset by the browser's clock, then
// reloads to pick up the fresh data and the next deadline. A clock that runs
// ahead gets the old deadline again and simply reloads once more.
function startCountdown() {
    if (!countdown) {
        return;
    }
    var deadline = new Date(countdown.getAttribute('data-reset-at') || '').getTime();
    if (isNaN(deadline)) {
        return;
    }
    var tick = function() {
        var msLeft = deadline - Date.now();
        if (msLeft <= 0) {
            countdown.textContent = 'resetting…';
            window.setTimeout(function() { window.location.reload(); }, reloadDelayMs);
            return;
        }
        countdown.textContent = countdownText(msLeft);
        window.setTimeout(tick, tickMs);
    };
    tick();
}

bindForm();
setUpPanelGroups();
startCountdown();
loadData();
})();
