// The landing page in a real browser: theme start-up and switch, the data browser against the
// running service, the reset countdown, the example panels and the layout of both themes.

import assert from 'node:assert/strict';
import {mkdir, readFile} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {armWatchdog, launchBrowser, pageDeadline, startService, WaitTimeoutMs} from './support.mjs';

armWatchdog(150_000);

const LightBackground = 'rgb(244, 241, 236)';
const TokyoBackground = 'rgb(7, 7, 13)';
const ListPath = '/demo/registrations';
const FirstAddress = `${ListPath}?limit=50`;
const Place = 'Skálafjørður (Eysturkommuna)';

let service;
let browser;

before(async () => {
    service = await startService();
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await service?.stop();
});

// Runs fn on a page of a fresh context (own storage, own clock) and closes it afterwards.
async function withPage(options, fn) {
    const context = await browser.newContext({viewport: {width: 1200, height: 900}, ...options});
    context.setDefaultTimeout(WaitTimeoutMs);
    try {
        return await fn(await context.newPage(), context);
    } finally {
        await context.close();
    }
}

// Full addresses of the list requests the page makes, in order.
function listRequests(page) {
    const seen = [];
    page.on('request', (request) => {
        if (new URL(request.url()).pathname === ListPath) {
            seen.push(request);
        }
    });
    return seen;
}

// Waits until the current load has finished and returns the status line and the pane's text.
async function settled(page) {
    await page.waitForFunction(
        () => document.getElementById('data-status').textContent !== 'Loading data…',
        null,
        {polling: 50},
    );
    return {
        status: await page.textContent('#data-status'),
        pane: await page.textContent('#json-data'),
    };
}

async function open(page) {
    await page.goto(`${service.url}/`);
    return settled(page);
}

async function apply(page) {
    await page.click('#filter-form button[type=submit]');
    return settled(page);
}

function statusFor(count, address) {
    return `Showing ${count} ${count === 1 ? 'row' : 'rows'} from ${address}.`;
}

function bodyBackground(page) {
    return page.evaluate(() => getComputedStyle(document.body).backgroundColor);
}

function theme(page) {
    return page.evaluate(() => document.documentElement.getAttribute('data-theme'));
}

function storedTheme(page) { return page.evaluate(() => localStorage.getItem('poc-theme')); }

// The switch fades colours over 0.3 s, so the final colour is awaited, not read at once.
async function waitForBackground(page, want) {
    try {
        await page.waitForFunction(
            (colour) => getComputedStyle(document.body).backgroundColor === colour, want, {
                polling: 50,
                timeout: 3000,
            });
    } catch {
        assert.equal(await bodyBackground(page), want);
    }
}

describe('theme', () => {
    test('the first theme is set before the style sheet and the page scripts', async (t) => {
        const cases = [
            {scheme: 'dark', want: 'tokyo', background: TokyoBackground},
            {scheme: 'light', want: 'light', background: LightBackground},
        ];
        for (const c of cases) {
            await t.test(
                `${c.scheme} system`,
                () => withPage(
                    {colorScheme: c.scheme},
                    async (page) => {
                        // Holding the scripts back shows the page as the inline script and the
                        // style sheet alone left it: what a slow network would paint first.
                        const held = [];
                        let release;
                        const released = new Promise((done) => {
                            release = done;
                        });
                        await page.route('**/static/js/*.js', async (route) => {
                            held.push(new URL(route.request().url()).pathname);
                            await released;
                            await route.continue();
                        });
                        try {
                            await page.goto(`${service.url}/`, {waitUntil: 'commit'});
                            await page.waitForFunction(
                                () => document.getElementById('theme-toggle') !== null &&
                                    getComputedStyle(document.body).display === 'flex',
                                null,
                                {polling: 50},
                            );
                            assert.ok(held.includes('/static/js/theme.js'), `held: ${held}`);
                            assert.equal(await page.textContent('#reset-countdown'), '--:--');
                            assert.equal(await theme(page), c.want);
                            // A light first paint would show here as light or as a fade towards
                            // dark.
                            assert.equal(await bodyBackground(page), c.background);
                        } finally {
                            release();
                        }
                        await settled(page);
                        assert.equal(await theme(page), c.want);
                        assert.equal(await bodyBackground(page), c.background);
                        assert.equal(await storedTheme(page), null);
                    }),
            );
        }
    });

    test('the switch flips the theme and remembers the choice', async (t) => {
        const cases = [
            {
                name: 'light system',
                scheme: 'light',
                stored: null,
                first: 'light',
                firstBackground: LightBackground,
                presses: ['tokyo', 'light'],
            },
            {
                name: 'dark system',
                scheme: 'dark',
                stored: null,
                first: 'tokyo',
                firstBackground: TokyoBackground,
                presses: ['light', 'tokyo'],
            },
            {
                name: 'foreign stored value on a dark system',
                scheme: 'dark',
                stored: 'sepia',
                first: 'sepia',
                firstBackground: LightBackground,
                presses: ['light', 'tokyo'],
            },
        ];
        const background = {light: LightBackground, tokyo: TokyoBackground};
        for (const c of cases) {
            await t.test(
                c.name,
                () => withPage(
                    {colorScheme: c.scheme},
                    async (page) => {
                        await page.addInitScript((stored) => {
                            window.themeChanges = [];
                            window.addEventListener(
                                'theme-change',
                                () => window.themeChanges.push(
                                    document.documentElement.getAttribute('data-theme')),
                            );
                            // Seeded once per tab, so a reload sees what the switch stored.
                            if (stored !== null && sessionStorage.getItem('seeded') === null) {
                                localStorage.setItem('poc-theme', stored);
                                sessionStorage.setItem('seeded', 'yes');
                            }
                        }, c.stored);
                        await open(page);
                        assert.equal(await theme(page), c.first);
                        assert.equal(await storedTheme(page), c.stored);
                        assert.equal(await bodyBackground(page), c.firstBackground);

                        for (const want of c.presses) {
                            await page.click('#theme-toggle');
                            assert.equal(await theme(page), want);
                            assert.equal(await storedTheme(page), want);
                            await waitForBackground(page, background[want]);
                        }
                        assert.deepEqual(await page.evaluate(() => window.themeChanges), c.presses);

                        await page.reload();
                        await settled(page);
                        const last = c.presses.at(-1);
                        assert.equal(await theme(page), last);
                        assert.equal(await bodyBackground(page), background[last]);
                    }),
            );
        }
    });
});

