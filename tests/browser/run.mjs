// The web administration in a real browser: Debian's chromium, driven by playwright-core, against
// a real varnel-server on loopback, with a Hotline client beside it.
//
//   node run.mjs <path of varnel-server> [artifact folder]
//
// The server runs in a fresh temporary folder on a free block of three ports (protocol,
// transfer, web). Every wait has a time-out, a watchdog ends the run well before a minute, and
// the server, the browser and the folder are gone at the end whatever happened.

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const RUN_LIMIT_MS = 50_000;
const WAIT_MS = 5_000;
const HOST = '127.0.0.1';
const ADMIN_PASSWORD = 'web-7Qx!pass';

// Server names as the profile holds them (CP932) and as the pages must show them.
const START_NAME = 'ソフト表示サーバー';
const START_NAME_CP932 = Buffer.from('835c83748367955c8ea68354815b836f815b', 'hex');
const SAVED_NAME = '新しい名前・能力';
const SAVED_NAME_CP932 = Buffer.from('905682b582a296bc914f8145945c97cd', 'hex');
const BROADCAST = 'お知らせ：全員へ';
const BROADCAST_CP932 = Buffer.from('82a8926d82e782b98146915388f582d6', 'hex');
// A description the form shows but the operator leaves alone: it must come back byte for byte.
const DESCRIPTION = 'say "hi" <b>&amp; \'so\'';
// Fits the 31 bytes a nickname keeps.
const HOSTILE_NICK = '<img src=x onerror=__pwned=1>';

const [serverPath, artifactArg] = process.argv.slice(2);
if (!serverPath) {
  console.error('usage: node run.mjs <varnel-server> [artifact folder]');
  process.exit(2);
}
const artifactDir = path.resolve(artifactArg ?? '.');

// --- small helpers ----------------------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

async function until(condition, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms: ${what}`);
    await sleep(50);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function expectEqual(got, wanted, what) {
  if (got !== wanted)
    throw new Error(`${what}: expected ${JSON.stringify(wanted)}, got ${JSON.stringify(got)}`);
}

function canListen(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen({ port, host: HOST, exclusive: true }, () => probe.close(() => resolve(true)));
  });
}

// A base port whose two successors are free as well.
async function freePortBlock() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 40000);
    if ((await canListen(base)) && (await canListen(base + 1)) && (await canListen(base + 2)))
      return base;
  }
  throw new Error('no free block of three loopback ports');
}

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: HOST });
    const done = (ok) => { s.destroy(); resolve(ok); };
    s.setTimeout(500, () => done(false));
    s.once('connect', () => done(true));
    s.once('error', () => done(false));
  });
}

// The value of key in the [ServerConfig] section, as raw bytes; null when absent.
function profileValue(bytes, key) {
  let inSection = false;
  for (const raw of bytes.toString('latin1').split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith('[')) { inSection = line === '[ServerConfig]'; continue; }
    const eq = line.indexOf('=');
    if (inSection && eq > 0 && line.slice(0, eq).trim() === key)
      return Buffer.from(line.slice(eq + 1).trim(), 'latin1');
  }
  return null;
}

// --- a Hotline client over TCP ----------------------------------------------------------------

class HotlineClient {
  constructor() {
    this.buffer = Buffer.alloc(0);
    this.closed = false;
    this.wake = null;
  }

  async connect(port) {
    this.socket = net.connect({ port, host: HOST });
    this.socket.on('data', (d) => { this.buffer = Buffer.concat([this.buffer, d]); this.wake?.(); });
    this.socket.on('close', () => { this.closed = true; this.wake?.(); });
    this.socket.on('error', () => {});
    await withTimeout(new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
    }), WAIT_MS, 'Hotline connect');
    this.socket.write(Buffer.from('TRTPHOTL\0\x01\0\x02', 'latin1'));
    const answer = await this.read(8, WAIT_MS);
    expectEqual(answer.toString('hex'), Buffer.from('TRTP\0\0\0\0', 'latin1').toString('hex'),
                'handshake answer');
  }

  async read(n, ms) {
    const deadline = Date.now() + ms;
    while (this.buffer.length < n) {
      if (this.closed) throw new Error('the server closed the Hotline connection');
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${n} bytes from the server`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.wake = () => { clearTimeout(timer); resolve(); };
      });
      this.wake = null;
    }
    const out = this.buffer.subarray(0, n);
    this.buffer = this.buffer.subarray(n);
    return Buffer.from(out);
  }

  send(id, task, fields) {
    const parts = [];
    for (const [fieldId, value] of fields) {
      const head = Buffer.alloc(4);
      head.writeUInt16BE(fieldId, 0);
      head.writeUInt16BE(value.length, 2);
      parts.push(head, value);
    }
    const count = Buffer.alloc(2);
    count.writeUInt16BE(fields.length, 0);
    const data = Buffer.concat([count, ...parts]);
    const header = Buffer.alloc(20);
    header.writeUInt32BE(id, 0); // flags 0, request, transaction id
    header.writeUInt32BE(task, 4);
    header.writeUInt32BE(0, 8);
    header.writeUInt32BE(data.length, 12);
    header.writeUInt32BE(data.length, 16);
    this.socket.write(Buffer.concat([header, data]));
  }

  async transaction(ms) {
    const header = await this.read(20, ms);
    const size = header.readUInt32BE(16);
    const data = size ? await this.read(size, ms) : Buffer.alloc(0);
    const fields = new Map();
    const count = data.length >= 2 ? data.readUInt16BE(0) : 0;
    for (let i = 0, at = 2; i < count && at + 4 <= data.length; i++) {
      const id = data.readUInt16BE(at);
      const length = data.readUInt16BE(at + 2);
      fields.set(id, data.subarray(at + 4, at + 4 + length));
      at += 4 + length;
    }
    return { isReply: header[1] === 1, id: header.readUInt16BE(2), task: header.readUInt32BE(4),
             error: header.readUInt32BE(8), fields };
  }

  // Reads transactions until one matches; the others are dropped.
  async waitFor(match, ms, what) {
    const deadline = Date.now() + ms;
    for (;;) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      const t = await this.transaction(left);
      if (match(t)) return t;
    }
  }

  // A guest login: the nickname and an old client version, nothing else.
  async loginAsGuest(nickname) {
    const version = Buffer.alloc(2);
    version.writeUInt16BE(123, 0);
    this.send(107, 1, [[102, Buffer.from(nickname, 'latin1')], [160, version]]);
    const reply = await this.waitFor((t) => t.isReply && t.task === 1, WAIT_MS, 'the login reply');
    expectEqual(reply.error, 0, 'login reply error code');
  }

  close() { this.socket?.destroy(); }
}

