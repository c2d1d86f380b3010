#!/usr/bin/env node
// A small identity provider whose answers are wrong on purpose, for the defects a real provider never
// produces: bad signatures, unsigned or HMAC tokens, wrong issuer or audience, expired tokens or ones
// valid only later, missing or wrong nonce and access-token hash, missing tokens or token types, a
// discovery document for another issuer, redirects. The test picks the defect with POST /__fake/mode {"mode": ..., "nonce": ..., "subject": ...}.
//
//   node fake_provider.mjs      # prints {"ready":true,"issuer":...,"port":...} once listening on 127.0.0.1
import http from 'node:http';
import crypto from 'node:crypto';
import { SignJWT, exportJWK, exportSPKI, generateKeyPair } from 'jose';

const REALM = '/auth/realms/quillmere-game';
const KC = '/protocol/openid-connect';
const MODES = new Set(['ok', 'bad_signature', 'alg_none', 'hs256_public_key', 'unknown_kid', 'wrong_iss', 'wrong_aud',
  'several_aud_no_azp', 'expired', 'no_nonce', 'wrong_nonce', 'no_at_hash', 'wrong_at_hash', 'no_id_token', 'no_refresh_token',
  'other_subject', 'grant_error', 'token_redirect', 'discovery_redirect', 'discovery_issuer_mismatch',
  'no_token_endpoint', 'authorize_path', 'unavailable', 'extra_aud_with_azp', 'nbf_future', 'nbf_within_leeway',
  'iat_future', 'iat_within_leeway', 'exp_2264', 'exp_5138', 'token_type_lower', 'token_type_other', 'no_token_type']);

const signing = await generateKeyPair('RS256', { extractable: true });
const stranger = await generateKeyPair('RS256');
const publicJwk = { ...(await exportJWK(signing.publicKey)), kid: 'fake-key-1', alg: 'RS256', use: 'sig' };
const publicPem = await exportSPKI(signing.publicKey);

let settings = { mode: 'ok', nonce: null, subject: 'fake-subject' };
let lastAuthorization = null; // { nonce, client_id }
const stats = { requests: 0, tokenRequests: 0, lastTokenForm: null };
let issuer = '';

const b64 = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');
const send = (res, status, body, headers = {}) => {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': typeof body === 'string' ? 'text/plain' : 'application/json', 'Cache-Control': 'no-store', ...headers });
  res.end(text);
};
async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString('utf8');
}

async function idToken(clientId, grantType, accessToken) {
  const mode = settings.mode;
  const now = Math.floor(Date.now() / 1000);
  const claims = {
    iss: mode === 'wrong_iss' ? `${issuer}-other` : issuer,
    aud: mode === 'wrong_aud' ? 'someone-else'
      : ['several_aud_no_azp', 'extra_aud_with_azp'].includes(mode) ? [clientId, 'untrusted'] : clientId,
    sub: mode === 'other_subject' ? 'someone-else' : settings.subject,
    iat: { iat_future: now + 600, iat_within_leeway: now + 30 }[mode] ?? now,
    exp: { expired: now - 30, exp_2264: 9300000000, exp_5138: 100000000000 }[mode] ?? now + 300,
  };
  if (mode === 'extra_aud_with_azp') claims.azp = clientId;
  if (mode === 'nbf_future') claims.nbf = now + 600;
  if (mode === 'nbf_within_leeway') claims.nbf = now + 30;
  const nonce = settings.nonce ?? lastAuthorization?.nonce;
  if (mode === 'wrong_nonce') claims.nonce = 'not-the-nonce';
  else if (mode !== 'no_nonce' && nonce) claims.nonce = nonce;
  if (mode !== 'no_at_hash') {
    const digest = crypto.createHash('sha256').update(accessToken).digest();
    claims.at_hash = mode === 'wrong_at_hash' ? 'AAAAAAAAAAAAAAAAAAAAAA' : digest.subarray(0, 16).toString('base64url');
  }
  if (mode === 'alg_none') return `${b64({ alg: 'none', typ: 'JWT' })}.${b64(claims)}.`;
  if (mode === 'hs256_public_key') {
    const input = `${b64({ alg: 'HS256', typ: 'JWT', kid: publicJwk.kid })}.${b64(claims)}`;
    return `${input}.${crypto.createHmac('sha256', publicPem).update(input).digest('base64url')}`;
  }
  const key = mode === 'bad_signature' ? stranger.privateKey : signing.privateKey;
  const kid = mode === 'unknown_kid' ? 'fake-key-unknown' : publicJwk.kid;
  return new SignJWT(claims).setProtectedHeader({ alg: 'RS256', kid }).sign(key);
}

