import { describe, expect, it } from 'vitest';
import {
  downloadExtension,
  knownExtensions,
  mimeExtensions,
  previewKind,
  proposedDownloadName,
  readTextPrefix,
  withDownloadExtension,
} from '../src/lib/preview.js';

describe('previewKind', () => {
  it.each([
    ['AUDIO/MPEG', 'audio'],
    ['video/webm', 'video'],
    ['image/png', 'image'],
    ['application/pdf', 'pdf'],
    ['text/plain', 'text'],
    ['application/json', 'text'],
    ['application/javascript', 'text'],
    ['application/xml', 'bin'],
    ['application/octet-stream', 'bin'],
    [undefined, 'bin'],
  ])('%s is %s', (mime, kind) => {
    expect(previewKind(mime)).toBe(kind);
  });
});

describe('downloadExtension', () => {
  it('has the 34 MIME rows and 37 known extensions', () => {
    expect(Object.keys(mimeExtensions)).toHaveLength(34);
    expect(knownExtensions).toHaveLength(37);
  });

  it.each([
    ['AUDIO/MPEG', 'x', 'mp3'],
    ['audio/x-wav', 'x', 'wav'],
    ['application/octet-stream', 'Song.MP3', 'mp3'],
    ['application/octet-stream', 'report.docx', 'docx'],
    ['application/octet-stream', 'notes.xyz', 'bin'],
    ['application/octet-stream', 'no extension', 'bin'],
    ['application/octet-stream', 'name.tar.gz', 'gz'],
    ['application/octet-stream', 'odd.constructor', 'bin'],
  ])('%s with title %s gives %s', (mime, title, ext) => {
    expect(downloadExtension(mime, title)).toBe(ext);
  });
});

describe('proposedDownloadName', () => {
  it.each([
    ['Song.MP3', 'mp3', 'Song.mp3'],
    ['notes.xyz', 'bin', 'notes.bin'],
    ['   ', 'bin', 'file.bin'],
    ['', 'bin', 'file.bin'],
    ['a/b\\c:d*e?f"g<h>i|j.txt', 'txt', 'a_b_c_d_e_f_g_h_i_j.txt'],
    ['  spaced  .mp3', 'mp3', 'spaced.mp3'],
    ['archive.tar.gz', 'gz', 'archive.tar.gz'],
    ['.hidden', 'bin', 'file.bin'],
  ])('title %j proposes %s', (title, ext, name) => {
    expect(proposedDownloadName(title, ext)).toBe(name);
  });

  it('cuts a long title to 100 characters before the extension', () => {
    const name = proposedDownloadName('x'.repeat(150), 'txt');
    expect(name).toBe(`${'x'.repeat(100)}.txt`);
  });
});

describe('withDownloadExtension', () => {
  it.each([
    ['/tmp/out', 'mp3', '/tmp/out.mp3'],
    ['/tmp/out.MP3', 'mp3', '/tmp/out.MP3'],
    ['/tmp/out.mp3', 'mp3', '/tmp/out.mp3'],
    ['/tmp/outmp3', 'mp3', '/tmp/outmp3.mp3'],
  ])('%s with %s is %s', (path, ext, result) => {
    expect(withDownloadExtension(path, ext)).toBe(result);
  });
});

describe('readTextPrefix', () => {
  const body = (text, headers = {}) => new Response(text, { headers });

  it('reads a small body whole', async () => {
    expect(await readTextPrefix(body('<script>alert(1)</script>'))).toEqual({
      text: '<script>alert(1)</script>',
      truncated: false,
    });
  });

  it('stops at the limit when the server ignores the range', async () => {
    const r = await readTextPrefix(body('a'.repeat(5000)), 1000);
    expect(r.text).toHaveLength(1000);
    expect(r.truncated).toBe(true);
  });

  it('says the text was cut when the range answer names a larger file', async () => {
    const r = await readTextPrefix(body('abc', { 'content-range': 'bytes 0-2/99999' }), 3);
    expect(r).toEqual({ text: 'abc', truncated: true });
  });

  it('treats a full partial answer without a visible total as cut, and trusts a known size', async () => {
    expect((await readTextPrefix(new Response('abcd', { status: 206 }), 4)).truncated).toBe(true);
    expect((await readTextPrefix(new Response('abc', { status: 206 }), 4)).truncated).toBe(false);
    expect((await readTextPrefix(body('abc'), 4, 10)).truncated).toBe(true);
  });

  it('drops a UTF-8 sequence split by the cut', async () => {
    const r = await readTextPrefix(body('aé'), 2);
    expect(r.text).toBe('a');
    expect(r.truncated).toBe(true);
  });
});
