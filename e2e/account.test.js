// The account page: a signed-in person adds and renames a passkey, removes the old one, ends
// another session and signs out; and the page when a change needs a fresh sign-in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE_MIN1, createInvite, errorText, launch, openPage, openRegister, shot, signInAs, sidCookie,
  sql, totpCode,
} from './lib/harness.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Registers a passkey, signs in with it from the registration page ("Sign in now" goes on to
// the site) and opens the account page.
async function registerAndSignIn(h, base) {
  const inv = createInvite();
  inv.authenticator = await h.addAuthenticator();
  await openRegister(h, base, inv.token);
  await h.page.click('#choose-passkey');
  await h.page.click('#btn1');
  await h.page.locator('#done').waitFor({ state: 'visible' });
  await h.page.getByRole('button', { name: 'Sign in now' }).click();
  await h.page.waitForURL((u) => u.pathname === '/');
  await h.page.getByRole('link', { name: 'Your account' }).click();
  await h.page.waitForURL((u) => u.pathname === '/account');
  return inv;
}

const passkeyItems = (page) => page.locator('#passkeys li');

describe('account page', { skip: !BASE_MIN1 && 'needs the one-factor service' }, () => {
  test('add, rename, remove a passkey, end another session, sign out', async () => {
    const base = BASE_MIN1;
    const h = await openPage(browser);
    const { page } = h;
    const other = await openPage(browser);
    try {
      const inv = await registerAndSignIn(h, base);
      await page.locator('#who').filter({ hasText: inv.email }).waitFor();
      await passkeyItems(page).first().waitFor();
      assert.equal(await passkeyItems(page).count(), 1);
      await shot(page, 'account-signed-in');

      // A second device: a new authenticator (the first one would be excluded).
      const uid = sql(`SELECT id FROM users WHERE email = :'email'`, { email: inv.email });
      const firstID = sql(`SELECT encode(id, 'base64') FROM webauthn_credentials WHERE user_id = :'uid'`,
                          { uid });
      await h.removeAuthenticator(inv.authenticator);
      await h.addAuthenticator({ transport: 'usb' });
      await page.getByLabel('Name for a new passkey (optional)').fill('Security key');
      await page.click('#addPasskey');
      await page.locator('#status').filter({ hasText: 'Passkey added.' }).waitFor();
      assert.equal(await passkeyItems(page).count(), 2);
      await shot(page, 'account-passkey-added');

      // Rename the new one.
      const second = passkeyItems(page).nth(1);
      await second.getByRole('button', { name: 'Rename' }).click();
      await second.getByLabel('New name').fill('  Blue key  ');
      await shot(page, 'account-rename');
      await second.getByLabel('New name').press('Enter');
      await page.locator('#status').filter({ hasText: 'Passkey renamed.' }).waitFor();
      assert.match(await passkeyItems(page).nth(1).textContent(), /Blue key/);
      assert.equal(sql(`SELECT name FROM webauthn_credentials WHERE user_id = :'uid' AND name IS NOT NULL`, { uid }),
                   'Blue key');

      // Remove the first; the browser's passkey provider is told which one is left (a stand-in
      // records the signal where Chromium has none of its own).
      await page.evaluate(() => {
        window.__accepted = [];
        PublicKeyCredential.signalAllAcceptedCredentials = async (o) => { window.__accepted.push(o); };
      });
      const first = passkeyItems(page).first();
      await first.getByRole('button', { name: 'Remove' }).click();
      await shot(page, 'account-confirm-remove');
      await first.getByRole('button', { name: 'Yes, remove it' }).click();
      await page.locator('#status').filter({ hasText: 'Passkey removed.' }).waitFor();
      assert.equal(await passkeyItems(page).count(), 1);
      assert.equal(sql(`SELECT count(*) FROM webauthn_credentials WHERE encode(id, 'base64') = :'id'`,
                       { id: firstID }), '0');
      const b64url = (b64) => b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
      const left = b64url(sql(`SELECT encode(id, 'base64') FROM webauthn_credentials WHERE user_id = :'uid'`, { uid }));
      const handle = b64url(sql(`SELECT encode(webauthn_handle, 'base64') FROM users WHERE id = :'uid'`, { uid }));
      assert.deepEqual(await page.evaluate(() => window.__accepted),
                       [{ rpId: 'localhost', userId: handle, allAcceptedCredentialIds: [left] }]);

      // The last one cannot go.
      await passkeyItems(page).first().getByRole('button', { name: 'Remove' }).click();
      await passkeyItems(page).first().getByRole('button', { name: 'Yes, remove it' }).click();
      await page.locator('#error').filter({ hasText: "You can't remove this" }).waitFor();
      await shot(page, 'account-last-passkey');

      // Another session, ended from here.
      await signInAs(other, base, Number(uid));
      await page.reload();
      await page.locator('#sessions li').nth(1).waitFor();
      assert.match(await page.locator('#sessions').textContent(), /this device/);
      await page.getByRole('button', { name: 'End this session' }).click();
      await page.locator('#status').filter({ hasText: 'Session ended.' }).waitFor();
      assert.equal(await page.locator('#sessions li').count(), 1);
      const ended = await other.context.request.get(`${base}/api/account`);
      assert.equal(ended.status(), 401);

      assert.equal(await page.getByRole('link', { name: 'Back to the site' }).getAttribute('href'), '/');
      await page.click('#signOut');
      await page.waitForURL((u) => u.pathname === '/login');
      assert.equal(await sidCookie(h.context, base), undefined);
      const gone = await page.context().request.get(`${base}/account`, { maxRedirects: 0 });
      assert.equal(gone.status(), 302);
      await h.assertClean();
    } finally {
      await h.close();
      await other.close();
    }
  });

  test('a change after an old sign-in offers to sign in again; narrow screen', async () => {
    const base = BASE_MIN1;
    const h = await openPage(browser, { width: 320, height: 700 });
    const { page } = h;
    try {
      const inv = await registerAndSignIn(h, base);
      await passkeyItems(page).first().waitFor();
      await shot(page, 'account-320');
      sql(`UPDATE sessions SET created_at = now() - interval '11 minutes'
           WHERE user_id = (SELECT id FROM users WHERE email = :'email')`, { email: inv.email });
      await page.click('#appSetup');
      await page.locator('#error').filter({ hasText: 'needs a recent sign-in' }).waitFor();
      const again = page.getByRole('link', { name: 'Sign in again' });
      assert.equal(await again.getAttribute('href'), '/login?next=/account');
      await shot(page, 'account-stale-320');
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 320, `no sideways scrolling (${width}px)`);

      // Once an action goes through, the offer goes.
      await page.getByLabel('Name for a new passkey (optional)').fill('Spare');
      await h.removeAuthenticator(inv.authenticator);
      await h.addAuthenticator();
      sql(`UPDATE sessions SET created_at = now()
           WHERE user_id = (SELECT id FROM users WHERE email = :'email')`, { email: inv.email });
      await page.click('#addPasskey');
      await page.locator('#status').filter({ hasText: 'Passkey added.' }).waitFor();
      assert.equal(await again.isVisible(), false);
      assert.equal(await page.locator('#error').isVisible(), false);
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('the authenticator app: a wrong code says so, removal asks first; this computer by name', async () => {
    const base = BASE_MIN1;
    // Speaking from the loopback, as someone trying the service on their own machine does.
    const h = await openPage(browser, { address: '127.0.0.1' });
    const { page } = h;
    try {
      const inv = await registerAndSignIn(h, base);
      const uid = sql(`SELECT id FROM users WHERE email = :'email'`, { email: inv.email });
      await page.locator('#sessions li').first().waitFor();
      assert.match(await page.locator('#sessions').textContent(), /From this computer · signed in /);
      // What KIVARO_AUDIT_ADDRESSES=network and =keyed leave in the row reads as such.
      for (const [ip, says] of [['192.0.2.0/24', 'From 192.0.2.0/24 · '], ['k:0123456789abcdef', 'From a hidden address · ']]) {
        sql(`UPDATE sessions SET ip = :'ip' WHERE user_id = :'uid'`, { ip, uid });
        await page.reload();
        await page.locator('#sessions li').first().waitFor();
        assert.ok((await page.locator('#sessions').textContent()).includes(says), says);
      }
      // One primary button in each section; every other one looks secondary.
      const primaries = await page.locator('main section').evaluateAll((sections) => sections.map((sec) =>
        [...sec.querySelectorAll('button, a.btn')].filter((b) => b.offsetParent !== null &&
          !b.classList.contains('secondary') && !b.classList.contains('danger')).length));
      assert.ok(primaries.every((n) => n <= 1), JSON.stringify(primaries));

      await page.click('#appSetup');
      const img = page.locator('#appQR img');
      await img.waitFor();
      assert.equal((await img.boundingBox()).width, 280, 'the QR code at the registration page\'s size');
      const line = (await page.locator('#appSecret').textContent()).trim();
      assert.match(line, /^([A-Z2-7]{4} ){7}[A-Z2-7]{4}$/, `secret line: ${line}`);
      assert.equal(await page.locator('#appSetup').isVisible(), false, 'one primary button: Confirm');
      await shot(page, 'account-app-setup');

      const secret = line.replace(/ /g, '');
      const good = totpCode(secret);
      const code = page.getByLabel('Enter the 6-digit code the app shows');
      await code.fill(good.slice(0, 5) + String((Number(good[5]) + 5) % 10));
      await code.press('Enter');
      assert.match(await errorText(page), /^That code didn't match\./);
      assert.equal(await page.getByRole('link', { name: 'Sign in again' }).isVisible(), false);
      await shot(page, 'account-app-wrong-code');

      await code.fill(totpCode(secret));
      await page.click('#appConfirm');
      await page.locator('#status').filter({ hasText: 'Your authenticator app is set up.' }).waitFor();
      assert.equal(await page.locator('#error').isVisible(), false);
      assert.equal(sql(`SELECT count(*) FROM totp_secrets WHERE user_id = :'uid' AND verified`, { uid }), '1');
      assert.equal(await page.locator('#appSetup').textContent(), 'Replace the app');
      await shot(page, 'account-app-set-up');

      // Removing asks first; keeping it changes nothing.
      await page.click('#appRemove');
      assert.equal(await page.locator('#appRemoveConfirm').isVisible(), true);
      await shot(page, 'account-app-confirm-remove');
      await page.getByRole('button', { name: 'Keep it' }).click();
      assert.equal(await page.locator('#appRemoveConfirm').isVisible(), false);
      assert.equal(sql(`SELECT count(*) FROM totp_secrets WHERE user_id = :'uid'`, { uid }), '1');
      assert.equal(h.sent.filter((s) => s.method === 'DELETE').length, 0, 'nothing removed yet');

      await page.click('#appRemove');
      await page.locator('#appRemoveConfirm').getByRole('button', { name: 'Yes, remove it' }).click();
      await page.locator('#status').filter({ hasText: 'Authenticator app removed.' }).waitFor();
      assert.equal(sql(`SELECT count(*) FROM totp_secrets WHERE user_id = :'uid'`, { uid }), '0');
      assert.equal(await page.locator('#appState').textContent(), 'No authenticator app is set up.');
      await h.assertClean();
    } finally {
      await h.close();
    }
  });
});
