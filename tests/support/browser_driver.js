// Drives headless Chromium over its DevTools pipe for the browser tests: opens a page, waits
// until a JavaScript expression on it holds, and prints the page's HTML.
//
//   node browser_driver.js CHROMIUM PROFILE_DIR URL WAIT_EXPRESSION TIMEOUT_MS [SCRIPT...]
//
// Each SCRIPT is evaluated on the page, in order, once the page has loaded. Exit code 0: the
// expression held; 2: it did not within TIMEOUT_MS (the HTML is printed all the same); 1: the
// browser could not be driven (the reason on standard error).
'use strict';

const { spawn } = require('child_process');

const [chromium, profile, url, waitExpression, timeoutText, ...scripts] = process.argv.slice(2);
const timeoutMs = Number(timeoutText);

// FERROWIRE_BROWSER_ARGS: further switches, separated by blanks (a test that serves TLS pins
// its certificate's key with --ignore-certificate-errors-spki-list).
const extra = (process.env.FERROWIRE_BROWSER_ARGS || '').split(' ').filter((a) => a);
const browser = spawn(chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--log-level=3', '--user-data-dir=' + profile, '--remote-debugging-pipe', ...extra,
  'about:blank',
], { stdio: ['ignore', 'ignore', 'inherit', 'pipe', 'pipe'] });

// The DevTools protocol over fds 3 (commands) and 4 (replies and events): one JSON message
// per NUL-terminated chunk.
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];
const pending = new Map();
let nextId = 1;
let received = '';

fromBrowser.on('data', (chunk) => {
  received += chunk.toString('utf8');
  let end;
  while ((end = received.indexOf('\0')) >= 0) {
    const message = JSON.parse(received.slice(0, end));
    received = received.slice(end + 1);
    const waiter = message.id !== undefined ? pending.get(message.id) : undefined;
    if (!waiter) continue;
    pending.delete(message.id);
    if (message.error) waiter.reject(new Error(message.error.message));
    else waiter.resolve(message.result);
  }
});

let browserEnded = false;
browser.on('exit', (code, signal) => {
  browserEnded = true;
  for (const waiter of pending.values()) {
    waiter.reject(new Error('chromium ended (' + (signal || code) + ')'));
  }
  pending.clear();
});
browser.on('error', (err) => {
  process.stderr.write('browser_driver: cannot start ' + chromium + ': ' + err.message + '\n');
  process.exit(1);
});

function send(method, params, sessionId) {
  const id = nextId++;
  const message = { id, method, params: params || {} };
  if (sessionId) message.sessionId = sessionId;
  return new Promise((resolve, reject) => {
    if (browserEnded) {
      reject(new Error('chromium has ended'));
      return;
    }
    pending.set(id, { resolve, reject });
    toBrowser.write(JSON.stringify(message) + '\0');
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function evaluate(sessionId, expression) {
  const reply = await send('Runtime.evaluate',
    { expression, returnByValue: true, awaitPromise: true }, sessionId);
  if (reply.exceptionDetails) {
    throw new Error('script failed: ' + (reply.exceptionDetails.exception
      ? reply.exceptionDetails.exception.description : reply.exceptionDetails.text));
  }
  return reply.result.value;
}

// Polls the expression until it holds, the deadline passes or the browser ends. Evaluation
// errors (a page still loading, a navigation in between) count as "not yet".
async function until(sessionId, expression, deadline) {
  while (Date.now() < deadline) {
    try {
      if (await evaluate(sessionId, expression)) return true;
    } catch (err) {
      if (browserEnded) throw err;
    }
    await sleep(50);
  }
  return false;
}

async function main() {
  const deadline = Date.now() + timeoutMs;
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Page.navigate', { url }, sessionId);
  if (!await until(sessionId, "document.readyState === 'complete' && location.href !== " +
                   "'about:blank'", deadline)) {
    throw new Error('the page did not load: ' + url);
  }
  for (const script of scripts) await evaluate(sessionId, script);
  const held = await until(sessionId, waitExpression, deadline);
  const html = await evaluate(sessionId, 'document.documentElement.outerHTML');
  process.stdout.write(html + '\n');
  return held ? 0 : 2;
}

function stopBrowser(code) {
  const finish = () => process.exit(code);
  if (browserEnded) {
    finish();
    return;
  }
  browser.once('exit', finish);
  send('Browser.close').catch(() => {});
  setTimeout(() => browser.kill('SIGKILL'), 5000).unref();
}

main().then(stopBrowser, (err) => {
  process.stderr.write('browser_driver: ' + err.message + '\n');
  stopBrowser(1);
});
