// Whole journeys through the two pages: an invited person registers (passkeys or an
// authenticator app), then signs in and reaches the protected site.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE_MIN1, BASE_MIN2, createInvite, decodeQR, errorText, inviteConsumed, launch, openPage,
  openRegister, shot, sidCookie, totpCode,
} from './lib/harness.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Signs in on /login with whatever authenticator the tab holds (Enter in the e-mail field
// starts the passkey ceremony) and waits for the page to move on to the site.
async function passkeySignIn(h, base, email) {
  await h.page.goto(`${base}/login`);
  await h.page.getByLabel('Email').fill(email);
  await h.page.getByLabel('Email').press('Enter');
  await h.page.waitForURL((u) => u.pathname !== '/login');
}

describe('passkey registration', { skip: !BASE_MIN1 && 'the main service needs more than one factor' }, () => {
  test('an invited person registers a passkey, signs in and reaches the site', async () => {
    const base = BASE_MIN1;
    const inv = createInvite();
    const h = await openPage(browser);
    const { page } = h;
    try {
      // A credential the authenticator cannot keep as discoverable: its assertions carry no
      // user handle, which the page must then leave out.
      const auth = await h.addAuthenticator({ hasResidentKey: false });

      await openRegister(h, base, inv.token);
      assert.equal(await page.getByLabel('Email').inputValue(), inv.email);
      assert.equal(await page.getByLabel('Username').inputValue(), inv.username);
      assert.equal(await page.getByLabel('Email').getAttribute('readonly'), '');
      await shot(page, 'register-form');

      await page.click('#choose-passkey');
      assert.equal(await page.locator('#method-chooser').isVisible(), false);
      assert.equal(await page.locator('#step1').isVisible(), true);
      assert.equal(await page.locator('#step2').isVisible(), false, 'no second step shown up front');
      // "Register" is the heading's word alone, and the step speaks of passkeys, not of
      // authenticators.
      const words = await page.locator('main').innerText();
      assert.equal(words.match(/\bRegister\b/g).length, 1, words);
      assert.doesNotMatch(words, /authenticator/i);
      await shot(page, 'register-passkey-step1');

      // A double click starts one ceremony only.
      await page.dblclick('#btn1');
      await page.locator('#done').waitFor({ state: 'visible' });
      await shot(page, 'register-complete');

      assert.match(await page.locator('#done').textContent(), /Registration complete! You can now sign in\./);
      assert.equal(await page.getByRole('button', { name: 'Sign in now' }).isVisible(), true);
      assert.equal(await page.locator('#webauthn-flow').isVisible(), false);
      assert.equal(await page.locator('#step2').isVisible(), false, 'step 2 never shows with one factor');
      assert.equal(new URL(page.url()).pathname, '/register', 'the page does not navigate');
      assert.equal(await sidCookie(h.context, base), undefined, 'registration signs nobody in');

      const [begin] = h.posts('/auth/webauthn/register/begin');
      const [finish] = h.posts('/auth/webauthn/register/finish');
      assert.equal(h.posts('/auth/webauthn/register/begin').length, 1);
      assert.deepEqual(begin.body, { email: inv.email, username: inv.username, invite_token: inv.token });
      assert.equal(finish.body.invite_token, inv.token);
      assert.match(finish.body.txn_id, /^[0-9a-f]{32}$/);
      const cred = finish.body.response;
      assert.equal(cred.rawId, cred.id);
      assert.equal(cred.type, 'public-key');
      assert.deepEqual(Object.keys(cred.response).sort(), ['attestationObject', 'clientDataJSON']);
      for (const v of Object.values(cred.response)) assert.match(v, /^[A-Za-z0-9_-]+$/, 'base64url, no padding');
      assert.equal(inviteConsumed(inv.token), true);
      await h.assertClean();

      // The link is spent now.
      await page.reload();
      await page.locator('#loading').filter({ hasText: 'already been used' }).waitFor();
      assert.equal(await page.locator('#form').isVisible(), false);

      const [stored] = await h.credentials(auth);
      assert.equal(stored.isResidentCredential, false);
      await passkeySignIn(h, base, inv.email);
      assert.equal(new URL(page.url()).pathname, '/', 'signed in, the page goes on to the site');
      await shot(page, 'login-success-site');
      const login = h.posts('/auth/webauthn/login/finish')[0].body;
      assert.equal(login.response.rawId, login.response.id);
      assert.deepEqual(Object.keys(login.response.response).sort(),
        ['authenticatorData', 'clientDataJSON', 'signature']);
      const sid = await sidCookie(h.context, base);
      assert.ok(sid, 'sign-in sets the session cookie');
      await h.assertClean();

      assert.match(await page.locator('body').innerText(), new RegExp(inv.username));
      const who = await h.context.request.get(`${base}/whoami`);
      assert.equal(who.status(), 200);
      const me = await who.json();
      assert.equal(me.username, inv.username);
      assert.equal(me.email, inv.email);
      assert.deepEqual(me.roles, ['player']);
    } finally {
      await h.close();
    }
  });
});

