// What the pages tell people when something is missing or refused, how they treat hostile
// invitation data, and how they hold up on a narrow screen.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE, createInvite, createUser, errorText, launch, openPage, openRegister, shot, unique,
} from './lib/harness.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

describe('registration page', () => {
  test('invitation check messages keep the form hidden', async () => {
    const used = createInvite({ consumed: true });
    const expired = createInvite({ ttl: '-1 minute' });
    // Consumed and expired at once: reported as used.
    const both = createInvite({ consumed: true, ttl: '-1 day' });
    const cases = [
      { name: 'no-token', search: '', text: 'This page requires an invite link.', asks: false },
      { name: 'empty-token', search: '?token=', text: 'This page requires an invite link.', asks: false },
      { name: 'used', search: `?token=${used.token}`, text: 'this invite has already been used', asks: true },
      { name: 'expired', search: `?token=${expired.token}`, text: 'this invite has expired', asks: true },
      { name: 'used-and-expired', search: `?token=${both.token}`, text: 'this invite has already been used', asks: true },
      { name: 'unknown', search: `?token=nope-${unique()}`, text: 'invite not found', asks: true },
    ];
    const h = await openPage(browser);
    try {
      for (const c of cases) {
        h.sent.length = 0;
        await h.page.goto(`${BASE}/register${c.search}`);
        const loading = h.page.locator('#loading');
        await loading.filter({ hasText: c.text }).waitFor().catch(async () => {
          assert.fail(`${c.name}: status line shows "${await loading.textContent()}", want "${c.text}"`);
        });
        assert.equal((await loading.textContent()).trim(), c.text, c.name);
        assert.equal(await h.page.locator('#form').isVisible(), false, c.name);
        assert.equal(h.sent.some((s) => s.path === '/api/invite'), c.asks, `${c.name}: invite lookup sent`);
        await shot(h.page, `register-${c.name}`);
      }
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('hostile invitation data is shown as text', async () => {
    const email = `"<img src=x onerror=alert(1)>"@evil-${unique()}.example`;
    const username = `<b>x${unique()}</b><script>alert(2)</script>`;
    const inv = createInvite({ email, username });
    const h = await openPage(browser);
    try {
      await openRegister(h, BASE, inv.token);
      assert.equal(await h.page.getByLabel('Email').inputValue(), email);
      assert.equal(await h.page.getByLabel('Username').inputValue(), username);
      assert.equal(await h.page.locator('main img, main b, main script').count(), 0);
      await shot(h.page, 'register-hostile-invite');
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('a refused authenticator-app start leaves the QR holder empty', async () => {
    // The address already has an active account, so setup is refused (409).
    const email = `e2e-${unique()}@example.org`;
    createUser({ email, username: `act${unique()}`, status: 'active' });
    const inv = createInvite({ email });
    const h = await openPage(browser);
    try {
      await openRegister(h, BASE, inv.token);
      await h.page.click('#choose-totp');
      assert.equal(await errorText(h.page), 'Conflict');
      assert.equal(await h.page.locator('#qr-wrap').innerHTML(), '');
      assert.equal(await h.page.locator('#secret-display').textContent(), '');
      assert.equal(h.posts('/auth/totp/setup/begin').length, 1, 'nothing retries');
      await shot(h.page, 'register-totp-refused');
      await h.assertClean();
    } finally {
      await h.close();
    }
  });
});

describe('sign-in page', () => {
  test('empty e-mail address: prompts and nothing sent', async () => {
    const h = await openPage(browser);
    try {
      await h.page.goto(`${BASE}/login`);
      await shot(h.page, 'login');
      await h.page.click('#loginPasskey');
      assert.equal(await errorText(h.page), 'Enter your email.');
      await shot(h.page, 'login-empty-email');
      await h.page.click('#loginCode');
      assert.equal(await errorText(h.page), 'Enter your email first.');
      assert.equal(await h.page.locator('#code-section').isVisible(), false);
      await h.page.getByLabel('Email').press('Enter');
      assert.equal(await errorText(h.page), 'Enter your email.');
      assert.deepEqual(h.sent, []);
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('refusals from the service are shown and the page stays ready', async () => {
    const pending = `e2e-${unique()}@example.org`;
    createUser({ email: pending, username: `pend${unique()}`, status: 'pending' });
    const unknown = `nobody-${unique()}@example.org`;
    const cases = [
      // An address without an account gets options without a challenge; no finish follows.
      { name: 'unknown-passkey', email: unknown, button: '#loginPasskey', text: 'No passkey found for this email.' },
      { name: 'unknown-code', email: unknown, button: '#loginCode', text: 'Unauthorized' },
      { name: 'pending-passkey', email: pending, button: '#loginPasskey', text: 'Forbidden' },
      { name: 'pending-code', email: pending, button: '#loginCode', text: 'Forbidden' },
    ];
    const h = await openPage(browser);
    try {
      await h.addAuthenticator();
      for (const c of cases) {
        await h.page.goto(`${BASE}/login`);
        await h.page.getByLabel('Email').fill(c.email);
        await h.page.click(c.button);
        if (c.button === '#loginCode') {
          await h.page.getByLabel('Enter the 6-digit code from your authenticator app').fill('123456');
          await h.page.click('#verifyCode');
        }
        assert.equal(await errorText(h.page), c.text, c.name);
        assert.equal(await h.page.locator('#success').isVisible(), false, c.name);
        await shot(h.page, `login-${c.name}`);
      }
      assert.equal(h.posts('/auth/webauthn/login/begin').length, 2);
      assert.equal(h.posts('/auth/webauthn/login/finish').length, 0);
      // Buttons come back for another try.
      assert.equal(await h.page.locator('#verifyCode').isEnabled(), true);
      await h.assertClean();
    } finally {
      await h.close();
    }
  });
});

describe('both pages', () => {
  test('one nonce-bearing style and script, nothing inline besides', async () => {
    const h = await openPage(browser);
    try {
      for (const path of ['/login', '/register']) {
        const res = await h.context.request.get(`${BASE}${path}`);
        const html = await res.text();
        const csp = res.headers()['content-security-policy'];
        const nonce = csp.match(/script-src 'nonce-([^']+)'/)[1];
        assert.equal(html.match(/<style\b/g).length, 1, path);
        assert.equal(html.match(/<script\b/g).length, 1, path);
        assert.ok(html.includes(`<style nonce="${nonce}">`), path);
        assert.ok(html.includes(`<script nonce="${nonce}">`), path);
        assert.doesNotMatch(html, /\sstyle=|\son[a-z]+=|<link\b|\ssrc=/i, path);
        assert.match(html, /<title>(Login|Register) — kivaro\.example<\/title>/);
      }
    } finally {
      await h.close();
    }
  });

  test('readable at 320px: no sideways scrolling, chooser buttons in one row', async () => {
    const inv = createInvite();
    const h = await openPage(browser, { width: 320, height: 640 });
    try {
      const pages = [
        { url: `${BASE}/login`, buttons: ['#loginPasskey', '#loginCode'], name: 'login-320' },
        { url: `${BASE}/register?token=${inv.token}`, buttons: ['#choose-passkey', '#choose-totp'], name: 'register-320' },
      ];
      for (const p of pages) {
        await h.page.goto(p.url);
        await h.page.locator(p.buttons[0]).waitFor({ state: 'visible' });
        const overflow = await h.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${p.name}: ${overflow}px wider than the screen`);
        const [a, b] = await Promise.all(p.buttons.map((s) => h.page.locator(s).boundingBox()));
        assert.equal(a.y, b.y, `${p.name}: buttons side by side`);
        assert.ok(a.x + a.width <= b.x, `${p.name}: buttons do not overlap`);
        for (const s of p.buttons) {
          const fits = await h.page.locator(s).evaluate((e) => e.scrollWidth <= e.clientWidth);
          assert.ok(fits, `${p.name}: ${s} text fits its button`);
        }
        await shot(h.page, p.name);
      }
      // The passkey steps at this width.
      await h.page.click('#choose-passkey');
      await shot(h.page, 'register-passkey-320');
      await h.assertClean();
    } finally {
      await h.close();
    }
  });
});