// --- the run ----------------------------------------------------------------------------------

const results = [];
async function check(name, body) {
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`not ok - ${name}: ${error.message}`);
  }
}

let workDir = null;
let server = null;
let serverExit = null; // resolves with { code, signal }
let browser = null;
let foreignSite = null;
const clients = [];

const serverRunning = () => server !== null && server.exitCode === null && server.signalCode === null;

function killServer() {
  if (serverRunning()) {
    try { server.kill('SIGKILL'); } catch {}
  }
}

function removeWorkDir() {
  if (workDir) {
    try { fs.rmSync(workDir, { recursive: true, force: true }); } catch {}
    workDir = null;
  }
}

async function cleanUp() {
  for (const c of clients) c.close();
  foreignSite?.close();
  if (browser) await withTimeout(browser.close(), 5000, 'closing chromium').catch(() => {});
  if (serverRunning()) {
    server.kill('SIGTERM');
    await withTimeout(serverExit, 3000, 'server exit').catch(() => killServer());
  }
  removeWorkDir();
}

// Whatever ends the process, the server does not outlive it (playwright ends chromium itself).
process.on('exit', () => { killServer(); removeWorkDir(); });
for (const signal of ['SIGINT', 'SIGTERM'])
  process.on(signal, () => process.exit(1));

function summary(extraFailures) {
  const passed = results.filter((r) => r.ok).length;
  const failed = results.length - passed + extraFailures;
  console.log(`${passed} passed, ${failed} failed`);
  return failed;
}

const watchdog = setTimeout(() => {
  console.log(`not ok - the whole run took longer than ${RUN_LIMIT_MS} ms`);
  summary(1);
  process.exit(1);
}, RUN_LIMIT_MS);

