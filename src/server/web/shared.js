// The browser code both pages share. The build splices this file into each page's one script
// (in place of its "@include" line), so every page stays a single self-contained document.

// ---- bytes -------------------------------------------------------------------------------

function b64urlToBuf(text) {
  if (typeof text !== "string") throw new TypeError("Expected base64url text.");
  let s = text;
  while (s.length % 4 !== 0) s += "=";
  s = s.replace(/-/g, "+").replace(/_/g, "/");
  const bin = atob(s);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

function bufToB64url(buf) {
  const bytes = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
  let bin = "";
  for (let i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// ---- talking to the service -------------------------------------------------------------

// The service said no. `reason` is its own short text (the plain-text body, or the "error"
// member of a JSON answer); the sentence a person reads is chosen from it, never from the
// status line, which HTTP/2 does not even carry. Status 0: the service could not be reached.
class Refusal extends Error {
  constructor(status, reason, retryAfter, data) {
    super(reason || "refused (" + status + ")");
    this.name = "Refusal";
    this.status = status;
    this.reason = reason;
    this.retryAfter = retryAfter;
    this.data = data && typeof data === "object" ? data : null;  // a JSON answer's other members
  }
}

// A message already written for people, shown as it is.
class Notice extends Error {
  constructor(message) {
    super(message);
    this.name = "Notice";
  }
}

async function request(url, init) {
  let res;
  try {
    res = await fetch(url, Object.assign({ credentials: "same-origin" }, init));
  } catch (_) {
    throw new Refusal(0, "", null);
  }
  const text = await res.text().catch(() => "");
  let data = null;
  try {
    data = JSON.parse(text);
  } catch (_) {
    data = null;
  }
  if (!res.ok) {
    const reason = data && typeof data.error === "string" ? data.error : text;
    const wait = Number.parseInt(res.headers.get("Retry-After") || "", 10);
    throw new Refusal(res.status, reason.trim(), Number.isFinite(wait) ? wait : null, data);
  }
  return data && typeof data === "object" ? data : {};
}

function postJSON(url, body) {
  return request(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

function getJSON(url) {
  return request(url, { method: "GET" });
}

// ---- what people read --------------------------------------------------------------------

function minutesText(seconds) {
  const minutes = Math.max(1, Math.ceil(seconds / 60));
  return minutes === 1 ? "1 minute" : minutes + " minutes";
}

const NOT_ACTIVE = "This account isn't ready yet: its registration was never finished. " +
  "Open your invitation link again to finish it, then sign in.";
const TRY_AGAIN_PAGE = "Something went wrong on this page. Reload it and try again.";
const TAKEN = "This account is already set up. Go to the sign-in page and sign in.";

// Every refusal the sign-in and registration routes give, by the service's own text.
const REFUSALS = {
  "invalid code": "That code didn't match. Type the code your authenticator app shows right " +
    "now for this site, and check that your phone's clock is set automatically.",
  "rate limited": (r) => r.retryAfter > 0
    ? "Too many attempts. Please try again in " + minutesText(r.retryAfter) + "."
    : "Too many attempts. Please wait a while and try again.",
  "code sign-in locked": "Too many wrong codes were typed for this account, so signing in " +
    "with a code is paused. Sign in with your passkey, or ask the site's operator to unlock it.",
  "account registration incomplete": NOT_ACTIVE,
  "account registration incomplete; add another authenticator": NOT_ACTIVE,
  "invalid credentials": "No account with an authenticator app was found for this email " +
    "address. Check the address, or sign in with your passkey instead.",
  "login failed": "That passkey wasn't accepted for this account. Try again, or use another " +
    "passkey you registered.",
  "transaction expired or unknown": "That took too long and the request expired. Please try again.",
  "invalid assertion response": "Your browser's passkey answer couldn't be read. Please try " +
    "again, or use another browser.",
  "invalid credential response": "Your browser's passkey answer couldn't be read. Please try " +
    "again, or use another browser.",
  "credential verification failed": "The new passkey couldn't be verified. Please try again, " +
    "or use another device or security key.",
  "email is required": "Enter your email.",
  "email and code are required": "Enter your email and the 6-digit code.",
  "txn_id and response are required": TRY_AGAIN_PAGE,
  "invalid body": TRY_AGAIN_PAGE,
  "registration requires an invite": "Registering needs an invitation. Open the invitation " +
    "link you were sent.",
  "invalid or expired invite": "This invitation can't be used any more: it has expired or was " +
    "already used. Ask for a new one.",
  "email or username already taken": "An account with this email address or username already " +
    "exists. If it's yours, sign in; otherwise ask for a new invitation.",
  "account already exists; use /auth/webauthn/login": TAKEN,
  "account already exists; use /login": TAKEN,
  "no TOTP secret found; start setup first": "The authenticator app set-up hasn't started. " +
    "Reload this page and choose the authenticator app again.",
  "username must be 3-20 characters": "The username in this invitation can't be used: it must " +
    "be 3 to 20 characters long. Ask for a new invitation.",
  "username contains invalid characters; allowed: letters, digits, underscore, hyphen":
    "The username in this invitation can't be used: only letters, digits, underscores and " +
    "hyphens are allowed. Ask for a new invitation.",
  "username must start with a letter or digit": "The username in this invitation can't be " +
    "used: it must start with a letter or a digit. Ask for a new invitation.",
  "username is reserved": "The username in this invitation is reserved. Ask for a new invitation.",
  "missing Origin header": "Your browser didn't say which site this page came from, so the " +
    "request was refused. Please use an up-to-date browser.",
  "cross-origin request blocked": "This page was opened at an address the service doesn't " +
    "accept. Open it at the site's usual address and try again.",
  "internal server error": "Something went wrong on our side. Please try again in a moment.",
  // Sign-in with a passkey chosen without an address.
  "unknown credential": "This passkey isn't known here any more: it may have been removed " +
    "from your account. Choose another passkey, or sign in with your email.",
  "account not active": NOT_ACTIVE,
  // The invitation check answers in JSON with these texts.
  "token is required": "This page needs the invitation link you were sent.",
  "invite not found": "This invitation link isn't valid. Check that you opened the whole link, " +
    "or ask for a new invitation.",
  "this invite has already been used": "This invitation has already been used. If you " +
    "registered with it, sign in; otherwise ask for a new invitation.",
  "this invite has expired": "This invitation has expired. Ask for a new one.",
};

const UNREACHABLE = "The service couldn't be reached. Check your connection and try again.";
const UNEXPECTED = "Something went wrong. Please try again, and ask the site's operator if it " +
  "keeps happening.";

// The browser's own passkey errors, by name; `creating` tells registration from sign-in.
function passkeySentence(name, creating) {
  switch (name) {
    case "NotAllowedError":
      return creating
        ? "The passkey prompt was cancelled or timed out. Try again when you're ready."
        : "The passkey prompt was cancelled or timed out, or this device has no passkey for " +
          "this account. Try again, or sign in with a code.";
    case "InvalidStateError":
      return "This device already holds a passkey for this account. Use another device or " +
        "security key.";
    case "SecurityError":
      return "Passkeys can't be used at this address. Open the page at the site's usual " +
        "address (https://, or http://localhost) and try again.";
    case "AbortError":
      return "The passkey prompt was interrupted. Please try again.";
    case "NotSupportedError":
    case "ConstraintError":
      return "This device or security key can't make the passkey this site needs. Try another one.";
    default:
      return null;
  }
}

// The sentence for any failure an action ran into; never the browser's or service's raw text.
function describeFailure(e, creating) {
  if (e instanceof Notice) return e.message;
  if (e instanceof Refusal) {
    if (e.status === 0) return UNREACHABLE;
    const known = Object.prototype.hasOwnProperty.call(REFUSALS, e.reason) ? REFUSALS[e.reason] : null;
    if (typeof known === "function") return known(e);
    return known || UNEXPECTED;
  }
  if (e && typeof e.name === "string") {
    const passkey = passkeySentence(e.name, creating);
    if (passkey) return passkey;
  }
  return UNEXPECTED;
}

function passkeysSupported() {
  return !!(navigator.credentials && window.PublicKeyCredential);
}

const NO_PASSKEYS = "This browser can't use passkeys. Use an up-to-date browser.";

// ---- keeping the password manager in step ---------------------------------------------------

// The Level 3 signals tell the browser's passkey provider what this site still knows. They are
// hints: a browser without them, or one that refuses, changes nothing, and none is waited for
// longer than a moment, so a slow provider never holds up the page.
function passkeySignal(method, options) {
  const pkc = window.PublicKeyCredential;
  if (!pkc || typeof pkc[method] !== "function") return Promise.resolve();
  let pending;
  try {
    pending = Promise.resolve(pkc[method](options)).catch(() => {});
  } catch (_) {
    return Promise.resolve();
  }
  return Promise.race([pending, new Promise((resolve) => setTimeout(resolve, 1000))]);
}

// Every passkey id (base64url) the account `userId` (base64url handle) still has; the provider
// may drop the others. Also what to send after a passkey was removed.
function signalAcceptedPasskeys(rpId, userId, credentialIds) {
  return passkeySignal("signalAllAcceptedCredentials",
    { rpId: rpId, userId: userId, allAcceptedCredentialIds: credentialIds });
}

function signalPasskeyUser(rpId, userId, name, displayName) {
  return passkeySignal("signalCurrentUserDetails",
    { rpId: rpId, userId: userId, name: name, displayName: displayName });
}

// A passkey the site does not know (base64url id), so the provider stops offering it.
function signalUnknownPasskey(rpId, credentialId) {
  return passkeySignal("signalUnknownCredential", { rpId: rpId, credentialId: credentialId });
}

// The page's message box, id "error": a sentence when an action fails, hidden again at the start
// of the next one.
function showError(message) {
  const box = document.getElementById("error");
  box.className = "msg err";
  box.textContent = message;
  box.classList.remove("hidden");
}

function clearError() {
  const box = document.getElementById("error");
  box.classList.add("hidden");
  box.textContent = "";
}

// ---- where to go after signing in ----------------------------------------------------------

// A path on this site: one leading "/", then no "/" or "\" right after it, and no backslash or
// control character anywhere, so no browser can read it as another host or a scheme.
function isSitePath(p) {
  if (typeof p !== "string" || p.charAt(0) !== "/") return false;
  if (p.charAt(1) === "/" || /[\u0000-\u001f\u007f-\u009f\\]/.test(p)) return false;
  try {
    return new URL(p, window.location.origin).origin === window.location.origin;
  } catch (_) {
    return false;
  }
}

// A return address ("rd") the server has allowed: checkReturnAddress asks it, so the rule of
// which addresses may be gone to lives in one place, there.
let allowedReturn = null;

// Resolves once the page's "rd", if any, has been judged; never fails (an unanswered question
// means the address is ignored).
async function checkReturnAddress() {
  const rd = new URLSearchParams(window.location.search).get("rd");
  if (!rd) return;
  try {
    const answer = await getJSON("/api/redirect-check?rd=" + encodeURIComponent(rd));
    if (answer && answer.allowed === true) allowedReturn = rd;
  } catch (_) {
    // ignored: the page goes where it would without it
  }
}

// Where the person goes once signed in: an allowed "rd" (see checkReturnAddress), else the
// "next" of the page's address when it is a path on this site, else the site's index.
function siteTarget() {
  if (allowedReturn !== null) return allowedReturn;
  const next = new URLSearchParams(window.location.search).get("next");
  return isSitePath(next) ? next : "/";
}

// ---- signing in with a passkey of a named account --------------------------------------------

// Options for an address without an account carry no challenge; say so plainly instead of
// surfacing a decoder error.
function prepareRequestOpts(options) {
  const pk = options && options.publicKey;
  if (!pk || typeof pk.challenge !== "string") {
    throw new Notice("No passkey is registered for this email address. Check the address, " +
      "or sign in with a code from your authenticator app.");
  }
  pk.challenge = b64urlToBuf(pk.challenge);
  if (Array.isArray(pk.allowCredentials)) {
    for (const c of pk.allowCredentials) c.id = b64urlToBuf(c.id);
  }
  return options;
}

function serializeAssertion(cred) {
  const r = cred.response;
  const response = {
    authenticatorData: bufToB64url(r.authenticatorData),
    clientDataJSON: bufToB64url(r.clientDataJSON),
    signature: bufToB64url(r.signature),
  };
  if (r.userHandle && r.userHandle.byteLength > 0) {
    response.userHandle = bufToB64url(r.userHandle);
  }
  return { id: cred.id, rawId: cred.id, type: cred.type, response: response };
}

// The whole ceremony for the account of `email`: the browser offers only that account's
// passkeys. Resolves with the finish answer ("username"); fails with what describeFailure reads.
async function signInWithPasskey(email) {
  const begin = await postJSON("/auth/webauthn/login/begin", { email: email });
  const options = prepareRequestOpts(begin.options);
  if (!passkeysSupported()) throw new Notice(NO_PASSKEYS);
  const cred = await navigator.credentials.get(options);
  if (!cred) throw new Notice("No passkey was chosen. Try again, or sign in with a code.");
  return postJSON("/auth/webauthn/login/finish", {
    txn_id: begin.txn_id,
    response: serializeAssertion(cred),
  });
}

// ---- the authenticator app's key ------------------------------------------------------------

// The QR image into `holder`, and the key into `line` in groups of four, separated by plain
// spaces: easier to read and type, lines break only between groups, and a copy yields the key
// with spaces, which authenticator apps accept as well.
function showAppKey(holder, line, qrDataURI, secret) {
  const img = document.createElement("img");
  img.src = qrDataURI;
  img.alt = "QR code";
  holder.replaceChildren(img);
  const parts = [];
  for (let i = 0; i < secret.length; i += 4) {
    const group = document.createElement("span");
    group.textContent = secret.slice(i, i + 4);
    if (parts.length > 0) parts.push(document.createTextNode(" "));
    parts.push(group);
  }
  line.replaceChildren(...parts);
}

// ---- the address the page was opened at ------------------------------------------------------

// Passkeys are bound to the addresses the service names (its WebAuthn origins, which the server
// puts into the card's data-site-origins); opened at any other, such as 127.0.0.1 for localhost,
// every ceremony would fail (and the service refuses requests from an origin it does not
// allow). The page says so at once and links to the same page at the first
// of them. True when the page is at one of them, or when the server named none.
function checkSiteAddress() {
  const main = document.querySelector("main");
  const origins = [];
  for (const o of (main.dataset.siteOrigins || "").split(" ")) {
    try {
      origins.push(new URL(o));
    } catch (_) {
      // not an address: nothing to compare with or send anyone to
    }
  }
  if (origins.length === 0 || origins.some((o) => o.origin === window.location.origin)) return true;
  // This page's path and query at the first address; set apart, so no path reads as a host.
  const there = new URL(origins[0].origin);
  there.pathname = window.location.pathname;
  there.search = window.location.search;
  const box = document.createElement("div");
  box.id = "wrongAddress";
  box.className = "msg err";
  box.setAttribute("role", "alert");
  const link = document.createElement("a");
  link.href = there.href;
  link.textContent = there.origin + there.pathname;
  box.append("This page only works at its usual address. Open ", link, " instead of " +
    window.location.host + ".");
  main.querySelector("h1").after(box);
  return false;
}
