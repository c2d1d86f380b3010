#!/usr/bin/env node
// Test OpenID provider for the launcher's sign-in tests: the npm package oidc-provider,
// mounted at a Keycloak-style issuer path, with a scripted login page (no human needed),
// a Keycloak-like registration page, auto-consent for the first-party clients, and a small
// loopback-only admin API (/__admin/...) to change lifetimes and inject faults at run time.
//
//   node provider.mjs                      # issuer http://127.0.0.1:8080/auth/realms/quillmere-game
//   OIDC_PORT=0 node provider.mjs          # any free port; the ready line on stdout names it
//   node provider.mjs --port 48781         # the loopback launcher's built-in issuer (demo)
//   OIDC_TLS_CERT=c.pem OIDC_TLS_KEY=k.pem node provider.mjs   # over https with that certificate
//
// Accounts: player1 / player1-pass and player2 / player2-pass (OIDC_USERS replaces them).
//
// stdout gets exactly one line when ready: {"ready":true,"issuer":"...","port":N,...}
// Everything else (warnings, logs) goes to stderr.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import crypto from 'node:crypto';
import { Provider, interactionPolicy } from 'oidc-provider';
// oidc-provider's own in-memory adapter, over a store without its size limit (see makeProvider).
import MemoryAdapter from 'oidc-provider/lib/adapters/memory_adapter.js';

const env = process.env;
const HOST = env.OIDC_HOST || '127.0.0.1';
const argv = process.argv.slice(2);
const portFlag = argv.indexOf('--port');
const PORT = Number(portFlag >= 0 ? argv[portFlag + 1] : env.OIDC_PORT ?? 8080);
const REALM = (env.OIDC_REALM_PATH || '/auth/realms/quillmere-game').replace(/\/$/, '');
const ALG = env.OIDC_ALG || 'RS256'; // RS256 (Keycloak's default) or ES256
const REDIRECT_URIS = (env.OIDC_REDIRECT_URIS || 'http://127.0.0.1:48765/callback').split(',');
const CLIENT_IDS = (env.OIDC_CLIENT_IDS || 'quillmere-launcher,quillmere-desktop,quillmere-editor').split(',');
const VERBOSE = env.OIDC_LOG === '1';
const TLS = env.OIDC_TLS_CERT
  ? { cert: fs.readFileSync(env.OIDC_TLS_CERT), key: fs.readFileSync(env.OIDC_TLS_KEY) }
  : null;

// Keycloak's endpoint layout, relative to the issuer. The launcher's "Create account" rewrites
// the final "/auth" of the authorization path to "/registrations", so the authorization route
// must end in "/auth".
const KC = '/protocol/openid-connect';
const ROUTES = {
  authorization: `${KC}/auth`,
  token: `${KC}/token`,
  userinfo: `${KC}/userinfo`,
  jwks: `${KC}/certs`,
  revocation: `${KC}/revoke`,
  introspection: `${KC}/token/introspect`,
  end_session: `${KC}/logout`,
  pushed_authorization_request: `${KC}/ext/par/request`,
};
const REGISTRATIONS = `${KC}/registrations`;
const LOGIN_ACTIONS = '/login-actions/';

const num = (v, d) => (v === undefined || v === '' ? d : Number(v));
function defaults() {
  return {
    idTokenTtl: num(env.OIDC_ID_TOKEN_TTL, 300), // seconds (Keycloak's default token lifespan is 5 minutes)
    accessTokenTtl: num(env.OIDC_ACCESS_TOKEN_TTL, 300),
    codeTtl: num(env.OIDC_CODE_TTL, 60),
    refreshTokenTtl: num(env.OIDC_REFRESH_TOKEN_TTL, 30 * 24 * 3600),
    issueRefreshToken: env.OIDC_ISSUE_REFRESH_TOKEN !== '0', // false: code exchange answers without refresh_token
    rotateRefreshToken: env.OIDC_ROTATE_REFRESH_TOKEN !== '0', // true: each refresh consumes the old token (reuse => invalid_grant + grant revoked)
    atHash: env.OIDC_AT_HASH || 'on', // on: at_hash in token-endpoint ID tokens; off; wrong
    refreshNonce: 'keep', // keep (oidc-provider copies the sign-in nonce into refreshed ID tokens) | omit | wrong
    renewedSubject: null, // a string: refreshed ID tokens carry this sub instead
    omitFromCodeResponse: [], // e.g. ["refresh_token"] or ["id_token"]
    omitFromRefreshResponse: [], // e.g. ["refresh_token"] (answer without a rotated token) or ["id_token"]
    unavailable: false, // true: everything under the issuer path answers 503
  };
}
let cfg = defaults();

