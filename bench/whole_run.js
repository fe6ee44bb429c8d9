// The crawl a user would write by hand on Playwright's Node API instead of
// running the crawler: launch Firefox and Chromium at once, read the page
// on Chromium, store what is new in the SQLite database, announce it on
// NATS, then process.exit (Playwright's exit hook kills the browsers).
//
// Usage: node bench/whole_run.js apa|general URL DB_PATH NATS_URL
// The store is the sqlite3 shell, one child for the whole run, spoken to
// statement by statement (Node 20 has no SQLite of its own); the bus is a
// plain NATS client over a TCP socket. Writes its phases ("phase NAME
// UNIX_SECONDS") and "peak_rss_kib N" to stderr.
'use strict';
const { spawn } = require('child_process');
const net = require('net');
const path = require('path');
const { chromium, firefox } = require(path.join(__dirname, '..', 'node_modules', 'playwright-core'));

const [crawl, url, dbPath, natsUrl] = process.argv.slice(2);

const SCHEMA = `PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS histories (id INTEGER PRIMARY KEY, name_id INTEGER NOT NULL,
  compra REAL NOT NULL, venta REAL NOT NULL, parser TEXT NOT NULL, parsed TEXT NOT NULL,
  FOREIGN KEY (name_id) REFERENCES institutions (id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS institutions (id INTEGER PRIMARY KEY, name TEXT NOT NULL,
  short_name TEXT NOT NULL, created TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS customers (id INTEGER PRIMARY KEY NOT NULL, tgu_id INTEGER NOT NULL UNIQUE,
  subs TEXT NOT NULL, created TEXT NOT NULL, edited TEXT NOT NULL, deleted TEXT);
CREATE TABLE IF NOT EXISTS subscriptions (id INTEGER PRIMARY KEY NOT NULL, user_id INTEGER NOT NULL,
  inst_id INTEGER NOT NULL, created TEXT NOT NULL,
  FOREIGN KEY (user_id) REFERENCES customers (id) ON DELETE CASCADE,
  FOREIGN KEY (inst_id) REFERENCES institutions (id) ON DELETE CASCADE, UNIQUE (user_id, inst_id));`;

// The sqlite3 shell as a connection: each query's rows come back before an
// end marker the query is followed by.
class Store {
  constructor(file) {
    this.child = spawn('sqlite3', ['-batch', '-list', file], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.buf = '';
    this.waiting = null;
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (d) => {
      this.buf += d;
      const end = this.buf.indexOf('__end__\n');
      if (end >= 0 && this.waiting) {
        const rows = this.buf.slice(0, end).split('\n').filter((l) => l !== '');
        this.buf = this.buf.slice(end + 8);
        const w = this.waiting;
        this.waiting = null;
        w(rows.map((l) => l.split('|')));
      }
    });
  }
  query(sql) {
    return new Promise((resolve) => {
      this.waiting = resolve;
      this.child.stdin.write(sql + "\nSELECT '__end__';\n");
    });
  }
  close() {
    this.child.stdin.end();
    return new Promise((resolve) => this.child.on('exit', resolve));
  }
}

const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";
const stamp = (d) => d.toISOString().slice(0, 19).replace('T', ' ');
const shortName = (name) => name.split(' ').filter(Boolean).map((w) => w[0]).join('');
const normalize = (s) => parseFloat(String(s).replace(/[^0-9.]/g, '')) || 0;
const fold = (s) => s.toLowerCase().normalize('NFD').replace(/\p{Mn}/gu, '').normalize('NFC');

// A NATS client: CONNECT, PUB per message, PING/PONG to flush.
function natsConnect(u) {
  const { hostname, port } = new URL(u);
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(port), hostname);
    sock.setNoDelay(true);
    let pong = null;
    sock.once('data', () => {
      sock.write('CONNECT {"verbose":false,"pedantic":false,"lang":"node"}\r\n');
      sock.on('data', (d) => { if (pong && d.toString().includes('PONG')) pong(); });
      resolve({
        publish: (subject, payload) => sock.write(`PUB ${subject} ${Buffer.byteLength(payload)}\r\n${payload}\r\n`),
        flush: () => new Promise((r) => { pong = r; sock.write('PING\r\n'); }),
        close: () => sock.end(),
      });
    });
    sock.on('error', reject);
  });
}

