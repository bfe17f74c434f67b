// What the pages tell people when something is missing or refused, how they treat hostile
// invitation data, and how they hold up on a narrow screen.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE, BASE_MIN2, addForeignPasskey, addTotpSecret, createInvite, createUser, errorText, launch,
  openPage, openRegister, shot, signInAs, sql, totpCode, unique,
} from './lib/harness.js';

// What the pages must never show: the status line (absent over HTTP/2), a bare status number,
// or the service's and the browser's own technical texts.
const RAW = /Unauthorized|Forbidden|Conflict|Too Many Requests|Request failed|\b[45]\d\d\b|NotAllowedError|operation either timed out/;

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
      { name: 'no-token', search: '', text: /^This page requires an invite link\.$/, asks: false },
      { name: 'empty-token', search: '?token=', text: /^This page requires an invite link\.$/, asks: false },
      { name: 'used', search: `?token=${used.token}`, text: /already been used.*sign in.*new invitation/, asks: true },
      { name: 'expired', search: `?token=${expired.token}`, text: /has expired\. Ask for a new one/, asks: true },
      { name: 'used-and-expired', search: `?token=${both.token}`, text: /already been used/, asks: true },
      { name: 'unknown', search: `?token=nope-${unique()}`, text: /link isn't valid/, asks: true },
    ];
    const h = await openPage(browser);
    try {
      for (const c of cases) {
        h.sent.length = 0;
        await h.page.goto(`${BASE}/register${c.search}`);
        const loading = h.page.locator('#loading');
        await loading.filter({ hasText: c.text }).waitFor().catch(async () => {
          assert.fail(`${c.name}: status line shows "${await loading.textContent()}", want ${c.text}`);
        });
        assert.match((await loading.textContent()).trim(), c.text, c.name);
        assert.equal(await h.page.locator('#form').isVisible(), false, c.name);
        assert.equal(h.sent.some((s) => s.path === '/api/invite'), c.asks, `${c.name}: invite lookup sent`);
        await shot(h.page, `register-${c.name}`);
      }
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('the way back to the choice, and the app key made once', async () => {
    const inv = createInvite();
    const h = await openPage(browser);
    const { page } = h;
    try {
      await openRegister(h, BASE, inv.token);
      const chooser = page.locator('#method-chooser');
      await page.click('#choose-passkey');
      await page.getByRole('button', { name: 'Back' }).click();
      assert.equal(await chooser.isVisible(), true);
      assert.equal(await page.locator('#webauthn-flow').isVisible(), false);

      await page.click('#choose-totp');
      await page.locator('#qr-wrap img').waitFor();
      const key = await page.locator('#secret-display').textContent();
      await page.getByRole('button', { name: 'Back' }).click();
      assert.equal(await chooser.isVisible(), true);
      assert.equal(await page.locator('#totp-flow').isVisible(), false);
      await shot(page, 'register-back-to-choice');
      await page.click('#choose-totp');
      assert.equal(await page.locator('#secret-display').textContent(), key);
      assert.equal(h.posts('/auth/totp/setup/begin').length, 1, 'the same key, not a new one');
      assert.equal(h.posts('/auth/webauthn/register/begin').length, 0);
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
      assert.match(await errorText(h.page), /already set up\. Go to the sign-in page/);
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
      // One word for one thing: one passkey button, and "Sign in", never "Login".
      assert.equal(await h.page.getByRole('button', { name: /passkey/i }).count(), 1);
      assert.equal(await h.page.getByRole('heading', { level: 1 }).textContent(), 'Sign in');
      assert.doesNotMatch(await h.page.locator('main').innerText(), /log ?in/i);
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

  test('each refusal reads as a sentence and the page stays ready', async () => {
    const pending = `e2e-${unique()}@example.org`;
    createUser({ email: pending, username: `pend${unique()}`, status: 'pending' });
    const unknown = `nobody-${unique()}@example.org`;
    // An active account with an authenticator app, and a passkey this browser does not hold.
    const active = `e2e-${unique()}@example.org`;
    const activeId = createUser({ email: active, username: `act${unique()}`, status: 'active' });
    const secret = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
    addTotpSecret(activeId, secret);
    addForeignPasskey(activeId);
    const good = totpCode(secret);
    const wrong = good.slice(0, 5) + String((Number(good[5]) + 5) % 10);
    // An account whose code sign-in too many wrong codes in a row have locked.
    const locked = `e2e-${unique()}@example.org`;
    const lockedId = createUser({ email: locked, username: `lock${unique()}`, status: 'active' });
    addTotpSecret(lockedId, secret);
    sql(`UPDATE totp_secrets SET failures = 50 WHERE user_id = :'uid'`, { uid: String(lockedId) });
    const origin = new URL(BASE);
    const cases = [
      // An address without an account gets options without a challenge; no finish follows.
      { name: 'unknown-passkey', email: unknown, button: '#loginPasskey', text: /^No passkey is registered for this email address\./ },
      { name: 'unknown-code', email: unknown, button: '#loginCode', text: /^No account with an authenticator app was found for this email address\./ },
      { name: 'pending-passkey', email: pending, button: '#loginPasskey', text: /isn't ready yet.*invitation link/ },
      // Without a right code of its app a pending account reads as an address without one.
      { name: 'pending-code', email: pending, button: '#loginCode', text: /^No account with an authenticator app was found for this email address\./ },
      { name: 'locked-code', email: locked, button: '#loginCode', code: good, text: /^Too many wrong codes were typed for this account.*passkey/ },
      { name: 'wrong-code', email: active, button: '#loginCode', code: wrong, text: /^That code didn't match\..*phone's clock/ },
      // The browser finds no authenticator holding the account's passkey: its prompt ends
      // the way a cancelled one does.
      { name: 'passkey-prompt-cancelled', email: active, button: '#loginPasskey', text: /^The passkey prompt was cancelled or timed out/ },
      // The page opened at an address the service does not accept requests from.
      { name: 'other-origin', base: `${origin.protocol}//127.0.0.1:${origin.port}`, email: active, button: '#loginPasskey', text: /opened at an address the service doesn't accept/ },
    ];
    const h = await openPage(browser);
    try {
      await h.addAuthenticator();
      for (const c of cases) {
        await h.page.goto(`${c.base ?? BASE}/login`);
        await h.page.getByLabel('Email').fill(c.email);
        await h.page.click(c.button);
        if (c.button === '#loginCode') {
          await h.page.getByLabel('Enter the 6-digit code from your authenticator app').fill(c.code ?? '123456');
          await h.page.click('#verifyCode');
        }
        const text = await errorText(h.page);
        assert.match(text, c.text, c.name);
        assert.doesNotMatch(text, RAW, c.name);
        assert.equal(await h.page.locator('#success').isVisible(), false, c.name);
        assert.equal(new URL(h.page.url()).pathname, '/login', c.name);
        await shot(h.page, `login-${c.name}`);
      }
      assert.equal(h.posts('/auth/webauthn/login/finish').length, 0);
      // Buttons come back for another try.
      assert.equal(await h.page.locator('#loginPasskey').isEnabled(), true);
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('a signed-in visit offers the way on, to next when it is a path of this site', async () => {
    const username = `in${unique()}`;
    const id = createUser({ email: `e2e-${unique()}@example.org`, username, status: 'active' });
    const h = await openPage(browser);
    try {
      await signInAs(h, BASE, id);
      await h.page.goto(`${BASE}/login`);
      const signedIn = h.page.locator('#signed-in');
      await signedIn.waitFor({ state: 'visible' });
      assert.equal((await h.page.locator('#signedInMsg').textContent()).trim(), `You're signed in as ${username}.`);
      assert.equal(await h.page.locator('#email-section').isVisible(), false);
      await shot(h.page, 'login-signed-in');

      // Where "Continue" leads for each next: only a path of this site is taken.
      const cases = [
        ['/assets/site.css?v=1', '/assets/site.css?v=1'],
        ['/a/b?c=d#e', '/a/b?c=d#e'],
        ['//evil.example/', '/'],
        ['/\\evil.example/', '/'],
        ['/\tevil', '/'],
        ['https://evil.example/', '/'],
        ['javascript:alert(1)', '/'],
        ['evil.example', '/'],
        [' /x', '/'],
        ['', '/'],
      ];
      for (const [next, want] of cases) {
        await h.page.goto(`${BASE}/login?next=${encodeURIComponent(next)}`);
        await signedIn.waitFor({ state: 'visible' });
        assert.equal(await h.page.locator('#continue').getAttribute('href'), want, JSON.stringify(next));
      }
      await h.page.click('#continue');
      await h.page.waitForURL((u) => u.pathname === '/');
      assert.match(await h.page.locator('body').innerText(), new RegExp(username));

      // Another account: the form comes back.
      await h.page.goto(`${BASE}/login`);
      await h.page.click('#otherAccount');
      assert.equal(await h.page.getByLabel('Email').isVisible(), true);
      assert.equal(await signedIn.isVisible(), false);
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('opened at 127.0.0.1, the page names the address to use', async () => {
    const origin = new URL(BASE);
    const loopback = `${origin.protocol}//127.0.0.1:${origin.port}`;
    const inv = createInvite();
    const h = await openPage(browser);
    try {
      for (const path of ['/login?next=/account', `/register?token=${inv.token}`]) {
        await h.page.goto(`${loopback}${path}`);
        const notice = h.page.locator('#wrongAddress');
        await notice.waitFor();
        assert.match(await notice.textContent(), new RegExp(`instead of 127\\.0\\.0\\.1:${origin.port}\\.$`));
        const link = notice.getByRole('link');
        assert.equal(await link.getAttribute('href'), `${BASE}${path}`, 'the same page, at the usual address');
        assert.equal(await link.textContent(), `${BASE}${path.split('?')[0]}`);
        await shot(h.page, `wrong-address${path.split('?')[0].replace('/', '-')}`);
      }
      // At the usual address there is nothing to say.
      await h.page.goto(`${BASE}/login`);
      await h.page.getByLabel('Email').waitFor();
      assert.equal(await h.page.locator('#wrongAddress').count(), 0);
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('a spent sign-in budget says how many minutes to wait', { skip: !BASE_MIN2 && 'no second service' }, async () => {
    const limit = Number(process.env.E2E_LOGIN_BEGIN_LIMIT_MIN2 || 0);
    if (!limit) return;
    // An address no other test speaks from, so the budget is this test's alone.
    const h = await openPage(browser, { address: `198.19.${process.pid % 256}.${1 + (Date.now() % 254)}` });
    try {
      await h.page.goto(`${BASE_MIN2}/login`);
      await h.page.getByLabel('Email').fill(`nobody-${unique()}@example.org`);
      for (let i = 0; i < limit; i++) {
        await h.page.click('#loginPasskey');
        assert.match(await errorText(h.page), /^No passkey is registered/);
      }
      await h.page.click('#loginPasskey');
      await h.page.locator('#error', { hasText: 'Too many' }).waitFor();
      const text = await errorText(h.page);
      // The budget is per hour and was spent just now.
      assert.match(text, /^Too many attempts\. Please try again in (59|60) minutes\.$/);
      await shot(h.page, 'login-rate-limited');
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
        assert.match(html, /<title>(Sign in|Register) — kivaro\.example<\/title>/);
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

      // The authenticator-app key wraps between its groups of four, never inside one.
      await h.page.goto(`${BASE}/register?token=${inv.token}`);
      await h.page.click('#choose-totp');
      await h.page.locator('#qr-wrap img').waitFor();
      const groups = await h.page.locator('#secret-display span').evaluateAll((spans) =>
        spans.map((s) => ({ text: s.textContent, lines: s.getClientRects().length, top: s.getBoundingClientRect().top })));
      assert.equal(groups.length, 8);
      for (const g of groups) assert.equal(g.lines, 1, `group ${g.text} broken across lines`);
      assert.ok(new Set(groups.map((g) => g.top)).size > 1, 'the key needs more than one line at 320px');
      const overflow = await h.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `authenticator app: ${overflow}px wider than the screen`);
      await shot(h.page, 'register-totp-320');
      await h.assertClean();
    } finally {
      await h.close();
    }
  });
});