// ---- accounts ------------------------------------------------------------------------------
const users = new Map(); // username -> { sub, username, password, email, firstName, lastName }
function addUser({ username, password, email, firstName = '', lastName = '', sub }) {
  if (!username || !password) throw new Error('username and password are required');
  if (users.has(username)) throw new Error('Username already exists.');
  const u = { sub: sub || crypto.randomUUID(), username, password, email: email || `${username}@example.test`, firstName, lastName };
  users.set(username, u);
  return u;
}
function userBySub(sub) {
  for (const u of users.values()) if (u.sub === sub) return u;
  return undefined;
}
function seedUsers() {
  users.clear();
  const seed = env.OIDC_USERS ? JSON.parse(env.OIDC_USERS) : [
    { username: 'player1', password: 'player1-pass', sub: '1a1a1a1a-0000-4000-8000-000000000001', firstName: 'Player', lastName: 'One' },
    { username: 'player2', password: 'player2-pass', sub: '2b2b2b2b-0000-4000-8000-000000000002', firstName: 'Player', lastName: 'Two' },
  ];
  seed.forEach(addUser);
}
seedUsers();
const grantsBySub = new Map(); // sub -> Set(grantId), for /__admin/revoke
const seen = []; // {route, query} of every authorization and registration page request, for tests

