// Shared pieces of the browser tests: the service under test as a child process on a free
// loopback port, and the system's Chromium driven by playwright-core (which never downloads a
// browser of its own).

import {spawn} from 'node:child_process';
import {accessSync, constants} from 'node:fs';
import {createServer} from 'node:net';
import {delimiter, dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

// Every wait in these tests is bounded by one of these.
export const StartTimeoutMs = 10_000;
export const WaitTimeoutMs = 10_000;

function isExecutable(path) {
    try {
        accessSync(path, constants.X_OK);
        return true;
    } catch {
        return false;
    }
}

function onPath(names) {
    for (const folder of (process.env.PATH ?? '').split(delimiter)) {
        for (const name of names) {
            const candidate = join(folder, name);
            if (folder !== '' && isExecutable(candidate)) {
                return candidate;
            }
        }
    }
    return null;
}

// The service binary: QUORVEL_BINARY as CTest passes it, else the local release or debug build.
export function serviceBinary() {
    if (process.env.QUORVEL_BINARY) {
        return process.env.QUORVEL_BINARY;
    }
    for (const preset of ['release', 'debug']) {
        const candidate = resolve(here, '../../build', preset, 'src/main/quorvel');
        if (isExecutable(candidate)) {
            return candidate;
        }
    }
    throw new Error('no quorvel binary: set QUORVEL_BINARY or build the release preset');
}

// The system's Chromium: CHROMIUM if set, else the first chromium on PATH.
export function chromiumPath() {
    const path = process.env.CHROMIUM || onPath(['chromium', 'chromium-browser']);
    if (!path) {
        throw new Error('no chromium: install it or set CHROMIUM');
    }
    return path;
}

// A port that was free on 127.0.0.1 a moment ago. Another process could take it before the
// service binds it, so startService tries a few.
function freePort() {
    return new Promise((resolvePort, reject) => {
        const probe = createServer();
        probe.once('error', reject);
        probe.listen(0, '127.0.0.1', () => {
            const {port} = probe.address();
            probe.close(() => resolvePort(port));
        });
    });
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Children still running when the process leaves, however it leaves: a crash or a failed
// assertion must not strand a service on the machine.
const running = new Set();
process.on('exit', () => {
    for (const child of running) {
        child.kill('SIGKILL');
    }
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, () => process.exit(1));
}

// Ends the whole file, and with it every child, once ms have passed. A runner that kills
// this process outright would leave the services behind; this deadline comes first.
export function armWatchdog(ms) {
    const timer = setTimeout(() => {
        console.error(`browser tests still running after ${ms} ms; stopping`);
        process.exit(1);
    }, ms);
    timer.unref();
}

// One run of the service. stop() ends exactly that process.
class Service {
    constructor(child, url) {
        this.child = child;
        this.url = url;
        this.log = '';
        this.exited =
            new Promise((done) => child.once('exit', (code, signal) => done({code, signal})));
        child.stderr.on('data', (chunk) => {
            this.log += chunk;
        });
        child.stdout.resume();
        this.exited.then(() => running.delete(child));
    }

    async stop() {
        if (this.child.exitCode !== null || this.child.signalCode !== null) {
            return;
        }
        this.child.kill('SIGTERM');
        const ended = await Promise.race([this.exited, sleep(3000).then(() => null)]);
        if (ended === null) {
            this.child.kill('SIGKILL');
            await this.exited;
        }
    }
}

async function answers(url) {
    try {
        const response = await fetch(url, {signal: AbortSignal.timeout(1000)});
        await response.arrayBuffer();
        return response.ok;
    } catch {
        return false;
    }
}

async function startOnce(env) {
    const port = await freePort();
    const child = spawn(serviceBinary(), [], {
        env: {
            PATH: process.env.PATH ?? '',
            PORT: `127.0.0.1:${port}`,
            DATASET_SIZE: '546',
            RESET_INTERVAL: '10m',
            READER_PASSWORD: 'reader-browser-test',
            ADMIN_PASSWORD: 'admin-browser-test',
            JWT_SECRET: 'browser-test-secret-0123456789abcdef',
            ...env,
        },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    running.add(child);
    const service = new Service(child, `http://127.0.0.1:${port}`);
    const deadline = Date.now() + StartTimeoutMs;
    while (Date.now() < deadline) {
        if (child.exitCode !== null || child.signalCode !== null) {
            return {service: null, log: service.log};
        }
        if (service.log.includes('starting Quorvel on port') &&
            (await answers(`${service.url}/`))) {
            return {service, log: service.log};
        }
        await sleep(50);
    }
    await service.stop();
    throw new Error(`quorvel did not answer within ${StartTimeoutMs} ms:\n${service.log}`);
}

// Starts the service with env on top of test settings and waits until it answers on "/".
export async function startService(env = {}) {
    let log = '';
    for (let attempt = 0; attempt < 3; attempt++) {
        const started = await startOnce(env);
        if (started.service) {
            return started.service;
        }
        log = started.log;
    }
    throw new Error(`quorvel exited before answering:\n${log}`);
}

// Headless system Chromium with a fresh profile and nothing that calls out of the machine.
export function launchBrowser() {
    return chromium.launch({
        executablePath: chromiumPath(),
        headless: true,
        timeout: StartTimeoutMs,
        args: [
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
}

// The countdown's deadline as the server writes it into the page, in milliseconds.
export async function pageDeadline(service) {
    const response = await fetch(`${service.url}/`, {signal: AbortSignal.timeout(WaitTimeoutMs)});
    const html = await response.text();
    const match = /data-reset-at="([^"]+)"/.exec(html);
    if (!match) {
        throw new Error('the page has no data-reset-at');
    }
    return Date.parse(match[1]);
}
