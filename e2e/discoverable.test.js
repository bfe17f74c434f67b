// Passkey sign-in without an address: the "Sign in with a passkey" button, the background request
// that offers passkeys in the e-mail field's suggestions, and the signals that keep the browser's
// passkey provider in step with what the site knows.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE_MIN1, createInvite, errorText, launch, openPage, openRegister, shot, sidCookie, sql,
} from './lib/harness.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const b64url = (b64) => b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

// Records every navigator.credentials.get the page makes (its mediation, whether its signal was
// aborted, how it settled) and every Level 3 signal, in Node, so that the records survive the
// page moving on. `signals`: "wrap" records the browser's own methods (or stand-ins where it has
// none), "remove" takes them and autofill away, as in a browser without them. `conditional`:
// "real" lets the virtual authenticator answer the background request at once, as if the person
// chose the passkey from the suggestions; "hold" keeps it pending as a browser does until then;
// "fail" makes it fail at once.
async function instrument(h, { signals = 'wrap', conditional = 'real' } = {}) {
  const gets = [];
  const sent = [];
  await h.page.exposeFunction('__recordGet', (i, what) => {
    if (what === 'start') gets[i] = { aborted: false, settled: null };
    else if (what === 'aborted') gets[i].aborted = true;
    else if (what.startsWith('mediation:')) gets[i].mediation = what.slice(10);
    else gets[i].settled = what;
  });
  await h.page.exposeFunction('__recordSignal', (method, options) => { sent.push({ method, options }); });
  await h.page.addInitScript(({ signals, conditional }) => {
    const creds = navigator.credentials;
    const get = creds.get.bind(creds);
    let n = 0;
    creds.get = (options) => {
      const i = n++;
      window.__recordGet(i, 'start');
      window.__recordGet(i, `mediation:${options.mediation || 'optional'}`);
      options.signal?.addEventListener('abort', () => window.__recordGet(i, 'aborted'));
      let p;
      if (options.mediation === 'conditional' && conditional === 'hold') {
        p = new Promise((_, reject) => options.signal.addEventListener('abort',
          () => reject(new DOMException('aborted', 'AbortError'))));
      } else if (options.mediation === 'conditional' && conditional === 'fail') {
        p = Promise.reject(new DOMException('nothing chosen', 'NotAllowedError'));
      } else {
        p = get(options);
      }
      p.then(() => window.__recordGet(i, 'resolved'), (e) => window.__recordGet(i, `rejected ${e.name}`));
      return p;
    };
    const pkc = window.PublicKeyCredential;
    for (const m of ['signalAllAcceptedCredentials', 'signalCurrentUserDetails', 'signalUnknownCredential']) {
      if (signals === 'remove') {
        delete pkc[m];
        continue;
      }
      const own = typeof pkc[m] === 'function' ? pkc[m].bind(pkc) : null;
      pkc[m] = async (options) => {
        await window.__recordSignal(m, options);
        if (own) await own(options).catch(() => {});
      };
    }
    if (signals === 'remove') delete pkc.isConditionalMediationAvailable;
  }, { signals, conditional });
  return { gets, sent };
}

// Registers a discoverable passkey for a new invitation through the registration page.
async function registerDiscoverable(h, base) {
  const inv = createInvite();
  const auth = await h.addAuthenticator();
  await openRegister(h, base, inv.token);
  await h.page.click('#choose-passkey');
  await h.page.click('#btn1');
  await h.page.locator('#done').waitFor({ state: 'visible' });
  const [cred] = await h.credentials(auth);
  return { inv, auth, cred };
}

