// Stand-in for vorsel-web-harness while the native one is not built: the same HTTP
// endpoints, a scripted dialog queue, and an in-process fake engine. Engines started
// with the same --network folder see each other's shares, like peers on one network.
//   node mock-harness.mjs --port 0 --dist DIR --data DIR [--network DIR]
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : fallback;
};
const dist = path.resolve(opt('dist', '../../apps/desktop/dist'));
const dataDir = path.resolve(opt('data', '.'));
const networkDir = path.resolve(opt('network', path.join(dataDir, 'network')));
fs.mkdirSync(dataDir, { recursive: true });
fs.mkdirSync(networkDir, { recursive: true });

const CSP =
  "default-src 'self'; img-src 'self' asset://localhost data: blob:; media-src 'self' asset://localhost http://127.0.0.1:* http://localhost:*; connect-src 'self' asset://localhost http://127.0.0.1:* http://localhost:*; frame-src 'self' asset://localhost http://127.0.0.1:* http://localhost:*; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";

const calls = [];
const dialogs = { open: [], save: [] };
const sseClients = new Set();
const engine = { started: false, cfg: null, peerId: null, listenPort: 0 };

function emit(event, payload) {
  const line = `data: ${JSON.stringify({ event, payload })}\n\n`;
  for (const res of sseClients) res.write(line);
}

function osError(e) {
  const texts = {
    EACCES: ['Permission denied', 13],
    EROFS: ['Read-only file system', 30],
    ENOTDIR: ['Not a directory', 20],
    ENOENT: ['No such file or directory', 2],
    EEXIST: ['File exists', 17],
  };
  const [text, n] = texts[e.code] ?? [e.message, e.errno ?? 0];
  return `${text} (os error ${Math.abs(n)})`;
}

const MIME = {
  mp3: 'audio/mpeg', wav: 'audio/wav', flac: 'audio/flac', ogg: 'audio/ogg', mp4: 'video/mp4', webm: 'video/webm',
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', svg: 'image/svg+xml', pdf: 'application/pdf',
  txt: 'text/plain', md: 'text/markdown', json: 'application/json', csv: 'text/csv', html: 'text/html',
  css: 'text/css', js: 'text/javascript',
};
const mimeOf = (p) => MIME[path.extname(p).slice(1).toLowerCase()] ?? 'application/octet-stream';
const isId = (id) => typeof id === 'string' && /^[0-9a-fA-F]{64}$/.test(id);
const tokens = (title) => title.toLowerCase().split(/[^a-z0-9]+/).filter((t) => t.length > 0);

function manifestOf(id) {
  if (!isId(id)) throw 'invalid file id';
  const file = path.join(networkDir, `${id}.json`);
  if (!fs.existsSync(file)) throw 'manifest not found';
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}
const blobOf = (id) => path.join(networkDir, `${id}.bin`);

function dirSize(dir) {
  let total = 0;
  if (!fs.existsSync(dir)) return 0;
  for (const f of fs.readdirSync(dir)) total += fs.statSync(path.join(dir, f)).size;
  return total;
}

function status() {
  const dd = engine.cfg?.data_dir;
  return {
    started: engine.started,
    peer_id: engine.peerId,
    listen_addrs: engine.started ? [`/ip4/127.0.0.1/tcp/${engine.listenPort}`] : [],
    storage_used_bytes: dd ? dirSize(path.join(dd, 'chunks')) + dirSize(path.join(dd, 'manifests')) : 0,
    storage_quota_bytes: engine.cfg?.quota_bytes ?? 0,
    data_dir: dd ?? null,
    privacy_mode: normMode(engine.cfg?.privacy_mode),
    tor_connected: false,
  };
}
function normMode(text) {
  const t = String(text ?? '').toLowerCase();
  if (t === 'relay_only' || t === 'relay' || t === 'relayonly') return 'relay_only';
  if (t === 'tor') return 'tor';
  return 'normal';
}
function previewName(m) {
  const ext = path.extname(m.title) || `.${Object.entries(MIME).find(([, v]) => v === m.mime)?.[0] ?? 'bin'}`;
  const base = m.title.replace(/[^A-Za-z0-9._ -]/g, '_');
  return `${base}-${m.file_id}${ext}`;
}