describe('two factors needed', { skip: !BASE_MIN2 && 'no service needing two factors (E2E_BASE_URL_MIN2 or E2E_MIN_CREDENTIALS=2)' }, () => {
  test('step 1 registers, a second authenticator in step 2 completes and signs in', async () => {
    const base = BASE_MIN2;
    const inv = createInvite();
    const h = await openPage(browser);
    const { page } = h;
    try {
      const first = await h.addAuthenticator();
      await openRegister(h, base, inv.token);
      await page.click('#choose-passkey');
      await page.click('#btn1');
      await page.locator('#btn1', { hasText: '✓ Registered' }).waitFor();
      assert.deepEqual(await page.locator('#step1').evaluate((e) => [...e.classList]), ['step', 'done']);
      assert.deepEqual(await page.locator('#step2').evaluate((e) => [...e.classList]), ['step', 'active']);
      assert.equal(await page.locator('#btn1').isDisabled(), true);
      assert.equal(await page.locator('#btn2').isEnabled(), true);
      assert.equal(await page.locator('#done').isVisible(), false);
      await shot(page, 'register-step2');

      // The backup device: a different authenticator.
      await h.removeAuthenticator(first);
      const second = await h.addAuthenticator();
      await page.click('#btn2');
      await page.locator('#done').waitFor({ state: 'visible' });
      await shot(page, 'register-two-factors-complete');

      // Every request of both steps carries the invitation, so only its holder can go on.
      const calls = [...h.posts('/auth/webauthn/register/begin'), ...h.posts('/auth/webauthn/register/finish')];
      assert.equal(calls.length, 4);
      for (const c of calls) assert.equal(c.body.invite_token, inv.token);
      assert.equal((await h.credentials(second)).length, 1);
      await h.assertClean();

      // One more tap signs in with the new passkey and goes on to the site.
      await page.getByRole('button', { name: 'Sign in now' }).click();
      await page.waitForURL((u) => u.pathname === '/');
      assert.ok(await sidCookie(h.context, base), 'signed in');
      assert.deepEqual(h.posts('/auth/webauthn/login/begin')[0].body, { email: inv.email });
      assert.match(await page.locator('body').innerText(), new RegExp(inv.username));
      await shot(page, 'site-signed-in');
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('an authenticator app first, then a passkey as the second step', async () => {
    const base = BASE_MIN2;
    const inv = createInvite();
    const h = await openPage(browser);
    const { page } = h;
    try {
      await h.addAuthenticator();
      await openRegister(h, base, inv.token);
      await page.click('#choose-totp');
      await page.locator('#qr-wrap img').waitFor();
      const secret = (await page.locator('#secret-display').textContent()).replace(/ /g, '');
      await page.getByLabel('Enter the 6-digit code from your app').fill(totpCode(secret));
      await page.click('#totp-verify');
      // The account is still pending: the passkey step appears as the second one.
      await page.locator('#step2').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#totp-flow').isVisible(), false);
      assert.equal(await page.locator('#error').isVisible(), false);
      assert.equal(await page.locator('#btn1').isDisabled(), true);
      assert.match(await page.locator('#step1').innerText(), /Authenticator app set up/);
      assert.equal(await page.locator('#btn2').textContent(), 'Create a passkey', 'the first passkey, not a second');
      assert.equal(await page.locator('#done').isVisible(), false);
      await shot(page, 'register-totp-then-passkey');

      await page.click('#btn2');
      await page.locator('#done').waitFor({ state: 'visible' });
      await h.assertClean();

      await page.reload();
      await page.locator('#loading').filter({ hasText: 'already been used' }).waitFor();
    } finally {
      await h.close();
    }
  });
});

describe('authenticator app', { skip: !BASE_MIN1 && 'the main service needs more than one factor' }, () => {
  test('enrol with the QR code secret, then sign in with a code', async (t) => {
    const base = BASE_MIN1;
    const inv = createInvite();
    const h = await openPage(browser);
    const { page } = h;
    let secret;
    try {
      await t.test('enrolment', async () => {
        await openRegister(h, base, inv.token);
        await page.click('#choose-totp');
        const img = page.locator('#qr-wrap img');
        await img.waitFor();
        assert.equal(await img.getAttribute('alt'), 'QR code');
        assert.match(await img.getAttribute('src'), /^data:image\/svg\+xml;base64,/);
        assert.equal(await page.getByText('Scan this QR code with your authenticator app').isVisible(), true);
        // The key in groups of four, as the app may take it with or without the spaces.
        const line = (await page.locator('#secret-display').textContent()).trim();
        assert.match(line, /^([A-Z2-7]{4} ){7}[A-Z2-7]{4}$/, `secret line: ${line}`);
        secret = line.replace(/ /g, '');
        assert.deepEqual(h.posts('/auth/totp/setup/begin')[0].body,
          { email: inv.email, username: inv.username, invite_token: inv.token });
        await shot(page, 'register-totp');

        const uri = await decodeQR(img);
        if (uri !== null) {
          assert.match(uri, /^otpauth:\/\/totp\//);
          assert.equal(new URL(uri).searchParams.get('secret'), secret, 'the QR code holds the shown secret');
        }

        // Nothing typed: nothing sent.
        await page.click('#totp-verify');
        assert.equal(await errorText(page), 'Enter the 6-digit code.');
        assert.equal(h.posts('/auth/totp/setup/finish').length, 0);

        const good = totpCode(secret);
        const wrong = good.slice(0, 5) + String((Number(good[5]) + 5) % 10);
        const code = page.getByLabel('Enter the 6-digit code from your app');
        await code.fill(wrong);
        await code.press('Enter');
        assert.match(await errorText(page), /^That code didn't match\./);
        await shot(page, 'register-totp-wrong-code');

        await code.fill(totpCode(secret));
        await page.click('#totp-verify');
        await page.locator('#done').waitFor({ state: 'visible' });
        assert.equal(await page.locator('#error').isVisible(), false);
        // No passkey to sign in with: the link leads to the sign-in page, the address filled in.
        const onward = page.getByRole('link', { name: 'Sign in now' });
        assert.equal(await onward.getAttribute('href'), `/login?email=${encodeURIComponent(inv.email)}`);
        assert.equal(await page.getByRole('button', { name: 'Sign in now' }).isVisible(), false);
        await shot(page, 'register-totp-complete');
        const finishes = h.posts('/auth/totp/setup/finish');
        assert.equal(finishes.length, 2);
        assert.equal(finishes[1].body.email, inv.email);
        assert.equal(finishes[1].body.invite_token, inv.token);
        assert.equal(inviteConsumed(inv.token), true);
        await h.assertClean();
      });

      await t.test('code sign-in', async () => {
        assert.ok(secret, 'enrolment ran');
        // Sent to a page of the site before signing in: it comes back there.
        const next = '/assets/site.css?v=2';
        await page.goto(`${base}/login?next=${encodeURIComponent(next)}&email=${encodeURIComponent(inv.email)}`);
        assert.equal(await page.getByLabel('Email').inputValue(), inv.email, 'the address comes filled in');
        await page.click('#loginCode');
        const code = page.getByLabel('Enter the 6-digit code from your authenticator app');
        assert.equal(await page.locator('#email-section').isVisible(), false);
        assert.equal(await page.locator('#codeAccount').textContent(), inv.email, 'the code form names the account');
        assert.equal(await code.evaluate((e) => e === document.activeElement), true, 'focus moves to the code');
        await shot(page, 'login-code');

        // Back empties the code and returns to the e-mail view.
        await code.fill('123');
        await page.click('#backToEmail');
        assert.equal(await page.locator('#email-section').isVisible(), true);
        assert.equal(await page.locator('#code-section').isVisible(), false);
        await page.click('#loginCode');
        assert.equal(await code.inputValue(), '');

        await code.fill('   ');
        await code.press('Enter');
        assert.equal(await errorText(page), 'Enter the 6-digit code.');
        assert.equal(h.posts('/auth/totp/login').length, 0, 'only blanks: nothing sent');

        // Sent trimmed; a double click sends it once; the refusal keeps the code view open.
        await code.fill(' 1234 ');
        await page.dblclick('#verifyCode');
        assert.match(await errorText(page), /^That code didn't match\./);
        assert.equal(h.posts('/auth/totp/login').length, 1);
        assert.deepEqual(h.posts('/auth/totp/login')[0].body, { email: inv.email, code: '1234' });
        assert.equal(await page.locator('#code-section').isVisible(), true);
        await shot(page, 'login-code-wrong');

        // The code that confirmed the app is used up: the app's next one signs in.
        await code.fill(totpCode(secret, Date.now() + 30000));
        await code.press('Enter');
        await page.waitForURL((u) => u.pathname !== '/login');
        const landed = new URL(page.url());
        assert.equal(landed.pathname + landed.search, next);
        assert.ok(await sidCookie(h.context, base));
        await h.assertClean();

        const who = await h.context.request.get(`${base}/whoami`);
        assert.equal((await who.json()).username, inv.username);
      });
    } finally {
      await h.close();
    }
  });
});
