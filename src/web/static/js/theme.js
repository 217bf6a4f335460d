// The theme switch. The page's inline head script has already set the first
// theme; this keeps it in step with the switch and, until the user has chosen,
// with the system's colour preference.
(function() {
'use strict';

var storageKey = 'poc-theme';
var root = document.documentElement;
var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function systemTheme() { return darkQuery && darkQuery.matches ? 'tokyo' : 'light'; }

// Storage can be switched off or full; the switch then still works for the
// page at hand, it just isn't remembered.
function storedTheme() {
    try {
        return window.localStorage.getItem(storageKey);
    } catch (e) {
        return null;
    }
}

function storeTheme(theme) {
    try {
        window.localStorage.setItem(storageKey, theme);
    } catch (e) {
        // Not remembered; nothing else depends on it.
    }
}

function applyTheme(theme) {
    root.setAttribute('data-theme', theme);
    window.dispatchEvent(new CustomEvent('theme-change', {detail: {theme: theme}}));
}

var toggle = document.getElementById('theme-toggle');
if (toggle) {
    toggle.addEventListener('click', function() {
        var current = root.getAttribute('data-theme');
        if (current === null) {
            current = 'light';
        }
        // Only "light" moves on to "tokyo": any other value, a foreign stored
        // one included, already shows the light colours and becomes "light".
        var next = current === 'light' ? 'tokyo' : 'light';
        storeTheme(next);
        applyTheme(next);
    });
}

if (darkQuery) {
    var onSystemChange = function() {
        // A choice made with the switch outlives changes of the system setting.
        if (storedTheme() === null) {
            applyTheme(systemTheme());
        }
    };
    if (darkQuery.addEventListener) {
        darkQuery.addEventListener('change', onSystemChange);
    } else if (darkQuery.addListener) {
        darkQuery.addListener(onSystemChange);
    }
}
})();
