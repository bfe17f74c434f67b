// The account page: a signed-in person adds and renames a passkey, removes the old one, ends
// another session and signs out; and the page when a change needs a fresh sign-in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE_MIN1, createInvite, launch, openPage, openRegister, shot, signInAs, sidCookie, sql,
} from './lib/harness.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

async function registerAndSignIn(h, base) {
  const inv = createInvite();
  inv.authenticator = await h.addAuthenticator();
  await openRegister(h, base, inv.token);
  await h.page.click('#choose-passkey');
  await h.page.click('#btn1');
  await h.page.locator('#done').waitFor({ state: 'visible' });
  await h.page.goto(`${base}/login?next=/account`);
  // Where passkeys are discoverable, the page's autofill request signs in on load by itself.
  const signedInOnLoad = await h.page
    .waitForURL((u) => u.pathname === '/account', { timeout: 3000 })
    .then(() => true, () => false);
  if (!signedInOnLoad) {
    await h.page.getByLabel('Email').fill(inv.email);
    await h.page.getByLabel('Email').press('Enter');
    await h.page.waitForURL((u) => u.pathname === '/account');
  }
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
      await h.assertClean();
    } finally {
      await h.close();
    }
  });
});
