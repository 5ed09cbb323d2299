#!/usr/bin/env node
// Development account service: speaks the account service's wire format
// (JSON over HTTP POST) on 127.0.0.1 so that the sign-in can be tried and
// tested without the real service. Everything lives in memory.
//
//   node tools/dev-account-service/server.js [--port N] [--token-ttl SECONDS]
//        [--refuse-delete] [--quiet]
//
// --port N           port to listen on (default 8765; 0 picks a free one)
// --token-ttl S      lifetime of an access token in seconds (default 3600;
//                    fractions allowed, so tests can let one run out)
// --refuse-delete    answer every account deletion with a refusal
// --quiet            print only the listening line
//
// The first line on stdout is always "listening http://127.0.0.1:PORT".
// Verification codes are not sent anywhere: each is printed on stdout and
// returned in the send-code reply as "dev_code".
'use strict';

const http = require('http');
const crypto = require('crypto');

const MAX_BODY = 64 * 1024;
const CODE_TTL_MS = 5 * 60 * 1000;
const REFRESH_TTL_MS = 30 * 24 * 3600 * 1000;

function parseArgs(argv) {
  const opts = { port: 8765, tokenTtl: 3600, refuseDelete: false, quiet: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number.parseInt(next(), 10);
    else if (a === '--token-ttl') opts.tokenTtl = Number.parseFloat(next());
    else if (a === '--refuse-delete') opts.refuseDelete = true;
    else if (a === '--quiet') opts.quiet = true;
    else if (a === '--help' || a === '-h') {
      process.stdout.write('usage: server.js [--port N] [--token-ttl SECONDS] [--refuse-delete] [--quiet]\n');
      process.exit(0);
    } else throw new Error(`unknown option ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('bad --port');
  if (!(opts.tokenTtl > 0)) throw new Error('bad --token-ttl');
  return opts;
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  process.stderr.write(`dev-account-service: ${e.message}\n`);
  process.exit(2);
}

const log = (line) => { if (!opts.quiet) process.stdout.write(line + '\n'); };

// State: codes by phone, users by phone, tokens by value.
const codes = new Map();    // phone -> { code, until }
const users = new Map();    // phone -> user record
const access = new Map();   // token -> { phone, until }
const refresh = new Map();  // token -> { phone, until }

const newToken = (prefix) => prefix + crypto.randomBytes(24).toString('base64url');

function issueTokens(phone) {
  const a = newToken('at_');
  const r = newToken('rt_');
  const now = Date.now();
  access.set(a, { phone, until: now + opts.tokenTtl * 1000 });
  refresh.set(r, { phone, until: now + REFRESH_TTL_MS });
  return {
    access_token: a,
    refresh_token: r,
    expires_in: Math.max(1, Math.ceil(opts.tokenTtl)),
    user: users.get(phone),
  };
}

function dropTokensOf(phone) {
  for (const m of [access, refresh]) for (const [t, v] of m) if (v.phone === phone) m.delete(t);
}

// The account behind a request's bearer token, or an error reply.
function bearer(req) {
  const h = req.headers.authorization || '';
  const m = /^Bearer (.+)$/.exec(h);
  if (!m) return { status: 401, body: { error: '缺少访问令牌' } };
  const entry = access.get(m[1]);
  if (!entry) return { status: 401, body: { error: '访问令牌无效' } };
  if (entry.until <= Date.now()) {
    access.delete(m[1]);
    return { status: 401, body: { error: '访问令牌已过期' } };
  }
  if (!users.has(entry.phone)) return { status: 401, body: { error: '账号不存在' } };
  return { phone: entry.phone };
}

const validPhone = (p) => typeof p === 'string' && /^\+?[0-9]{5,20}$/.test(p);

const routes = {
  '/auth/send-code'(body) {
    if (!validPhone(body.phone)) return [400, { error: '手机号格式不正确' }];
    const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
    codes.set(body.phone, { code, until: Date.now() + CODE_TTL_MS });
    log(`code ${body.phone} ${code}`);
    return [200, { ok: true, dev_code: code }];
  },

  '/auth/login'(body) {
    if (!validPhone(body.phone)) return [400, { error: '手机号格式不正确' }];
    const entry = codes.get(body.phone);
    if (!entry || entry.until <= Date.now() || typeof body.code !== 'string' || body.code !== entry.code)
      return [400, { error: '验证码错误或已过期' }];
    codes.delete(body.phone);
    if (!users.has(body.phone)) {
      users.set(body.phone, {
        id: 'u_' + crypto.randomBytes(6).toString('hex'),
        phone: body.phone.slice(0, 3) + '****' + body.phone.slice(-4),
        name: '开发用户' + body.phone.slice(-4),
      });
    }
    log(`login ${body.phone}`);
    return [200, issueTokens(body.phone)];
  },

  '/auth/refresh'(body) {
    const entry = typeof body.refresh_token === 'string' ? refresh.get(body.refresh_token) : undefined;
    if (!entry || entry.until <= Date.now() || !users.has(entry.phone))
      return [401, { error: '刷新令牌无效' }];
    refresh.delete(body.refresh_token);  // rotated: each refresh token works once
    log(`refresh ${entry.phone}`);
    return [200, issueTokens(entry.phone)];
  },

  '/me'(body, req) {
    const who = bearer(req);
    if (!who.phone) return [who.status, who.body];
    return [200, { user: users.get(who.phone) }];
  },

  '/auth/logout'(body, req) {
    if (typeof body.refresh_token === 'string') refresh.delete(body.refresh_token);
    const h = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    if (h) access.delete(h[1]);
    return [200, { ok: true }];
  },

  '/auth/delete-account'(body, req) {
    const who = bearer(req);
    if (!who.phone) return [who.status, who.body];
    if (opts.refuseDelete) return [403, { ok: false, error: '暂时不能注销账号' }];
    users.delete(who.phone);
    dropTokensOf(who.phone);
    log(`deleted ${who.phone}`);
    return [200, { ok: true }];
  },
};

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
  });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const path = req.url.split('?')[0];
  const route = Object.prototype.hasOwnProperty.call(routes, path) ? routes[path] : undefined;
  if (!route) return reply(res, 404, { error: '没有这个接口' });
  if (req.method !== 'POST') return reply(res, 405, { error: '只接受 POST' });
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size > MAX_BODY) {
      reply(res, 413, { error: '请求太大' });
      req.destroy();
    } else chunks.push(c);
  });
  req.on('end', () => {
    if (res.writableEnded) return;
    let body;
    try {
      const text = Buffer.concat(chunks).toString('utf8');
      body = text === '' ? {} : JSON.parse(text);
    } catch {
      return reply(res, 400, { error: '请求不是 JSON' });
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body))
      return reply(res, 400, { error: '请求不是 JSON 对象' });
    const [status, out] = route(body, req);
    reply(res, status, out);
  });
});

server.on('error', (e) => {
  process.stderr.write(`dev-account-service: ${e.message}\n`);
  process.exit(1);
});

server.listen(opts.port, '127.0.0.1', () => {
  process.stdout.write(`listening http://127.0.0.1:${server.address().port}\n`);
});

for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
