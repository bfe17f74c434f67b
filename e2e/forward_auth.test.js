// An application behind nginx, guarded through forward authentication: a person who opens it
// without a session signs in on the service's page and lands back where they were going.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { BASE, addTotpSecret, createUser, launch, openPage, shot, totpCode, unique } from './lib/harness.js';

const PROTECTED = (process.env.E2E_PROTECTED_URL || '').replace(/\/+$/, '');
const SECRET = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

test('sign in through the redirect from a protected application', { skip: !PROTECTED && 'no E2E_PROTECTED_URL' }, async () => {
  const id = unique();
  const email = `e2e-fwd-${id}@example.org`;
  addTotpSecret(createUser({ email, username: `fwd${id}`, status: 'active' }), SECRET);

  const h = await openPage(browser);
  try {
    const original = `${PROTECTED}/wiki/Some%20Page?a=1&b=two`;
    await h.page.goto(original);
    // Sent to the sign-in page, which carries the original address.
    await h.page.waitForURL((u) => u.origin === BASE && u.pathname === '/login');
    assert.equal(new URL(h.page.url()).searchParams.get('rd'), original);
    // The page says where it will take the person back to.
    const back = h.page.locator('#returnTo');
    await back.waitFor();
    assert.equal(await back.textContent(), `Then you'll go back to ${new URL(PROTECTED).host}.`);
    await shot(h.page, 'login-return-to');

    await h.page.getByLabel('Email').fill(email);
    await h.page.click('#loginCode');
    await h.page.getByLabel('Enter the 6-digit code from your authenticator app').fill(totpCode(SECRET));
    await h.page.click('#verifyCode');

    // Back where they were going, and the application learns who they are.
    await h.page.waitForURL(original);
    const seen = JSON.parse(await h.page.locator('body').innerText());
    assert.equal(seen.path, '/wiki/Some%20Page?a=1&b=two');
    assert.equal(seen.headers['x-auth-user'], `fwd${id}`);
    assert.equal(seen.headers['x-auth-email'], email);
    assert.equal(h.sent.filter((s) => s.path === '/api/redirect-check').length, 1, 'the page asked the service');
    await h.assertClean();
  } finally {
    await h.close();
  }
});

test('a return address the service does not allow is ignored', async () => {
  const id = unique();
  const email = `e2e-fwd-${id}@example.org`;
  addTotpSecret(createUser({ email, username: `fwdx${id}`, status: 'active' }), SECRET);
  const h = await openPage(browser);
  try {
    await h.page.goto(`${BASE}/login?rd=${encodeURIComponent('https://evil.example/')}&next=/assets/site.css`);
    await h.page.getByLabel('Email').fill(email);
    await h.page.click('#loginCode');
    await h.page.getByLabel('Enter the 6-digit code from your authenticator app').fill(totpCode(SECRET));
    await h.page.click('#verifyCode');
    await h.page.waitForURL((u) => u.pathname !== '/login');
    const landed = new URL(h.page.url());
    assert.equal(landed.origin + landed.pathname, `${BASE}/assets/site.css`);
    await h.assertClean();
  } finally {
    await h.close();
  }
});