const commands = {
  config_load() {
    const f = path.join(dataDir, 'config.json');
    return fs.existsSync(f) ? JSON.parse(fs.readFileSync(f, 'utf8')) : null;
  },
  config_save({ cfg }) {
    if (!cfg || typeof cfg.data_dir !== 'string') throw 'invalid config';
    fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify(cfg, null, 2));
    return null;
  },
  config_reset() {
    fs.rmSync(path.join(dataDir, 'config.json'), { force: true });
    return null;
  },
  engine_start_with_config({ cfg }) {
    if (engine.started) return null;
    emit('engine:log', `[engine] starting with data_dir=${cfg.data_dir}`);
    try {
      for (const d of ['chunks', 'manifests', 'index', 'downloads']) fs.mkdirSync(path.join(cfg.data_dir, d), { recursive: true });
    } catch (e) {
      throw osError(e);
    }
    engine.cfg = cfg;
    engine.started = true;
    engine.peerId = `12D3KooW${crypto.randomBytes(33).toString('base64').replace(/[^1-9A-HJ-NP-Za-km-z]/g, 'x').slice(0, 44)}`;
    engine.listenPort = 40000 + Math.floor(Math.random() * 10000);
    emit('engine:log', `[engine] started, peer ${engine.peerId}`);
    return null;
  },
  engine_status() {
    return status();
  },
  engine_get_stream_url({ fileId }) {
    if (!engine.started) throw 'engine not started';
    if (!isId(fileId)) throw 'invalid file id';
    return `http://127.0.0.1:${streamPort}/stream/${fileId.toLowerCase()}`;
  },
  async engine_search({ query }) {
    if (!engine.started) throw 'engine not started';
    const wanted = tokens(query);
    const found = [];
    for (const f of fs.readdirSync(networkDir).filter((n) => n.endsWith('.json'))) {
      const m = JSON.parse(fs.readFileSync(path.join(networkDir, f), 'utf8'));
      const have = tokens(m.title);
      if (wanted.length > 0 && wanted.every((t) => have.includes(t))) {
        found.push({ file_id: m.file_id, title: m.title, mime: m.mime, size: m.original_size });
      }
    }
    return found;
  },
  async engine_share_file({ filePath, title, uploadId }) {
    const progress = (phase, current) => {
      if (uploadId !== undefined) emit('upload:progress', { id: uploadId, phase, current, total: 100, progress: current });
    };
    progress('chunking', 0);
    await pause(20);
    progress('chunking', 10);
    await pause(20);
    progress('chunking', 30);
    await pause(20);
    let bytes;
    try {
      if (!engine.started) throw 'engine not started';
      if (!fs.existsSync(filePath)) throw `file not found: ${filePath}`;
      bytes = fs.readFileSync(filePath);
      if (status().storage_used_bytes + bytes.length > engine.cfg.quota_bytes) throw 'storage quota exceeded';
    } catch (e) {
      progress('publishing', 80);
      throw typeof e === 'string' ? e : osError(e);
    }
    const id = crypto.createHash('sha256').update(bytes).digest('hex');
    fs.writeFileSync(path.join(engine.cfg.data_dir, 'chunks', `${id}.bin`), bytes);
    const manifest = { file_id: id, title, mime: mimeOf(filePath), original_size: bytes.length, chunk_size: 262144, chunks: [id] };
    fs.writeFileSync(path.join(engine.cfg.data_dir, 'manifests', `${id}.json`), JSON.stringify(manifest));
    fs.writeFileSync(blobOf(id), bytes);
    fs.writeFileSync(path.join(networkDir, `${id}.json`), JSON.stringify(manifest));
    progress('publishing', 80);
    await pause(20);
    progress('indexing', 100);
    emit('engine:log', `[engine] shared ${title} as ${id}`);
    return id;
  },
  engine_prepare_preview({ fileId }) {
    if (!engine.started) throw 'engine not started';
    const m = manifestOf(fileId);
    const target = path.join(engine.cfg.data_dir, 'downloads', previewName(m));
    if (!fs.existsSync(target)) fs.copyFileSync(blobOf(m.file_id), target);
    emit('engine:log', `[download] preview ready at ${target}`);
    return target;
  },
  engine_download_to_path({ fileId, destPath }) {
    if (!engine.started) throw 'engine not started';
    const m = manifestOf(fileId);
    fs.copyFileSync(blobOf(m.file_id), `${destPath}.download`);
    fs.renameSync(`${destPath}.download`, destPath);
    return null;
  },
  engine_manifest_get({ fileId }) {
    return manifestOf(fileId);
  },
  'plugin:dialog|open'() {
    return dialogs.open.length > 0 ? dialogs.open.shift() : null;
  },
  'plugin:dialog|save'() {
    return dialogs.save.length > 0 ? dialogs.save.shift() : null;
  },
  'plugin:path|resolve_directory'() {
    return dataDir;
  },
  'plugin:path|join'({ paths }) {
    return path.join(...paths);
  },
  'plugin:process|restart'() {
    return null;
  },
  'plugin:process|exit'() {
    return null;
  },
  'plugin:os|platform'() {
    return 'linux';
  },
};

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

function sendFile(req, res, file, type, extraHeaders = {}) {
  const size = fs.statSync(file).size;
  const headers = { 'content-type': type, 'accept-ranges': 'bytes', ...extraHeaders };
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
  if (range && size > 0) {
    let start = range[1] === '' ? size - Number(range[2]) : Number(range[1]);
    let end = range[1] === '' || range[2] === '' ? size - 1 : Math.min(Number(range[2]), size - 1);
    start = Math.max(0, start);
    if (start > end || start >= size) {
      res.writeHead(416, { ...headers, 'content-range': `bytes */${size}` });
      res.end();
      return;
    }
    res.writeHead(206, { ...headers, 'content-range': `bytes ${start}-${end}/${size}`, 'content-length': end - start + 1 });
    fs.createReadStream(file, { start, end }).pipe(res);
    return;
  }
  res.writeHead(200, { ...headers, 'content-length': size });
  fs.createReadStream(file).pipe(res);
}