const until = async (what, check) => {
  for (let i = 0; i < 100; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
};

describe('sign-in without an address', { skip: !BASE_MIN1 && 'the main service needs more than one factor' }, () => {
  test('a passkey chosen from the suggestions signs in, and the provider hears which passkeys remain', async () => {
    const base = BASE_MIN1;
    const h = await openPage(browser);
    const { page } = h;
    try {
      const rec = await instrument(h);
      const { inv, cred } = await registerDiscoverable(h, base);
      assert.equal(cred.isResidentCredential, true, 'registration asked for a discoverable passkey');
      const credentialId = b64url(cred.credentialId);
      const userId = b64url(cred.userHandle);

      // Signed out, the page starts its background request on load; the virtual authenticator
      // answers it as a person picking the passkey from the suggestions would.
      await page.goto(`${base}/login`);
      await page.waitForURL((u) => u.pathname !== '/login');
      assert.ok(await sidCookie(h.context, base), 'signed in');
      assert.deepEqual(rec.gets.map((g) => [g.mediation, g.settled]), [['conditional', 'resolved']]);
      const [finish] = h.posts('/auth/passkey/finish');
      assert.equal(finish.body.response.id, credentialId);
      assert.equal(finish.body.response.response.userHandle, userId);
      assert.equal(h.posts('/auth/webauthn/login/begin').length, 0, 'no address was sent');
      assert.deepEqual(rec.sent.map((s) => s.method).sort(), ['signalAllAcceptedCredentials', 'signalCurrentUserDetails']);
      const byName = Object.fromEntries(rec.sent.map((s) => [s.method, s.options]));
      assert.deepEqual(byName.signalAllAcceptedCredentials,
        { rpId: 'localhost', userId, allAcceptedCredentialIds: [credentialId] });
      assert.deepEqual(byName.signalCurrentUserDetails,
        { rpId: 'localhost', userId, name: inv.username, displayName: inv.username });
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('the button signs in with the address field empty; every other ceremony aborts the background request first', async () => {
    const base = BASE_MIN1;
    const h = await openPage(browser);
    const { page } = h;
    try {
      const rec = await instrument(h, { conditional: 'hold' });
      const { inv, cred } = await registerDiscoverable(h, base);
      const credentialId = b64url(cred.credentialId);
      const email = page.getByLabel('Email');
      const button = page.getByRole('button', { name: 'Sign in with a passkey' });
      const pending = (k) => until(`background request ${k}`, () => rec.gets.length === k &&
        rec.gets[k - 1]?.mediation === 'conditional');

      await page.goto(`${base}/login`);
      assert.equal(await email.getAttribute('autocomplete'), 'username webauthn');
      assert.ok((await button.boundingBox()).y < (await email.boundingBox()).y, 'the button stands above the e-mail form');
      await pending(1);
      await shot(page, 'login-discoverable');
      assert.equal(await email.inputValue(), '');
      await button.click();
      await page.waitForURL((u) => u.pathname !== '/login');
      assert.ok(await sidCookie(h.context, base), 'signed in');
      assert.deepEqual(rec.gets.map((g) => [g.mediation, g.aborted, g.settled]),
        [['conditional', true, 'rejected AbortError'], ['optional', false, 'resolved']]);
      assert.equal(h.posts('/auth/passkey/finish')[0].body.response.id, credentialId);
      assert.equal(rec.sent.length, 2);
      await h.assertClean();

      // The e-mail form, signed out again.
      await h.context.clearCookies();
      rec.gets.length = 0;
      await page.goto(`${base}/login`);
      await pending(1);
      await email.fill(inv.email);
      await page.click('#loginPasskey');
      await page.waitForURL((u) => u.pathname !== '/login');
      assert.deepEqual(rec.gets.map((g) => [g.mediation, g.aborted, g.settled]),
        [['conditional', true, 'rejected AbortError'], ['optional', false, 'resolved']]);
      await h.assertClean();

      // The code view leaves the first view; coming back starts a new background request.
      await h.context.clearCookies();
      rec.gets.length = 0;
      await page.goto(`${base}/login`);
      await pending(1);
      await email.fill(inv.email);
      await page.click('#loginCode');
      await until('the abort', () => rec.gets[0].aborted);
      await page.click('#backToEmail');
      await pending(2);

      // The passkey is removed on the server: the page says so and tells the provider.
      sql(`DELETE FROM webauthn_credentials WHERE user_id = (SELECT id FROM users WHERE email = :'email')`,
          { email: inv.email });
      rec.sent.length = 0;
      await button.click();
      assert.match(await errorText(page), /isn't known here any more/);
      assert.deepEqual(rec.sent, [{ method: 'signalUnknownCredential', options: { rpId: 'localhost', credentialId } }]);
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal(await sidCookie(h.context, base), undefined);
      await pending(4);  // the page is ready again, autofill included
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('a browser without the signals or autofill signs in all the same', async () => {
    const base = BASE_MIN1;
    const h = await openPage(browser);
    const { page } = h;
    try {
      const rec = await instrument(h, { signals: 'remove' });
      await registerDiscoverable(h, base);
      await page.goto(`${base}/login`);
      assert.equal(await page.evaluate(() => typeof PublicKeyCredential.signalUnknownCredential), 'undefined');
      await page.getByRole('button', { name: 'Sign in with a passkey' }).click();
      await page.waitForURL((u) => u.pathname !== '/login');
      assert.ok(await sidCookie(h.context, base));
      assert.deepEqual(rec.gets.map((g) => g.mediation), ['optional'], 'no background request without autofill');
      assert.deepEqual(rec.sent, []);
      await h.assertClean();
    } finally {
      await h.close();
    }
  });

  test('a background request that fails says nothing', async () => {
    const base = BASE_MIN1;
    const h = await openPage(browser);
    const { page } = h;
    try {
      const rec = await instrument(h, { conditional: 'fail' });
      await h.addAuthenticator();
      await page.goto(`${base}/login`);
      await until('the background request to fail', () => rec.gets[0]?.settled === 'rejected NotAllowedError');
      await page.waitForTimeout(200);
      assert.equal(await page.locator('#error').isVisible(), false);
      assert.equal(h.posts('/auth/passkey/finish').length, 0);
      await h.assertClean();
    } finally {
      await h.close();
    }
  });
});