async function readApa(page) {
  await page.goto(url, { timeout: 120000, waitUntil: 'load' });
  const button = page.locator('#exchangesRates');
  await button.waitFor({ timeout: 30000 }).catch(() => {});
  await button.click({ timeout: 30000 }).catch(() => {});
  const compra = await page.locator('#currency-buy-USD').textContent({ timeout: 30000 });
  const venta = await page.locator('#currency-sell-USD').textContent({ timeout: 30000 });
  return [{ name: 'asociacion popular de ahorros y prestamos', parser: 'apap',
            compra: normalize(compra), venta: normalize(venta), parsed: new Date() }];
}

async function readGeneral(page) {
  await page.goto(url, { timeout: 120000, waitUntil: 'load' });
  const entries = page.locator('table#Dolar > tbody > tr');
  await entries.waitFor({ timeout: 120000, state: 'visible' }).catch(() => {});
  const value = async (cell) => {
    const texts = await cell.allInnerTexts().catch(() => []);
    return texts.length ? texts[0].split(' ')[0].replace('=', '') : '';
  };
  const out = [];
  let scotia = false;
  for (const entry of await entries.all()) {
    let title = await entry.locator('span.nombre').textContent({ timeout: 30000 }).catch(() => '');
    if (fold(title || '') === 'scotiabank') {
      if (!scotia) title = 'scotiabank cambio online';
      scotia = true;
    }
    if (!title) continue;
    const compra = normalize(await value(entry.locator('td:nth-child(2)')));
    const venta = normalize(await value(entry.locator('td:nth-child(3)')));
    if (compra !== 0 && venta !== 0) {
      out.push({ name: fold(title), parser: 'inf', compra, venta, parsed: new Date() });
    }
  }
  return out;
}

const message = (text, before, after) => JSON.stringify({
  message: text,
  data: {
    before: { name: before.name || '', compra: before.compra || 0, venta: before.venta || 0,
              parser: before.parser || '', parsed: before.parsed ? before.parsed.toISOString() : '0001-01-01T00:00:00Z' },
    after: { name: after.name, compra: after.compra, venta: after.venta, parser: after.parser,
             parsed: after.parsed.toISOString() },
  },
  error: null,
});

const phase = (name) => process.stderr.write(`phase ${name} ${(Date.now() / 1000).toFixed(6)}\n`);

(async () => {
  phase('main');
  const store = new Store(dbPath);
  await store.query(SCHEMA);
  const [chrome] = await Promise.all([
    chromium.launch({ executablePath: '/usr/bin/chromium' }).then((b) => { phase('chromium_up'); return b; }),
    firefox.launch({ channel: 'moz-firefox', executablePath: '/usr/bin/firefox-esr' })
      .then((b) => { phase('firefox_up'); return b; }),
  ]);
  const context = await chrome.newContext({
    userAgent: 'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/114.0.0.0 Mobile Safari/537.36',
    hasTouch: true,
    viewport: { width: 412, height: 915 },
    screen: { width: 412, height: 915 },
  });
  const page = await context.newPage();
  phase('goto');
  const records = crawl === 'apa' ? await readApa(page) : await readGeneral(page);
  await page.close();

  const bus = await natsConnect(natsUrl);
  for (const r of records) {
    const rows = await store.query(
      'SELECT h.compra, h.venta FROM histories AS h JOIN institutions AS i ON h.name_id = i.id ' +
      `WHERE h.parser = ${q(r.parser)} AND i.name = ${q(r.name)} ORDER BY h.parsed DESC LIMIT 1;`);
    const history = (id) => `INSERT INTO histories (name_id, compra, venta, parser, parsed) ` +
      `VALUES(${id}, ${r.compra}, ${r.venta}, ${q(r.parser)}, ${q(stamp(r.parsed))});`;
    if (rows.length === 0) {
      await store.query('BEGIN; INSERT INTO institutions (name, short_name, created) ' +
        `VALUES(${q(r.name)}, ${q(shortName(r.name))}, ${q(stamp(new Date()))}); ` +
        history('last_insert_rowid()') + ' COMMIT;');
      bus.publish('vuvud-uvadure', message('add new institution', {}, r));
    } else if (Number(rows[0][0]) !== r.compra || Number(rows[0][1]) !== r.venta) {
      const [[id]] = await store.query(`SELECT id FROM institutions WHERE name = ${q(r.name)};`);
      await store.query(history(id));
      bus.publish('vuvud-uvadure', message('change registered', {}, r));
    }
  }
  await bus.flush();
  bus.close();
  await store.close();
  phase('exit');
  process.stderr.write(`peak_rss_kib ${process.resourceUsage().maxRSS}\nrecords ${records.length}\n`);
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