const ASSET_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };

function serveDist(req, res, url) {
  let rel = decodeURIComponent(url.pathname).replace(/^\/+/, '');
  let file = path.join(dist, rel);
  if (rel === '' || !file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    file = path.join(dist, 'index.html');
  }
  const ext = path.extname(file);
  const headers = { 'content-type': ASSET_TYPES[ext] ?? 'application/octet-stream', 'cache-control': 'no-store' };
  if (ext === '.html') {
    const html = fs.readFileSync(file, 'utf8');
    const script = /src="(\/assets\/index-[^"]+\.js)"/.exec(html)?.[1];
    let csp = CSP;
    if (script) {
      const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(dist, script))).digest('base64');
      csp = CSP.replace("script-src 'self' 'unsafe-inline'", `script-src 'self' 'unsafe-inline' 'sha256-${digest}'`);
    }
    headers['content-security-policy'] = csp;
  }
  res.writeHead(200, headers);
  fs.createReadStream(file).pipe(res);
}

// As the native harness: only its own Host, and the bridge only with its token.
const token = crypto.randomBytes(32).toString('hex');
function allowed(req, url) {
  const host = req.headers.host;
  if (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`) return false;
  if (!url.pathname.startsWith('/__bridge/') && !url.pathname.startsWith('/__asset/')) return true;
  const given = String(req.headers['x-vorsel-harness-token'] ?? url.searchParams.get('token') ?? '');
  return given.length === token.length && crypto.timingSafeEqual(Buffer.from(given), Buffer.from(token));
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (!allowed(req, url)) {
    res.writeHead(403, { 'content-type': 'text/plain' });
    res.end('forbidden');
    return;
  }
  try {
    if (url.pathname === '/__bridge/invoke' && req.method === 'POST') {
      const { cmd, args } = JSON.parse(await readBody(req));
      calls.push({ cmd, args });
      let reply;
      if (!Object.hasOwn(commands, cmd)) reply = { ok: false, error: `${cmd} not allowed` };
      else {
        try {
          reply = { ok: true, value: (await commands[cmd](args ?? {})) ?? null };
        } catch (e) {
          reply = { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) };
        }
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(reply));
      return;
    }
    if (url.pathname === '/__bridge/dialogs' && req.method === 'POST') {
      const body = JSON.parse(await readBody(req));
      dialogs.open = Array.isArray(body.open) ? body.open : [];
      dialogs.save = Array.isArray(body.save) ? body.save : [];
      res.writeHead(204);
      res.end();
      return;
    }
    if (url.pathname === '/__bridge/calls') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(calls));
      return;
    }
    if (url.pathname === '/__bridge/events') {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store', connection: 'keep-alive' });
      res.write(': open\n\n');
      sseClients.add(res);
      req.on('close', () => sseClients.delete(res));
      return;
    }
    if (url.pathname.startsWith('/__asset/')) {
      const file = path.resolve(decodeURIComponent(url.pathname.slice('/__asset/'.length)));
      const scope = engine.started ? path.resolve(engine.cfg.data_dir, 'downloads') + path.sep : null;
      if (!scope || !file.startsWith(scope) || !fs.existsSync(file)) {
        res.writeHead(403);
        res.end();
        return;
      }
      sendFile(req, res, file, mimeOf(file), { 'access-control-allow-origin': `http://127.0.0.1:${port}` });
      return;
    }
    serveDist(req, res, url);
  } catch (e) {
    res.writeHead(500);
    res.end(String(e));
  }
});

const streamServer = http.createServer((req, res) => {
  const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*', 'access-control-allow-methods': '*' };
  if (req.method === 'OPTIONS') {
    res.writeHead(204, cors);
    res.end();
    return;
  }
  const m = /^\/stream\/([^/]+)$/.exec(new URL(req.url, 'http://127.0.0.1').pathname);
  try {
    if (!m) throw 'not found';
    const manifest = manifestOf(m[1]);
    sendFile(req, res, blobOf(manifest.file_id), manifest.mime, cors);
  } catch (e) {
    res.writeHead(404, { 'content-type': 'text/plain', ...cors });
    res.end(String(e));
  }
});

let port = 0;
let streamPort = 0;
streamServer.listen(0, '127.0.0.1', () => {
  streamPort = streamServer.address().port;
  server.listen(Number(opt('port', '0')), '127.0.0.1', () => {
    port = server.address().port;
    process.stdout.write(`listening on http://127.0.0.1:${port} token ${token}\n`);
  });
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
