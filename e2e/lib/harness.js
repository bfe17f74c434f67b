// Shared pieces of the browser suite: the service under test, invitations made with SQL,
// Chromium with a virtual WebAuthn authenticator, a watch on console errors and CSP
// violations, a record of what the pages send, TOTP codes and screenshots.
import { chromium } from 'playwright-core';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
export const SCREENSHOTS = join(here, '..', 'screenshots');

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} must be set (see scripts/e2e.sh)`);
  return v.replace(/\/+$/, '');
}

export const BASE = required('E2E_BASE_URL');
export const DSN = required('E2E_DATABASE_URL');
// A service that needs two factors before an account is active: a second instance when the
// runner starts one, else the main one when it is configured that way.
export const BASE_MIN2 = process.env.E2E_BASE_URL_MIN2
  ? process.env.E2E_BASE_URL_MIN2.replace(/\/+$/, '')
  : process.env.E2E_MIN_CREDENTIALS === '2' ? BASE : '';
// The main service activates an account at its first factor unless told otherwise.
export const BASE_MIN1 = (process.env.E2E_MIN_CREDENTIALS || '1') === '1' ? BASE : '';

// --- database -------------------------------------------------------------------------------

// Runs SQL through psql; values travel as psql variables and are quoted by psql itself
// (:'name'), never pasted into the text.
export function sql(text, vars = {}) {
  const args = [DSN, '-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1'];
  for (const [k, v] of Object.entries(vars)) args.push('-v', `${k}=${v}`);
  args.push('-f', '-');
  return execFileSync('psql', args, { input: text, encoding: 'utf8' }).trim();
}

export const unique = () => randomBytes(4).toString('hex');

// Makes an invitation and returns its token. ttl is a PostgreSQL interval; a negative one
// gives an expired invitation.
export function createInvite({ email, username, ttl = '1 hour', consumed = false } = {}) {
  const id = unique();
  const token = 'e2e-' + randomBytes(16).toString('base64url');
  const inv = { token, email: email ?? `e2e-${id}@example.org`, username: username ?? `user${id}` };
  sql(`INSERT INTO registration_invites (token, email, username, created_at, expires_at, consumed_at)
       VALUES (:'token', :'email', :'username', now(), now() + :'ttl'::interval,
               CASE WHEN :'consumed' = 'yes' THEN now() END)`,
      { ...inv, ttl, consumed: consumed ? 'yes' : 'no' });
  return inv;
}

// An account made directly, as if an earlier registration had got this far; returns its id.
export function createUser({ email, username, status }) {
  return Number(sql(`INSERT INTO users (email, username, username_ci, webauthn_handle, status)
       VALUES (:'email', :'username', lower(:'username'),
               decode(md5(random()::text) || md5(random()::text), 'hex'), :'status')
       RETURNING id`,
      { email, username, status }));
}

// A passkey on record for the account that no authenticator of the browser holds: the browser's
// prompt then finds nothing to sign with.
export function addForeignPasskey(userId) {
  sql(`INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, attestation_format)
       VALUES (decode(md5(random()::text), 'hex'), :'uid', '\\x00', 'none', 'none')`,
      { uid: String(userId) });
}

// A verified authenticator-app secret for the account.
export function addTotpSecret(userId, secret) {
  sql(`INSERT INTO totp_secrets (user_id, secret, verified) VALUES (:'uid', :'secret', true)`,
      { uid: String(userId), secret });
}

// A session for the account, minted by the development route (the service runs in "dev"),
// without a sign-in ceremony.
export async function signInAs(h, base, userId) {
  const res = await h.context.request.post(`${base}/debug/session`, {
    data: { user_id: userId }, headers: { Origin: base },
  });
  assert.equal(res.status(), 201, await res.text());
}

export function inviteConsumed(token) {
  return sql(`SELECT consumed_at IS NOT NULL FROM registration_invites WHERE token = :'token'`,
             { token }) === 't';
}

// --- TOTP (RFC 6238: HMAC-SHA-1, 6 digits, 30 s) ---------------------------------------------

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0, value = 0;
  const out = [];
  for (const ch of text.replace(/=+$/, '').toUpperCase()) {
    const idx = alphabet.indexOf(ch);
    if (idx < 0) throw new Error(`not base32: ${ch}`);
    value = (value << 5) | idx;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

export function totpCode(secret, when = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(when / 1000 / 30)));
  const mac = createHmac('sha1', base32Decode(secret)).update(counter).digest();
  const off = mac[mac.length - 1] & 0x0f;
  const n = (mac.readUInt32BE(off) & 0x7fffffff) % 1000000;
  return String(n).padStart(6, '0');
}

// Reads the QR image off the page and decodes it; null when no decoder is installed.
export async function decodeQR(locator) {
  if (spawnSync('zbarimg', ['--version']).error) return null;
  const dir = mkdtempSync(join(tmpdir(), 'kivaro-qr-'));
  try {
    const file = join(dir, 'qr.png');
    writeFileSync(file, await locator.screenshot());
    return execFileSync('zbarimg', ['-q', '--raw', file], { encoding: 'utf8' }).trim();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// --- browser --------------------------------------------------------------------------------

export async function launch() {
  return chromium.launch({
    executablePath: process.env.E2E_CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

const AUTHENTICATOR = {
  protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
  isUserVerified: true, automaticPresenceSimulation: true,
};

// One fresh browser context (own cookies) with one tab. Each context speaks from its own
// made-up client address, so the per-address budgets of one test never touch another's.
// A test that spends a budget passes an address of its own from 198.19.0.0/16.
export async function openPage(browser, { width = 900, height = 800, address } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    extraHTTPHeaders: {
      'X-Forwarded-For': address ?? `198.18.${randomBytes(1)[0]}.${1 + (randomBytes(1)[0] % 254)}`,
    },
  });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);

  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    // The browser reports every 4xx answer this way; those are the pages' expected error paths.
    if (/^Failed to load resource: the server responded with a status of 4\d\d/.test(msg.text())) return;
    problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`uncaught: ${err.message}`));
  page.on('dialog', async (d) => { problems.push(`dialog: ${d.message()}`); await d.dismiss(); });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__csp = window.__csp || []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });

  // What the page sent, in order: method, path and JSON body.
  const sent = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (req.method() === 'POST' || url.pathname.startsWith('/api/')) {
      let body = null;
      try { body = req.postDataJSON(); } catch { body = req.postData(); }
      sent.push({ method: req.method(), path: url.pathname, search: url.search, body });
    }
  });

  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable', { enableUI: false });

  const h = {
    context, page, cdp, sent,
    posts: (path) => sent.filter((s) => s.method === 'POST' && s.path === path),
    async addAuthenticator(options = {}) {
      const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator',
        { options: { ...AUTHENTICATOR, ...options } });
      return authenticatorId;
    },
    async removeAuthenticator(id) {
      await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: id });
    },
    async credentials(id) {
      return (await cdp.send('WebAuthn.getCredentials', { authenticatorId: id })).credentials;
    },
    // Fails the test on any console error, uncaught exception, dialog or CSP violation.
    async assertClean() {
      const csp = await page.evaluate(() => window.__csp || []).catch(() => []);
      assert.deepEqual([...problems, ...csp.map((c) => `csp: ${c}`)], []);
    },
    async close() { await context.close(); },
  };
  return h;
}

// The page as it is now, at a phone's width (name-375.png) and a desktop's (name-1280.png), and
// at the test's own width (name.png) when that is narrower still. Fails when the page scrolls
// sideways at any of them.
export const SHOT_WIDTHS = [{ width: 375, height: 740 }, { width: 1280, height: 800 }];
export async function shot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const own = page.viewportSize();
  const take = async (file) => {
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${file}: ${overflow}px wider than the screen`);
    await page.screenshot({ path: join(SCREENSHOTS, file), fullPage: true });
  };
  try {
    for (const size of SHOT_WIDTHS) {
      await page.setViewportSize(size);
      // Two frames: the page laid out and painted at the new width before it is taken.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await take(`${name}-${size.width}.png`);
    }
  } finally {
    await page.setViewportSize(own);
  }
  if (own.width < SHOT_WIDTHS[0].width) await take(`${name}.png`);
}

export const visible = (page, sel) => page.locator(sel).isVisible();

// The text of the error box once it shows.
export async function errorText(page) {
  await page.locator('#error').waitFor({ state: 'visible' });
  return (await page.locator('#error').textContent()).trim();
}

// The registration page after its invitation check has shown the form.
export async function openRegister(h, base, token) {
  await h.page.goto(`${base}/register?token=${encodeURIComponent(token)}`);
  await h.page.locator('#form').waitFor({ state: 'visible' });
}

// The session cookie the sign-in set, if any.
export async function sidCookie(context, base) {
  return (await context.cookies(base)).find((c) => c.name === 'sid');
}