describe('data browser', () => {
    test(
        'the first load asks for 50 rows and shows them',
        () => withPage({}, async (page) => {
            const requests = listRequests(page);
            const {status, pane} = await open(page);
            assert.deepEqual(
                requests.map((r) => r.url()),
                [`${service.url}${FirstAddress}`],
            );
            assert.equal(requests[0].method(), 'GET');
            assert.equal(requests[0].headers().accept, 'application/json');
            assert.equal(status, statusFor(50, FirstAddress));
            const rows = JSON.parse(pane);
            assert.equal(rows.length, 50);
            assert.equal(pane, JSON.stringify(rows, null, 2));
        }));

    test('the form travels as a form-encoded query', async (t) => {
        const cases = [
            {
                name: 'one row',
                steps: [['fill', 'limit', '1']],
                query: 'limit=1',
                check: (rows) => assert.equal(rows.length, 1),
            },
            {
                name: 'no rows',
                steps: [['fill', 'search', 'zzzz']],
                query: 'search=zzzz&limit=50',
                check: (rows) => assert.equal(rows.length, 0),
            },
            {
                name: 'place with a space, parentheses and non-ASCII letters',
                steps: [['select', 'location', Place]],
                query: 'location=Sk%C3%A1lafj%C3%B8r%C3%B0ur+%28Eysturkommuna%29&limit=50',
                check: (rows) => {
                    assert.ok(rows.length > 0);
                    assert.deepEqual(new Set(rows.map((r) => r.location)), new Set([Place]));
                },
            },
            {
                name: 'fields trimmed and in form order',
                steps: [
                    ['fill', 'to', ' 1990-01-01 '],
                    ['select', 'status', 'open'],
                    ['fill', 'from', '1989-01-01  '],
                    ['select', 'gender', 'female'],
                ],
                query: 'gender=female&status=open&from=1989-01-01&to=1990-01-01&limit=50',
                check: (rows) => {
                    assert.ok(rows.length > 0);
                    for (const row of rows) {
                        assert.equal(row.gender, 'female');
                        assert.equal(row.status, 'open');
                        assert.ok(
                            row.registered_at >= '1989-01-01' && row.registered_at < '1990-01-02',
                            row.registered_at);
                    }
                },
            },
            {
                name: 'every field blank and the limit cleared',
                steps: [
                    ['fill', 'search', '   '],
                    ['fill', 'limit', ''],
                ],
                query: '',
                check: (rows) => assert.ok(rows.length > 50, `${rows.length} rows`),
            },
        ];
        for (const c of cases) {
            await t.test(
                c.name,
                () => withPage(
                    {},
                    async (page) => {
                        const requests = listRequests(page);
                        await open(page);
                        for (const [kind, name, value] of c.steps) {
                            const selector = `#filter-form [name="${name}"]`;
                            if (kind === 'select') {
                                await page.selectOption(selector, value);
                            } else {
                                await page.fill(selector, value);
                            }
                        }
                        const {status, pane} = await apply(page);
                        const address = c.query === '' ? ListPath : `${ListPath}?${c.query}`;
                        assert.deepEqual(
                            requests.map((r) => r.url()),
                            [`${service.url}${FirstAddress}`, `${service.url}${address}`],
                        );
                        const rows = JSON.parse(pane);
                        c.check(rows);
                        assert.equal(status, statusFor(rows.length, address));
                        // The page itself stays put: the script, not the browser, submits.
                        assert.equal(page.url(), `${service.url}/`);
                    }),
            );
        }
    });

    test(
        'Clear restores the defaults and loads the first 50 rows again',
        () => withPage({}, async (page) => {
            const requests = listRequests(page);
            await open(page);
            await page.selectOption('[name="location"]', Place);
            await page.selectOption('[name="abuse_type"]', {index: 2});
            await page.selectOption('[name="gender"]', 'female');
            await page.selectOption('[name="status"]', {index: 1});
            await page.fill('[name="from"]', '1988-01-01');
            await page.fill('[name="to"]', '1991-12-31');
            await page.fill('[name="search"]', 'a');
            await page.fill('[name="limit"]', '1');
            const filtered = await apply(page);
            assert.notEqual(filtered.status, statusFor(50, FirstAddress));

            await page.click('#reset-filters');
            const {status, pane} = await settled(page);
            // A select list reports the text of its chosen option, a text field null.
            const fields = await page.$$eval(
                '#filter-form [name]',
                (elements) =>
                    elements.map((e) => [e.name, e.value, e.selectedOptions?.[0]?.text ?? null]));
            assert.deepEqual(fields, [
                ['location', '', 'all'],
                ['abuse_type', '', 'all'],
                ['gender', '', 'all'],
                ['status', '', 'all'],
                ['from', '', null],
                ['to', '', null],
                ['search', '', null],
                ['limit', '50', null],
            ]);
            assert.equal(requests.at(-1).url(), `${service.url}${FirstAddress}`);
            assert.equal(requests.length, 3);
            assert.equal(status, statusFor(50, FirstAddress));
            assert.equal(JSON.parse(pane).length, 50);
        }));

    test(
        'a failed load empties the pane and names the failure, and the next one recovers',
        async (t) => {
            const prefix = 'Could not load demo data: ';
            const cases = [
                {
                    name: 'server error',
                    answer: (route) =>
                        route.fulfill({status: 500, contentType: 'text/plain', body: 'boom\n'}),
                    check: (status) => assert.equal(status, `${prefix}HTTP 500`),
                },
                {
                    name: 'body that is not JSON',
                    answer: (route) => route.fulfill(
                        {status: 200, contentType: 'application/json', body: 'not json'}),
                    check: (status) => assert.ok(
                        status.startsWith(prefix) && status.length > prefix.length, status),
                },
                {
                    name: 'network failure',
                    answer: (route) => route.abort('connectionrefused'),
                    check: (status) => assert.ok(
                        status.startsWith(prefix) && status.length > prefix.length, status),
                },
            ];
            for (const c of cases) {
                await t.test(
                    c.name,
                    () => withPage(
                        {},
                        async (page) => {
                            const first = await open(page);
                            assert.equal(JSON.parse(first.pane).length, 50);

                            await page.route(`**${ListPath}*`, c.answer);
                            const failed = await apply(page);
                            c.check(failed.status);
                            assert.equal(failed.pane, '[]');

                            await page.unrouteAll();
                            const again = await apply(page);
                            assert.equal(again.status, statusFor(50, FirstAddress));
                            assert.equal(JSON.parse(again.pane).length, 50);
                        }),
                );
            }
        });
});

