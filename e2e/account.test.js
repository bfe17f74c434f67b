// The account page: a signed-in person adds and renames a passkey, removes the old one, ends
// another session and signs out; and the page when a change needs a fresh sign-in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addTotpSecret, BASE_MIN1, createInvite, errorText, launch, openPage, openRegister, shot,
  signInAs, sidCookie, sql, totpCode,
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

  test('recent activity in words; a refused sign-in since the last visit is pointed out once', async () => {
    const base = BASE_MIN1;
    const h = await openPage(browser);
    const { page } = h;
    const stranger = await openPage(browser, { address: '198.19.33.7' });
    try {
      const inv = await registerAndSignIn(h, base);
      const items = page.locator('#activity li');
      await items.first().waitFor();
      assert.deepEqual(await page.locator('#activity li .what').allTextContents(),
                       ['Signed in with a passkey', 'Added a passkey']);
      assert.match(await items.first().locator('.meta').textContent(), /^Chrome on Linux · from 198\.18\./);
      assert.equal(await page.locator('#refused').isVisible(), false, 'nothing refused yet');

      // Someone else tries the account's app with a wrong code, from elsewhere.
      const uid = sql(`SELECT id FROM users WHERE email = :'email'`, { email: inv.email });
      const secret = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
      addTotpSecret(uid, secret);
      const good = totpCode(secret);
      await stranger.page.goto(`${base}/login`);
      await stranger.page.getByLabel('Email').fill(inv.email);
      await stranger.page.click('#loginCode');
      await stranger.page.getByLabel('Enter the 6-digit code from your authenticator app')
        .fill(good.slice(0, 5) + String((Number(good[5]) + 5) % 10));
      await stranger.page.click('#verifyCode');
      await errorText(stranger.page);

      // Opening the answer itself, as a link from elsewhere would have the browser do, is no look.
      const opened = await page.goto(`${base}/api/account/activity`);
      assert.equal((await opened.json()).refused_since, 1);
      await page.goto(`${base}/account`);
      const notice = page.locator('#refused');
      await notice.waitFor({ state: 'visible' });
      assert.match(await notice.textContent(),
                   /^A sign-in to your account was refused since your last visit\. If that wasn't you/);
      // At the top: straight under the name, before any section.
      assert.equal(await page.evaluate(() => document.querySelector('#who').nextElementSibling.id), 'refused');
      const refused = items.first();
      assert.equal(await refused.locator('.what').textContent(), 'A sign-in with a wrong app code was refusedNew');
      assert.match(await refused.locator('.meta').textContent(), /^Chrome on Linux · from 198\.19\.33\.7 · /);
      assert.equal(await refused.getAttribute('class'), 'refused');
      await shot(page, 'account-activity-refused');
      await notice.getByRole('link', { name: 'See Recent activity' }).click();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'activityTitle');

      // An action here adds its line at once and leaves the notice as it was.
      await page.click('#endOthers');
      await page.locator('#status').filter({ hasText: 'other session' }).waitFor();
      await page.locator('#activity li .what').filter({ hasText: 'Signed out everywhere else' }).waitFor();
      assert.equal(await notice.isVisible(), true);

      // Seen once, it is old news: the line stays, the notice and the mark go.
      await page.reload();
      await items.first().waitFor();
      assert.equal(await page.locator('#activity .new').count(), 0);
      assert.equal(await notice.isVisible(), false);
      assert.ok((await page.locator('#activity li .what').allTextContents())
        .includes('A sign-in with a wrong app code was refused'));

      // Past ten lines the rest folds behind one button.
      for (let i = 0; i < 12; i++) {
        sql(`INSERT INTO auth_events (user_id, type, ok, detail, ip, user_agent)
             VALUES (:'uid', 'login_finish', true, 'totp login success', '203.0.113.5',
                     'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1')`,
            { uid });
      }
      await page.reload();
      await items.first().waitFor();
      assert.equal(await items.first().locator('.what').textContent(), 'Signed in with an app code');
      assert.match(await items.first().locator('.meta').textContent(), /^Safari on iOS · from 203\.0\.113\.5 · /);
      assert.equal(await page.locator('#activity li:visible').count(), 10);
      await shot(page, 'account-activity');
      await page.click('#activityMore');
      assert.equal(await page.locator('#activity li:visible').count(), await items.count());
      assert.equal(await page.locator('#activityMore').isVisible(), false);
      await h.assertClean();
      await stranger.assertClean();
    } finally {
      await h.close();
      await stranger.close();
    }
  });
});