// The default in-memory adapter keeps at most ~1000 to 2000 entries (an LRU) and silently drops
// the oldest: a long test run would lose early refresh tokens. Same adapter, unbounded TTL store.
class TtlStore {
  #m = new Map();
  get(k) {
    const e = this.#m.get(k);
    if (e && e.exp !== undefined && e.exp <= Date.now()) { this.#m.delete(k); return undefined; }
    return e?.value;
  }
  set(k, value, { maxAge } = {}) { this.#m.set(k, { value, exp: maxAge === undefined ? undefined : Date.now() + maxAge }); }
  delete(k) { return this.#m.delete(k); }
}
const store = new TtlStore();

// ---- signing key ---------------------------------------------------------------------------
function makeJwk() {
  const { privateKey } = ALG === 'ES256'
    ? crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' })
    : crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = privateKey.export({ format: 'jwk' });
  const pub = ALG === 'ES256' ? { crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y } : { e: jwk.e, kty: jwk.kty, n: jwk.n };
  const kid = crypto.createHash('sha256').update(JSON.stringify(pub)).digest('base64url'); // RFC 7638 thumbprint
  return { ...jwk, kid, alg: ALG, use: 'sig' };
}

// ---- utilities -----------------------------------------------------------------------------
const esc = (s) => String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
const log = (...a) => { if (VERBOSE) console.error('[oidc]', ...a); };
function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}
const json = (res, status, obj) => send(res, status, 'application/json', JSON.stringify(obj));
async function readBody(req, limit = 65536) {
  const chunks = [];
  let n = 0;
  for await (const c of req) { n += c.length; if (n > limit) throw new Error('body too large'); chunks.push(c); }
  return Buffer.concat(chunks).toString('utf8');
}
function page(title, inner) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${esc(title)}</title>
<style>body{font-family:sans-serif;max-width:26em;margin:3em auto}label{display:block;margin-top:.6em}input{width:100%}
.error{color:#b00}.actions{margin-top:1em}</style></head><body><h1>${esc(title)}</h1>${inner}</body></html>`;
}
function loginPage(uid, { error, username = '' } = {}) {
  return page('Sign in to quillmere-game', `${error ? `<p class="error" id="input-error">${esc(error)}</p>` : ''}
<form id="kc-form-login" method="post" action="${REALM}${LOGIN_ACTIONS}${uid}/login">
<label for="username">Username or email</label><input id="username" name="username" value="${esc(username)}" autofocus>
<label for="password">Password</label><input id="password" name="password" type="password">
<div class="actions"><button type="submit" id="kc-login" name="login" value="login">Sign In</button>
<button type="submit" id="kc-cancel" name="cancel" value="cancel" formaction="${REALM}${LOGIN_ACTIONS}${uid}/abort">Cancel</button></div>
</form><p id="kc-registration">New user? <a href="${REALM}${LOGIN_ACTIONS}${uid}?mode=register">Register</a></p>`);
}
function registerPage(uid, { error, values = {} } = {}) {
  const f = (id, label, type = 'text') => `<label for="${id}">${label}</label><input id="${id}" name="${id}" type="${type}" value="${type === 'password' ? '' : esc(values[id])}">`;
  return page('Register', `${error ? `<p class="error" id="input-error">${esc(error)}</p>` : ''}
<form id="kc-register-form" method="post" action="${REALM}${LOGIN_ACTIONS}${uid}/register">
${f('firstName', 'First name')}${f('lastName', 'Last name')}${f('email', 'Email', 'email')}${f('username', 'Username')}
${f('password', 'Password', 'password')}${f('password-confirm', 'Confirm password', 'password')}
<div class="actions"><button type="submit" id="kc-register" name="register" value="register">Register</button>
<button type="submit" id="kc-cancel" name="cancel" value="cancel" formaction="${REALM}${LOGIN_ACTIONS}${uid}/abort">Cancel</button></div>
</form><p><a id="kc-login-link" href="${REALM}${LOGIN_ACTIONS}${uid}?mode=login">« Back to Login</a></p>`);
}

// ---- server --------------------------------------------------------------------------------
let handler = (req, res) => send(res, 503, 'text/plain', 'starting');
const serve = (req, res) => handler(req, res);
const server = TLS ? https.createServer(TLS, serve) : http.createServer(serve);
server.listen(PORT, HOST, () => {
  const port = server.address().port;
  const issuer = `${TLS ? 'https' : 'http'}://${HOST}:${port}${REALM}`;
  const provider = makeProvider(issuer);
  const providerCallback = provider.callback();
  handler = (req, res) => route(req, res, provider, providerCallback).catch((err) => {
    console.error('[oidc] handler error', err);
    if (!res.headersSent) send(res, 500, 'text/plain', 'internal error');
  });
  process.stdout.write(`${JSON.stringify({ ready: true, issuer, port, discovery: `${issuer}/.well-known/openid-configuration`, alg: ALG, clients: CLIENT_IDS, redirect_uris: REDIRECT_URIS })}\n`);
});
server.on('error', (err) => { console.error('[oidc] listen failed:', err.message); process.exit(2); });
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { server.close(); process.exit(0); });

// oidc-provider asks native clients for consent on every authorization (check
// 'native_client_prompt'); Keycloak with "Consent required" off never does. Drop that check.
function keycloakLikePolicy() {
  const policy = interactionPolicy.base();
  policy.get('consent').checks.remove('native_client_prompt');
  return policy;
}

function makeProvider(issuer) {
  const provider = new Provider(issuer, {
    clients: CLIENT_IDS.map((client_id) => ({
      client_id,
      application_type: 'native', // loopback http redirect allowed (RFC 8252)
      token_endpoint_auth_method: 'none', // public client
      redirect_uris: REDIRECT_URIS,
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      id_token_signed_response_alg: ALG,
    })),
    adapter: (model) => new MemoryAdapter(model, store, 15), // 15 s = oidc-provider's clockTolerance default
    jwks: { keys: [makeJwk()] },
    cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
    routes: ROUTES,
    scopes: ['openid', 'profile', 'email', 'offline_access'],
    claims: {
      openid: ['sub'],
      profile: ['name', 'given_name', 'family_name', 'preferred_username'],
      email: ['email', 'email_verified'],
    },
    conformIdTokenClaims: false, // put scope claims into the ID token as Keycloak does (default: userinfo only)
    extraParams: ['kc_register'], // set internally by the registrations route
    pkce: { required: () => true }, // only S256 is supported by oidc-provider >= 7
    features: {
      devInteractions: { enabled: false }, // our own scripted login page below
      revocation: { enabled: true },
      introspection: { enabled: true },
    },
    ttl: {
      AccessToken: () => cfg.accessTokenTtl,
      AuthorizationCode: () => cfg.codeTtl,
      IdToken: () => cfg.idTokenTtl,
      RefreshToken: () => cfg.refreshTokenTtl,
      Grant: () => Math.max(cfg.refreshTokenTtl, 3600),
      Session: 3600,
      Interaction: 600,
    },
    // oidc-provider drops offline_access unless prompt includes consent (OIDC Core 11), and the
    // launcher sends prompt=login; Keycloak issues the refresh token anyway, so do we.
    issueRefreshToken: async (ctx, client) => cfg.issueRefreshToken && client.grantTypeAllowed('refresh_token'),
    expiresWithSession: async () => false, // offline-token-like: refresh tokens outlive the browser session
    rotateRefreshToken: () => cfg.rotateRefreshToken,
    interactions: { url: (ctx, interaction) => `${REALM}${LOGIN_ACTIONS}${interaction.uid}`, policy: keycloakLikePolicy() },
    // First-party clients: consent is implied (Keycloak's "Consent required" off), so no consent page.
    loadExistingGrant: async (ctx) => {
      const { client, session } = ctx.oidc;
      const grantId = ctx.oidc.result?.consent?.grantId || session.grantIdFor(client.clientId);
      let grant = grantId ? await ctx.oidc.provider.Grant.find(grantId) : undefined;
      if (!grant || grant.accountId !== session.accountId) {
        grant = new ctx.oidc.provider.Grant({ clientId: client.clientId, accountId: session.accountId });
      }
      grant.addOIDCScope('openid profile email offline_access');
      const id = await grant.save();
      if (!grantsBySub.has(session.accountId)) grantsBySub.set(session.accountId, new Set());
      grantsBySub.get(session.accountId).add(id);
      return grant;
    },
    findAccount: async (ctx, sub) => {
      const u = userBySub(sub);
      if (!u) return undefined; // deleted user: refresh => invalid_grant
      const renewing = ctx?.oidc?.route === 'token' && ctx.oidc.params?.grant_type === 'refresh_token';
      return {
        accountId: renewing && cfg.renewedSubject ? cfg.renewedSubject : u.sub,
        claims: async () => ({
          sub: u.sub,
          preferred_username: u.username,
          name: `${u.firstName} ${u.lastName}`.trim() || u.username,
          given_name: u.firstName || undefined,
          family_name: u.lastName || undefined,
          email: u.email,
          email_verified: true,
        }),
      };
    },
    renderError: async (ctx, out) => {
      ctx.type = 'html';
      ctx.body = page('Error', `<div id="kc-error-message">${Object.entries(out).map(([k, v]) => `<p><b>${esc(k)}</b>: ${esc(v)}</p>`).join('')}</div>`);
    },
  });

  // oidc-provider sets at_hash only in ID tokens from the authorization endpoint (implicit/hybrid);
  // Keycloak also puts it into token-endpoint ID tokens, so add it there (switch: atHash).
  // Also lets tests strip or change the nonce of refreshed ID tokens.
  const origIssue = provider.IdToken.prototype.issue;
  provider.IdToken.prototype.issue = function issue(opts) {
    const ctx = this.ctx;
    if (opts?.use === 'idtoken' && ctx?.oidc?.route === 'token') {
      const at = ctx.oidc.entities.AccessToken;
      if (cfg.atHash === 'on' && at?.jti) this.set('at_hash', at.jti); // opaque access token value == jti
      if (cfg.atHash === 'wrong') this.set('at_hash', 'not-the-access-token');
      if (ctx.oidc.params?.grant_type === 'refresh_token') {
        if (cfg.refreshNonce === 'omit') this.set('nonce', undefined);
        if (cfg.refreshNonce === 'wrong') this.set('nonce', 'not-the-nonce');
      }
    }
    return origIssue.call(this, opts);
  };

  for (const ev of ['authorization.error', 'grant.error', 'server_error', 'revocation.error', 'end_session.error']) {
    provider.on(ev, (ctx, err) => console.error(`[oidc] ${ev}: ${err?.message}${err?.error_detail || err?.error_description ? ` - ${err.error_detail || err.error_description}` : ''}`));
  }
  // Fault injection on the token answer: 'grant.success' fires after the grant handler has set
  // ctx.body (a plain object) and before Koa serialises it.
  provider.on('grant.success', (ctx) => {
    const gty = ctx.oidc.params?.grant_type;
    log('grant.success', gty, ctx.oidc.client?.clientId);
    const omit = gty === 'refresh_token' ? cfg.omitFromRefreshResponse : gty === 'authorization_code' ? cfg.omitFromCodeResponse : [];
    for (const k of omit || []) delete ctx.body[k];
  });
  return provider;
}

async function route(req, res, provider, providerCallback) {
  const url = new URL(req.url, 'http://placeholder');
  const path = url.pathname;

  if (path.startsWith('/__admin/')) return admin(req, res, path.slice('/__admin/'.length), provider);
  if (!path.startsWith(`${REALM}/`) && path !== REALM) return send(res, 404, 'text/plain', 'not found');
  if (cfg.unavailable) return send(res, 503, 'text/plain', 'unavailable');

  const sub = path.slice(REALM.length);
  if (sub.startsWith(LOGIN_ACTIONS)) return interaction(req, res, provider, sub.slice(LOGIN_ACTIONS.length), url);

  if ((sub === REGISTRATIONS || sub === ROUTES.authorization) && req.method === 'GET') {
    seen.push({ route: sub === REGISTRATIONS ? 'registrations' : 'auth', query: url.search.slice(1) });
  }
  if (sub === REGISTRATIONS && req.method === 'GET') {
    // Keycloak's registration page takes the authorization request unchanged; here it becomes the
    // same authorization request plus kc_register=1, which makes the interaction show the form.
    const q = url.search ? `${url.search}&kc_register=1` : '?kc_register=1';
    req.url = `${ROUTES.authorization}${q}`;
    req.originalUrl = `${REALM}${req.url}`;
    return providerCallback(req, res);
  }

  // Mount oidc-provider at the issuer path the way Express does: strip the prefix from req.url
  // and keep the full path in req.originalUrl (oidc-provider derives its mount path from both).
  req.originalUrl = req.url;
  req.url = req.url.slice(REALM.length) || '/';
  return providerCallback(req, res);
}

// ---- scripted login / registration pages (the interaction) ---------------------------------
async function interaction(req, res, provider, rest, url) {
  const [uid, action] = rest.split('/');
  let details;
  try {
    details = await provider.interactionDetails(req, res);
  } catch (err) { // no or expired _interaction cookie
    return send(res, 400, 'text/html', page('Error', `<p id="kc-error-message">Your login attempt timed out. Login will start from the beginning. (${esc(err.message)})</p>`));
  }
  if (details.uid !== uid) return send(res, 400, 'text/html', page('Error', '<p id="kc-error-message">Interaction mismatch.</p>'));
  log('interaction', uid, action || req.method, details.prompt.name, JSON.stringify(details.prompt.reasons));
  const finish = (result) => provider.interactionFinished(req, res, result, { mergeWithLastSubmission: false });

  if (details.prompt.name === 'consent') { // not reached with loadExistingGrant above; kept as a fallback
    const grant = details.grantId ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
    const d = details.prompt.details;
    if (d.missingOIDCScope) grant.addOIDCScope(d.missingOIDCScope.join(' '));
    if (d.missingOIDCClaims) grant.addOIDCClaims(d.missingOIDCClaims);
    return provider.interactionFinished(req, res, { consent: { grantId: await grant.save() } }, { mergeWithLastSubmission: true });
  }

  const form = req.method === 'POST' ? Object.fromEntries(new URLSearchParams(await readBody(req))) : {};
  if (req.method === 'GET' && !action) {
    const mode = url.searchParams.get('mode') || (details.params.kc_register === '1' ? 'register' : 'login');
    return send(res, 200, 'text/html', mode === 'register' ? registerPage(uid) : loginPage(uid));
  }
  if (req.method !== 'POST') return send(res, 405, 'text/plain', 'method not allowed');

  if (action === 'abort') { // the player cancels: error redirect to the client with the state
    return finish({ error: 'access_denied', error_description: 'End-User aborted interaction' });
  }
  if (action === 'login') {
    const name = (form.username || '').trim();
    const u = users.get(name) || [...users.values()].find((x) => x.email === name);
    if (!u || u.password !== form.password) {
      return send(res, 200, 'text/html', loginPage(uid, { error: 'Invalid username or password.', username: name }));
    }
    return finish({ login: { accountId: u.sub } });
  }
  if (action === 'register') {
    const v = { firstName: form.firstName || '', lastName: form.lastName || '', email: (form.email || '').trim(), username: (form.username || '').trim() };
    let error;
    if (!v.username) error = 'Please specify username.';
    else if (!v.email) error = 'Please specify email.';
    else if (!form.password) error = 'Please specify password.';
    else if (form.password !== form['password-confirm']) error = "Password confirmation doesn't match.";
    else if (users.has(v.username)) error = 'Username already exists.';
    else if ([...users.values()].some((x) => x.email === v.email)) error = 'Email already exists.';
    if (error) return send(res, 200, 'text/html', registerPage(uid, { error, values: v }));
    const u = addUser({ ...v, password: form.password });
    log('registered', u.username, u.sub);
    return finish({ login: { accountId: u.sub } });
  }
  return send(res, 404, 'text/plain', 'not found');
}

// ---- admin API for tests (loopback only, no auth) ------------------------------------------
async function admin(req, res, what, provider) {
  const body = req.method === 'POST' ? await readBody(req) : '';
  let input = {};
  try { input = body ? JSON.parse(body) : {}; } catch { return json(res, 400, { error: 'body is not JSON' }); }
  if (req.method === 'GET' && what === 'state') {
    return json(res, 200, { issuer: provider.issuer, cfg, seen, users: [...users.values()].map(({ password, ...u }) => u) });
  }
  if (req.method === 'POST' && what === 'config') {
    const known = defaults();
    for (const [k, v] of Object.entries(input)) {
      if (!(k in known)) return json(res, 400, { error: `unknown setting ${k}` });
      cfg[k] = v;
    }
    return json(res, 200, cfg);
  }
  if (req.method === 'POST' && what === 'reset') {
    cfg = defaults();
    seedUsers();
    seen.length = 0;
    return json(res, 200, cfg);
  }
  if (req.method === 'POST' && what === 'users') {
    try { const u = addUser(input); return json(res, 200, { username: u.username, sub: u.sub }); } catch (e) { return json(res, 409, { error: e.message }); }
  }
  if (req.method === 'DELETE' && what.startsWith('users/')) {
    const ok = users.delete(decodeURIComponent(what.slice('users/'.length)));
    return json(res, ok ? 200 : 404, { deleted: ok });
  }
  if (req.method === 'POST' && what === 'revoke') { // like Keycloak's "revoke offline tokens / sign out all sessions"
    const sub = input.sub || users.get(input.username)?.sub;
    const ids = [...(grantsBySub.get(sub) || [])];
    for (const id of ids) {
      await Promise.all([provider.AccessToken, provider.RefreshToken, provider.AuthorizationCode].map((m) => m.revokeByGrantId(id)));
      await provider.Grant.adapter.destroy(id);
    }
    grantsBySub.delete(sub);
    return json(res, 200, { sub, grantIds: ids.length }); // ids seen for this account; some may be gone already
  }
  return json(res, 404, { error: 'unknown admin call' });
}