async function token(req, res) {
  stats.tokenRequests += 1;
  const form = Object.fromEntries(new URLSearchParams(await readBody(req)));
  stats.lastTokenForm = form;
  if (settings.mode === 'grant_error') return send(res, 400, { error: 'invalid_grant', error_description: 'grant request is invalid' });
  if (settings.mode === 'token_redirect') return send(res, 302, 'moved', { Location: `${issuer}/elsewhere` });
  const accessToken = crypto.randomBytes(24).toString('base64url');
  const tokenTypes = { token_type_lower: 'bearer', token_type_other: 'mac', no_token_type: undefined };
  const tokenType = settings.mode in tokenTypes ? tokenTypes[settings.mode] : 'Bearer';
  const answer = { access_token: accessToken, token_type: tokenType, expires_in: 300, scope: 'openid profile' };
  if (settings.mode !== 'no_id_token') answer.id_token = await idToken(form.client_id, form.grant_type, accessToken);
  if (settings.mode !== 'no_refresh_token') answer.refresh_token = `fake-refresh-${crypto.randomBytes(8).toString('hex')}`;
  return send(res, 200, answer);
}

async function route(req, res) {
  const url = new URL(req.url, 'http://placeholder');
  if (url.pathname === '/__fake/mode' && req.method === 'POST') {
    const input = JSON.parse((await readBody(req)) || '{}');
    if (input.mode && !MODES.has(input.mode)) return send(res, 400, { error: `unknown mode ${input.mode}` });
    settings = { mode: 'ok', nonce: null, subject: 'fake-subject', ...input };
    return send(res, 200, settings);
  }
  if (url.pathname === '/__fake/stats') return send(res, 200, stats);
  if (url.pathname === '/__fake/reset-stats' && req.method === 'POST') {
    Object.assign(stats, { requests: 0, tokenRequests: 0, lastTokenForm: null });
    return send(res, 200, stats);
  }
  stats.requests += 1;
  if (settings.mode === 'unavailable') return send(res, 503, 'unavailable');
  const path = url.pathname.startsWith(REALM) ? url.pathname.slice(REALM.length) : null;
  if (path === '/.well-known/openid-configuration') {
    if (settings.mode === 'discovery_redirect') return send(res, 302, 'moved', { Location: `${issuer}/elsewhere` });
    const doc = {
      issuer: settings.mode === 'discovery_issuer_mismatch' ? `${issuer}-other` : issuer,
      authorization_endpoint: `${issuer}${KC}/${settings.mode === 'authorize_path' ? 'authorize' : 'auth'}`,
      token_endpoint: `${issuer}${KC}/token`,
      jwks_uri: `${issuer}${KC}/certs`,
      response_types_supported: ['code'],
      id_token_signing_alg_values_supported: ['RS256'],
      code_challenge_methods_supported: ['S256'],
    };
    if (settings.mode === 'no_token_endpoint') delete doc.token_endpoint;
    return send(res, 200, doc);
  }
  if (path === `${KC}/certs`) return send(res, 200, { keys: [publicJwk] });
  if ([`${KC}/auth`, `${KC}/authorize`, `${KC}/registrations`].includes(path) && req.method === 'GET') {
    const p = url.searchParams;
    lastAuthorization = { nonce: p.get('nonce'), client_id: p.get('client_id'), route: path };
    const back = new URL(p.get('redirect_uri'));
    back.searchParams.set('code', 'fake-code');
    back.searchParams.set('state', p.get('state') ?? '');
    return send(res, 302, 'redirect', { Location: back.href });
  }
  if (path === `${KC}/token` && req.method === 'POST') return token(req, res);
  return send(res, 404, 'not found');
}

const server = http.createServer((req, res) => route(req, res).catch((err) => {
  console.error('[fake] handler error', err);
  if (!res.headersSent) send(res, 500, 'internal error');
}));
server.listen(Number(process.env.OIDC_PORT ?? 0), '127.0.0.1', () => {
  const { port } = server.address();
  issuer = `http://127.0.0.1:${port}${REALM}`;
  process.stdout.write(`${JSON.stringify({ ready: true, issuer, port })}\n`);
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { server.close(); process.exit(0); });