describe('countdown', () => {
    test(
        'shows minutes and two-digit seconds and ticks down',
        () => withPage({}, async (page) => {
            await page.goto(`${service.url}/`);
            const deadline =
                Date.parse(await page.getAttribute('#reset-countdown', 'data-reset-at'));
            const read = () => page.textContent('#reset-countdown');
            const first = await read();
            assert.match(first, /^\d+m \d{2}s$/);
            const seconds = (text) => {
                const [, m, s] = /^(\d+)m (\d{2})s$/.exec(text);
                return Number(m) * 60 + Number(s);
            };
            const left = (deadline - Date.now()) / 1000;
            assert.ok(Math.abs(seconds(first) - left) <= 2, `${first} with ${left} s left`);

            await page.waitForFunction(
                (shown) => document.getElementById('reset-countdown').textContent !== shown, first,
                {
                    polling: 100,
                    timeout: 3000,
                });
            const next = await read();
            assert.match(next, /^\d+m \d{2}s$/);
            assert.ok(seconds(next) < seconds(first), `${first} then ${next}`);
        }));

    test('formats the time left by the browser clock', async (t) => {
        const deadline = await pageDeadline(service);
        const cases = [
            {leftMs: 61_000, want: '1m 01s'},
            {leftMs: 545_000, want: '9m 05s'},
            {leftMs: 600_000, want: '10m 00s'},
            {leftMs: 59_999, want: '0m 59s'},
            {leftMs: 1, want: '0m 00s'},
        ];
        for (const c of cases) {
            await t.test(
                c.want,
                () => withPage(
                    {},
                    async (page, context) => {
                        await context.clock.setFixedTime(deadline - c.leftMs);
                        await page.goto(`${service.url}/`);
                        assert.equal(await page.textContent('#reset-countdown'), c.want);
                    }),
            );
        }
    });

    test(
        'at the deadline shows resetting… and reloads 1200 ms later',
        () => withPage({}, async (page, context) => {
            const deadline = await pageDeadline(service);
            const navigations = [];
            page.on('request', (request) => {
                if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
                    navigations.push(request.url());
                }
            });
            // A paused clock moves only when told, so each step lands on an exact time.
            await context.clock.install({time: deadline - 5000});
            await context.clock.pauseAt(deadline - 5000);
            await page.goto(`${service.url}/`);
            const read = () => page.textContent('#reset-countdown');
            assert.equal(await read(), '0m 05s');

            await context.clock.runFor(4999);
            assert.equal(await read(), '0m 01s');
            await context.clock.runFor(1);
            assert.equal(await read(), 'resetting…');

            await context.clock.runFor(1199);
            await assert.rejects(
                page.waitForRequest((r) => r.isNavigationRequest(), {timeout: 500}));
            assert.equal(navigations.length, 1);
            assert.equal(await read(), 'resetting…');

            const reload =
                page.waitForRequest((r) => r.isNavigationRequest(), {timeout: WaitTimeoutMs});
            await context.clock.runFor(1);
            assert.equal((await reload).url(), `${service.url}/`);
        }));

    test('a real reset reloads the page with the next deadline', async () => {
        const quick = await startService({RESET_INTERVAL: '3s'});
        try {
            await withPage({}, async (page) => {
                // Wall-clock times of what the page shows, reported from inside it as it happens.
                const resetting = [];
                const navigations = [];
                await page.exposeFunction('reportCountdown', (text) => {
                    if (text === 'resetting…') {
                        resetting.push(Date.now());
                    }
                });
                await page.addInitScript(() => {
                    let shown = null;
                    new MutationObserver(() => {
                        const countdown = document.getElementById('reset-countdown');
                        if (countdown && countdown.textContent !== shown) {
                            shown = countdown.textContent;
                            window.reportCountdown(shown);
                        }
                    }).observe(document, {childList: true, subtree: true, characterData: true});
                });
                page.on('request', (request) => {
                    if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
                        navigations.push(Date.now());
                    }
                });

                await page.goto(`${quick.url}/`, {waitUntil: 'domcontentloaded'});
                const oldDeadline = await page.getAttribute('#reset-countdown', 'data-reset-at');
                // The deadline is at most 3 s away; the reload follows 1200 ms after it.
                await page.waitForEvent('framenavigated', {
                    predicate: (frame) => frame === page.mainFrame(),
                    timeout: 10_000,
                });
                await page.waitForLoadState('domcontentloaded');
                assert.ok(navigations.length >= 2, `${navigations.length} navigations`);
                assert.ok(resetting.length >= 1, 'never showed resetting…');
                const delay = navigations[1] - resetting[0];
                assert.ok(delay >= 1000 && delay <= 4000, `reloaded ${delay} ms after resetting…`);

                const newDeadline = await page.getAttribute('#reset-countdown', 'data-reset-at');
                assert.ok(
                    Date.parse(newDeadline) > Date.parse(oldDeadline),
                    `${oldDeadline} then ${newDeadline}`);
            });
        } finally {
            await quick.stop();
        }
    });
});

