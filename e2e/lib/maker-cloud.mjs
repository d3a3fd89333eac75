// A stand-in of the maker's cloud on 127.0.0.1: a real HTTPS server whose
// certificate openssl makes when the test starts, and scripted JSON replies
// per route. The program trusts it through VORTHANE_TEST_CA_FILE.
//
//   const cloud = await startMakerCloud();
//   cloud.on('/api/pos/auth/forgot-pin', () => ({ status: 200, body: { ok: true } }));
//   launchApp({ env: cloud.env });
//   cloud.requests   // [{ method, path, body, raw, headers }] in arrival order
// A route may answer bytes instead of JSON: { status, raw: Buffer, headers },
// write the response itself: { stream: async (res) => ... }, or return a
// promise of any of these (to hold a request until the test lets it go).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PATIENCE_MS } from './webdriver.mjs';

export async function startMakerCloud() {
  const dir = mkdtempSync(join(tmpdir(), 'vpos-cloud-'));
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
    '-keyout', key, '-out', cert,
  ], { stdio: 'ignore', timeout: PATIENCE_MS });
  const routes = new Map();
  const requests = [];
  const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks);
      const text = raw.toString('utf8');
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {}
      const path = (req.url ?? '').split('?')[0];
      const request = { method: req.method, path, body, raw, headers: req.headers };
      requests.push(request);
      const route = routes.get(path);
      const reply = route ? await route(body, request) : { status: 404, body: { error: 'not found' } };
      if (reply.stream) {
        await reply.stream(res);
        return;
      }
      if (reply.raw) {
        res.writeHead(reply.status, { 'content-type': 'application/octet-stream', 'content-length': reply.raw.length, ...reply.headers });
        res.end(reply.raw);
        return;
      }
      res.writeHead(reply.status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(reply.body));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    requests,
    env: { VORTHANE_TEST_API_URL: `https://127.0.0.1:${port}`, VORTHANE_TEST_CA_FILE: cert },
    on(path, handler) {
      routes.set(path, handler);
    },
    async close() {
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