async function main() {
  fs.mkdirSync(artifactDir, { recursive: true });
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnel-browser-'));
  for (const sub of ['data', 'files', 'log']) fs.mkdirSync(path.join(workDir, sub));

  const program = path.resolve(serverPath);
  fs.accessSync(program, fs.constants.X_OK);
  const iniPath = path.join(workDir, 'data', 'varnel.ini');
  const writeProfile = (port) => fs.writeFileSync(iniPath, Buffer.concat([
    Buffer.from(`[ServerConfig]\r\nport=${port}\r\nname=`, 'latin1'), START_NAME_CP932,
    Buffer.from(`\r\ndescription=${DESCRIPTION}\r\nadmin_password=${ADMIN_PASSWORD}\r\n`, 'latin1'),
  ]));

  // Another program may take a port between the probe and the start: then another block.
  let port = 0;
  for (let attempt = 1; !port; attempt++) {
    const base = await freePortBlock();
    writeProfile(base);
    const log = fs.openSync(path.join(artifactDir, 'varnel-server.out'), 'w');
    server = spawn(program, [], { cwd: workDir, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    serverExit = new Promise((resolve) =>
      server.once('exit', (code, signal) => resolve({ code, signal })));
    try {
      await until(async () => {
        if (server.exitCode !== null) throw new Error(`the server ended at start (${server.exitCode})`);
        return (await accepts(base)) && (await accepts(base + 2));
      }, 8000, 'the server listening on its port and the web port');
      port = base;
    } catch (error) {
      killServer();
      await withTimeout(serverExit, 2000, 'server exit').catch(() => {});
      if (attempt === 3) throw error;
      console.log(`# start on ${base} failed (${error.message}); another port block`);
    }
  }
  const webPort = port + 2;
  const web = `http://${HOST}:${webPort}`;

  browser = await withTimeout(chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--no-proxy-server'],
    timeout: 15_000,
  }), 20_000, 'starting chromium');

  const admin = { username: 'admin', password: ADMIN_PASSWORD };
  async function newPage(credentials) {
    const context = await browser.newContext(credentials ? { httpCredentials: credentials } : {});
    context.setDefaultTimeout(WAIT_MS);
    context.setDefaultNavigationTimeout(WAIT_MS);
    return context.newPage();
  }

  await check('the public index shows the Japanese server name from the CP932 profile', async () => {
    const page = await newPage(null);
    const response = await page.goto(`${web}/`);
    expectEqual(response.status(), 200, 'status of /');
    expect(/charset=utf-8/i.test(response.headers()['content-type'] ?? ''),
           `content type ${response.headers()['content-type']}`);
    expectEqual(await page.locator('p').first().innerText(), `Welcome to ${START_NAME}`,
                'welcome line');
    await page.context().close();
  });

  // A page whose login prompts a person answers: each prompt takes the next of answers, and
  // a prompt past them is dismissed. The challenges the browser saw are kept in prompts.
  async function promptedPage(answers) {
    const page = await newPage(null);
    const cdp = await page.context().newCDPSession(page);
    page.prompts = [];
    cdp.on('Fetch.requestPaused', (e) =>
      cdp.send('Fetch.continueRequest', { requestId: e.requestId }).catch(() => {}));
    cdp.on('Fetch.authRequired', (e) => {
      page.prompts.push(e.authChallenge);
      const answer = answers[page.prompts.length - 1];
      cdp.send('Fetch.continueWithAuth', {
        requestId: e.requestId,
        authChallengeResponse: answer ? { response: 'ProvideCredentials', ...answer }
                                      : { response: 'CancelAuth' },
      }).catch(() => {});
    });
    await cdp.send('Fetch.enable', { handleAuthRequests: true, patterns: [{ urlPattern: '*' }] });
    return page;
  }

  await check('the login prompt: dismissed, a wrong password, a wrong then the right one', async () => {
    const wrong = { username: 'admin', password: 'not-the-password' };
    const cases = [
      { answers: [], prompts: 1, status: 401 },
      // The prompt comes back only when the refusal of the wrong password asks again.
      { answers: [wrong], prompts: 2, status: 401 },
      { answers: [wrong, admin], prompts: 2, status: 200 },
    ];
    for (const c of cases) {
      const what = `${c.answers.length} answer(s)`;
      const page = await promptedPage(c.answers);
      const response = await page.goto(`${web}/login.html`);
      expectEqual(page.prompts.length, c.prompts, `prompts with ${what}`);
      for (const prompt of page.prompts) {
        expectEqual(prompt.scheme.toLowerCase(), 'basic', `scheme of the prompt with ${what}`);
        expectEqual(prompt.realm, 'Kelda Server', `realm of the prompt with ${what}`);
      }
      expectEqual(response.status(), c.status, `status with ${what}`);
      if (c.status === 401) {
        expectEqual((await page.locator('body').innerText()).trim(), 'Authorization Failed',
                    `body with ${what}`);
      } else {
        expectEqual(await page.title(), 'Logged in as: Administrator', 'menu title');
        for (const link of ['Server Status', 'Server News', 'Server Config', 'Shutdown Server'])
          expectEqual(await page.getByRole('link', { name: link }).count(), 1, `menu link ${link}`);
      }
      await page.context().close();
    }
  });

  const guest = new HotlineClient();
  clients.push(guest);
  await guest.connect(port);
  await guest.loginAsGuest(HOSTILE_NICK);

  await check('a nickname holding markup shows as text on the status page and runs nothing', async () => {
    const page = await newPage(admin);
    const response = await page.goto(`${web}/status.html`);
    expectEqual(response.status(), 200, 'status page');
    await page.waitForLoadState('load');
    await sleep(300); // a failed image would have fired its handler by now
    expectEqual(await page.evaluate(() => typeof window.__pwned), 'undefined', 'window.__pwned');
    expectEqual(await page.locator('img').count(), 0, 'images on the status page');
    const row = page.locator('tr', { hasText: HOSTILE_NICK });
    expectEqual(await row.count(), 1, 'rows showing the nickname as text');
    const cells = await row.locator('td').allInnerTexts();
    expectEqual(cells[4], 'guest', 'login cell');
    expectEqual(cells[5], HOSTILE_NICK, 'name cell');
    await page.screenshot({ path: path.join(artifactDir, 'status-page.png'), fullPage: true });
    await page.context().close();
  });

  await check('a broadcast typed on the menu reaches the Hotline client in CP932', async () => {
    const page = await newPage(admin);
    await page.goto(`${web}/login.html`);
    await page.locator('input[name=message]').fill(BROADCAST);
    const received = guest.waitFor((t) => !t.isReply && t.id === 355, WAIT_MS, 'the broadcast');
    received.catch(() => {});
    await Promise.all([page.waitForURL(`${web}/login.html`, { waitUntil: 'load' }),
                       page.getByRole('button', { name: 'Broadcast' }).click()]);
    const t = await received;
    expectEqual(t.fields.get(101)?.toString('hex'), BROADCAST_CP932.toString('hex'),
                'broadcast text bytes');
    await page.context().close();
  });

  await check('a foreign page that posts the form and frames shutdown changes nothing', async () => {
    const before = fs.readFileSync(iniPath);
    const foreignHtml = `<!doctype html><html><body>
<iframe name=sink></iframe>
<form id=attack action="${web}/reconfig.html" method=post target=sink>
<input name=serverName value=Owned><input name=serverPort value=1><input name=maxUsers value=0>
</form>
<iframe id=framed src="${web}/shutdown.html?confirm=%20Yes%20"></iframe>
<script>document.getElementById('attack').submit();</script>
</body></html>`;
    foreignSite = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(foreignHtml);
    });
    await withTimeout(new Promise((r) => foreignSite.listen(0, HOST, r)), WAIT_MS, 'foreign site');
    const foreign = `http://${HOST}:${foreignSite.address().port}/`;

    // The operator's browser holds the credentials: the attack gets as far as it can.
    const page = await newPage(admin);
    const refusals = [];
    // The browser's word that it blocked framing a page of the web port; the post's hidden
    // frame is blocked as well.
    page.on('console', (m) => {
      if (/frame-ancestors 'none'|X-Frame-Options/i.test(m.text()) && m.text().includes(web))
        refusals.push(m.text());
    });
    const posted = page.waitForResponse((r) => r.url().startsWith(`${web}/reconfig.html`) &&
                                              r.status() !== 401, { timeout: WAIT_MS });
    const framed = page.waitForResponse((r) => r.url().startsWith(`${web}/shutdown.html`) &&
                                              r.status() !== 401, { timeout: WAIT_MS });
    await page.goto(foreign);
    expectEqual((await posted).status(), 403, 'answer to the foreign post');
    await framed;
    await until(async () => refusals.length >= 2, WAIT_MS, 'the browser refusing both frames');
    const children = page.mainFrame().childFrames();
    expectEqual(children.length, 2, 'frames of the foreign page');
    for (const frame of children)
      expect(!frame.url().startsWith(web), `a frame shows ${frame.url()}`);
    await page.context().close();

    expectEqual(fs.readFileSync(iniPath).toString('hex'), before.toString('hex'), 'profile bytes');
    expect(serverRunning(), 'the server ended');
    const index = await newPage(null);
    await index.goto(`${web}/`);
    expectEqual(await index.locator('p').first().innerText(), `Welcome to ${START_NAME}`,
                'welcome line afterwards');
    await index.context().close();
  });

  await check('the config form saves a Japanese name as CP932 and keeps the fields left alone', async () => {
    const page = await newPage(admin);
    await page.goto(`${web}/config.html`);
    const nameField = page.locator('input[name=serverName]');
    expectEqual(await nameField.inputValue(), START_NAME, 'name shown in the form');
    expectEqual(await page.locator('input[name=serverDescription]').inputValue(), DESCRIPTION,
                'description shown in the form');
    await nameField.fill(SAVED_NAME);
    await Promise.all([page.waitForURL(`${web}/index.html`, { waitUntil: 'load' }),
                       page.getByRole('button', { name: 'Save Config' }).click()]);
    expectEqual(await page.locator('p').first().innerText(), `Welcome to ${SAVED_NAME}`,
                'welcome line after the save');
    const ini = fs.readFileSync(iniPath);
    expectEqual(profileValue(ini, 'name')?.toString('hex'), SAVED_NAME_CP932.toString('hex'),
                'name bytes in the profile');
    expectEqual(profileValue(ini, 'description')?.toString('latin1'), DESCRIPTION,
                'description in the profile');
    expectEqual(profileValue(ini, 'port')?.toString('latin1'), String(port), 'port in the profile');
    await page.context().close();
  });

  await check('with web_tls the pages come over HTTPS only, with HSTS', async () => {
    // A second server of its own, its protocol TLS port off, the self-signed certificate made
    // at its first start.
    const tlsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnel-browser-tls-'));
    for (const sub of ['data', 'files', 'log']) fs.mkdirSync(path.join(tlsDir, sub));
    const base = await freePortBlock();
    fs.writeFileSync(path.join(tlsDir, 'data', 'varnel.ini'),
      `[ServerConfig]\r\nport=${base}\r\ntls_port=0\r\nweb_tls=1\r\n` +
      `admin_password=${ADMIN_PASSWORD}\r\n`);
    const other = spawn(program, [], { cwd: tlsDir, stdio: 'ignore' });
    const ended = new Promise((resolve) => other.once('exit', resolve));
    try {
      await until(async () => accepts(base + 2), 8000, 'the HTTPS pages listening');
      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      context.setDefaultNavigationTimeout(WAIT_MS);
      const page = await context.newPage();
      const response = await page.goto(`https://${HOST}:${base + 2}/`);
      expectEqual(response.status(), 200, 'status over HTTPS');
      expectEqual(response.headers()['strict-transport-security'], 'max-age=31536000', 'HSTS');
      expect((await page.locator('p').first().innerText()).startsWith('Welcome to'),
             'welcome line over HTTPS');
      const protocol = (await response.securityDetails())?.protocol;
      expect(protocol === 'TLS 1.3' || protocol === 'TLS 1.2', `protocol ${protocol}`);
      const plain = await page.goto(`http://${HOST}:${base + 2}/`).then(() => 'answered',
                                                                         () => 'refused');
      expectEqual(plain, 'refused', 'plain HTTP on the HTTPS port');
      await context.close();
    } finally {
      other.kill('SIGTERM');
      await withTimeout(ended, 5000, 'the HTTPS server ending').catch(() => {});
      fs.rmSync(tlsDir, { recursive: true, force: true });
    }
  });

  await check('shutdown asks first, and stops the server once confirmed', async () => {
    const page = await newPage(admin);
    await page.goto(`${web}/login.html`);
    await Promise.all([page.waitForURL(`${web}/shutdown.html`, { waitUntil: 'load' }),
                       page.getByRole('link', { name: 'Shutdown Server' }).click()]);
    expect((await page.locator('body').innerText()).includes('Are you sure you want to shutdown?'),
           'the question');
    await sleep(300);
    expect(serverRunning(), 'the server ended on asking');
    await Promise.all([page.waitForLoadState('load'),
                       page.getByRole('button', { name: 'Yes' }).click()]);
    await until(async () => (await page.locator('body').innerText()).includes(
      'The server has been shutdown.'), WAIT_MS, 'the shutdown answer');
    const { code, signal } = await withTimeout(serverExit, 10_000, 'the server process ending');
    expectEqual(signal, null, 'signal ending the server');
    expectEqual(code, 0, 'server exit code');
    expect(!(await accepts(port)) && !(await accepts(webPort)), 'ports still accept');
    await page.context().close();
  });
}

let failedToRun = null;
try {
  await main();
} catch (error) {
  failedToRun = error;
  console.log(`not ok - the run: ${error.stack ?? error.message}`);
} finally {
  await cleanUp();
  clearTimeout(watchdog);
}
process.exit(summary(failedToRun ? 1 : 0) ? 1 : 0);