test(
    'opening one example panel closes the other',
    () => withPage({}, async (page) => {
        await open(page);
        const openPanels = () => page.$$eval(
            '.harmonium[data-single-open] details.workflow-panel',
            (panels) => panels.map((p) => [p.querySelector('summary').textContent, p.open]),
        );
        // The group changes on the toggle event, a task after the click.
        const waitFor = async (want) => {
            const deadline = Date.now() + 3000;
            let got = await openPanels();
            while (JSON.stringify(got) !== JSON.stringify(want) && Date.now() < deadline) {
                await page.waitForTimeout(50);
                got = await openPanels();
            }
            assert.deepEqual(got, want);
        };
        await waitFor([
            ['Linux / curl', true],
            ['Windows / PowerShell', false],
        ]);
        await page.click('text=Windows / PowerShell');
        await waitFor([
            ['Linux / curl', false],
            ['Windows / PowerShell', true],
        ]);
        await page.click('text=Windows / PowerShell');
        await waitFor([
            ['Linux / curl', false],
            ['Windows / PowerShell', false],
        ]);
        await page.click('text=Linux / curl');
        await waitFor([
            ['Linux / curl', true],
            ['Windows / PowerShell', false],
        ]);
    }));

test('layout of both themes at narrow and wide widths', async (t) => {
    const folder = process.env.QUORVEL_SCREENSHOTS || join(tmpdir(), 'quorvel-screenshots');
    await mkdir(folder, {recursive: true});
    t.diagnostic(`screenshots in ${folder}`);
    const cases = [
        {width: 1200, scheme: 'light', pill: true, toggle: 28, columns: 2, shot: true},
        {width: 1200, scheme: 'dark', pill: true, toggle: 28, columns: 2, shot: true},
        {width: 700, scheme: 'light', pill: true, toggle: 20, columns: 1, shot: true},
        {width: 700, scheme: 'dark', pill: true, toggle: 20, columns: 1, shot: true},
        {width: 600, scheme: 'light', pill: false, toggle: 20, columns: 1, shot: false},
    ].map((c) => ({...c, theme: c.scheme === 'dark' ? 'tokyo' : 'light'}));
    for (const c of cases) {
        await t.test(
            `${c.theme} at ${c.width}px`,
            () => withPage(
                {colorScheme: c.scheme, viewport: {width: c.width, height: 900}},
                async (page) => {
                    const {status} = await open(page);
                    assert.equal(status, statusFor(50, FirstAddress));
                    assert.equal(await theme(page), c.theme);

                    const box = (selector) => page.$eval(selector, (e) => {
                        const r = e.getBoundingClientRect();
                        return {
                            left: r.left,
                            right: r.right,
                            top: r.top,
                            bottom: r.bottom,
                            width: r.width,
                            height: r.height
                        };
                    });
                    const style = (selector, property) =>
                        page.$eval(selector, (e, p) => getComputedStyle(e)[p], property);

                    const banner = await box('.reset-banner');
                    if (c.pill) {
                        // A small pill 1rem (16px) from the bottom left corner, without its note.
                        assert.equal(await style('.reset-banner', 'position'), 'fixed');
                        assert.ok(Math.abs(banner.left - 16) <= 1, `banner left ${banner.left}`);
                        assert.ok(
                            Math.abs(900 - 16 - banner.bottom) <= 1,
                            `banner bottom ${banner.bottom}`);
                        assert.ok(
                            banner.height < 60 && banner.width < c.width / 2,
                            JSON.stringify(banner));
                        assert.equal(await style('.reset-note', 'display'), 'none');
                    } else {
                        assert.equal(await style('.reset-banner', 'position'), 'sticky');
                        assert.notEqual(await style('.reset-note', 'display'), 'none');
                    }

                    const toggle = await box('#theme-toggle');
                    assert.equal(await style('#theme-toggle', 'position'), 'fixed');
                    assert.equal(Math.round(toggle.width), c.toggle);
                    assert.ok(
                        Math.abs(c.width - 24 - toggle.right) <= 1, `toggle right ${toggle.right}`);

                    const form = await box('#filter-form');
                    const pane = await box('.json-pane');
                    if (c.columns === 2) {
                        assert.ok(Math.abs(form.width - 260) <= 1, `form width ${form.width}`);
                        assert.ok(
                            pane.left >= form.right + 15, `form ${form.right}, pane ${pane.left}`);
                    } else {
                        assert.ok(pane.top >= form.bottom, `form ${form.bottom}, pane ${pane.top}`);
                    }
                    // Nothing spills sideways out of the window.
                    assert.ok(
                        (await page.evaluate(() => document.documentElement.scrollWidth)) <=
                            c.width,
                        'the page scrolls sideways',
                    );

                    if (c.shot) {
                        const path = join(folder, `${c.theme}-${c.width}.png`);
                        await page.screenshot({path, fullPage: true});
                        const png = await readFile(path);
                        assert.equal(png.subarray(1, 4).toString(), 'PNG');
                    }
                }),
        );
    }
});
