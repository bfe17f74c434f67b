// An operator's recovery link for someone who lost their only passkey: the registration page adds
// a new passkey to the existing account, which then signs in with it; the link works once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  BASE_MIN1, DSN, addForeignPasskey, createUser, launch, openPage, shot, signInAs, sql, unique,
} from './lib/harness.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const kivaro = resolve(root, process.env.KIVARO_BIN || 'build/kivaro');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// `kivaro user recover`, as the operator runs it; the link it prints.
function recoverLink(email, base) {
  const out = execFileSync(kivaro, ['user', 'recover', email, '--url', base, '--json'], {
    env: { KIVARO_POSTGRES_DSN: DSN }, encoding: 'utf8',
  });
  return JSON.parse(out).url;
}

describe('recovery link', { skip: !BASE_MIN1 && 'the main service needs more than one factor' }, () => {
  test('adds a passkey to the existing account, which signs in with it; the link works once', async () => {
    const base = BASE_MIN1;
    const id = unique();
    const email = `e2e-rec-${id}@example.org`;
    const username = `rec${id}`;
    const uid = createUser({ email, username, status: 'active' });
    addForeignPasskey(uid);  // the lost one: no authenticator of the browser holds it
    const old = await openPage(browser);
    const h = await openPage(browser);
    const { page } = h;
    try {
      await signInAs(old, base, uid);
      assert.equal((await old.context.request.get(`${base}/whoami`)).status(), 200);

      const link = recoverLink(email, base);
      const auth = await h.addAuthenticator({ hasResidentKey: false });
      await page.goto(link);
      await page.locator('#form').waitFor({ state: 'visible' });
      assert.equal(await page.getByLabel('Email').inputValue(), email);
      assert.equal(await page.getByLabel('Username').inputValue(), username);
      await page.click('#choose-passkey');
      await page.click('#btn1');
      await page.locator('#done').waitFor({ state: 'visible' });
      await shot(page, 'recovery-complete');
      assert.equal((await h.credentials(auth)).length, 1);
      assert.equal(sql(`SELECT count(*) FROM users WHERE email = :'email'`, { email }), '1',
        'no second account');
      assert.equal(sql(`SELECT count(*) FROM webauthn_credentials WHERE user_id = :'uid'`,
        { uid: String(uid) }), '2');
      assert.equal(sql(`SELECT count(*) FROM auth_events WHERE user_id = :'uid' AND type = 'recovery_finish'`,
        { uid: String(uid) }), '1');
      assert.equal((await old.context.request.get(`${base}/whoami`)).status(), 401,
        'the sessions from before the recovery ended');
      await h.assertClean();

      // The new passkey signs in to the same account.
      await page.goto(`${base}/login`);
      await page.getByLabel('Email').fill(email);
      await page.getByLabel('Email').press('Enter');
      await page.waitForURL((u) => u.pathname !== '/login');
      const who = await h.context.request.get(`${base}/whoami`);
      assert.equal(who.status(), 200);
      assert.equal((await who.json()).user_id, uid);

      // Used: the page refuses the link a second time.
      await page.goto(link);
      await page.locator('#loading').filter({ hasText: 'already been used' }).waitFor();
      assert.equal(await page.locator('#form').isVisible(), false);
      await h.assertClean();
    } finally {
      await h.close();
      await old.close();
    }
  });
});
