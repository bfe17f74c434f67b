// The pages' shared browser code on its own, for the failures a real browser and service cannot
// be made to give on demand: an unknown refusal, a 429 without Retry-After, the browser's rarer
// passkey errors, an unreachable service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const source = readFileSync(
  join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'server', 'web', 'shared.js'), 'utf8');
const context = vm.createContext({
  URL, URLSearchParams, navigator: {}, document: {},
  window: { location: { origin: 'http://localhost:8080', search: '' } },
});
vm.runInContext(`${source}\nthis.shared = { describeFailure, Refusal, Notice };`, context);
const { describeFailure, Refusal, Notice } = context.shared;

const GENERIC = /^Something went wrong\. Please try again/;

test('refusals the table does not know, and waits, read as sentences', () => {
  const cases = [
    { name: 'unknown reason', e: new Refusal(418, 'teapot overflow', null), want: GENERIC },
    { name: 'empty reason', e: new Refusal(502, '', null), want: GENERIC },
    { name: 'inherited property name', e: new Refusal(400, 'constructor', null), want: GENERIC },
    { name: 'unreachable', e: new Refusal(0, '', null), want: /^The service couldn't be reached\./ },
    { name: 'rate limited, no Retry-After', e: new Refusal(429, 'rate limited', null), want: /^Too many attempts\. Please wait a while/ },
    { name: 'rate limited, seconds', e: new Refusal(429, 'rate limited', 20), want: /in 1 minute\.$/ },
    { name: 'rate limited, rounded up', e: new Refusal(429, 'rate limited', 61), want: /in 2 minutes\.$/ },
    { name: 'page notice', e: new Notice('Said as it is.'), want: /^Said as it is\.$/ },
    { name: 'a decoder fault', e: new TypeError('atob: invalid character'), want: GENERIC },
  ];
  for (const c of cases) assert.match(describeFailure(c.e, false), c.want, c.name);
});

test("the browser's passkey errors become sentences, not its own text", () => {
  const err = (name) => Object.assign(new Error(`${name}: technical text`), { name });
  const cases = [
    { name: 'NotAllowedError', creating: true, want: /^The passkey prompt was cancelled or timed out\. Try again/ },
    { name: 'NotAllowedError', creating: false, want: /cancelled or timed out, or this device has no passkey/ },
    { name: 'InvalidStateError', creating: true, want: /already holds a passkey for this account/ },
    { name: 'SecurityError', creating: false, want: /can't be used at this address/ },
    { name: 'AbortError', creating: false, want: /interrupted/ },
    { name: 'ConstraintError', creating: true, want: /can't make the passkey this site needs/ },
    { name: 'UnknownError', creating: true, want: GENERIC },
  ];
  for (const c of cases) {
    const text = describeFailure(err(c.name), c.creating);
    assert.match(text, c.want, c.name);
    assert.doesNotMatch(text, /technical text|Error/, c.name);
  }
});
