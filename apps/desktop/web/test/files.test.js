import { describe, expect, it } from 'vitest';
import {
  MIME_BY_EXTENSION,
  fileKind,
  fileNameFromPath,
  kindLabel,
  mimeFromPath,
  newUploadId,
  titleFromFileName,
} from '../src/lib/files.js';

describe('mimeFromPath', () => {
  it.each([
    ['/music/Track.MP3', 'audio/mpeg'],
    ['clip.wav', 'audio/wav'],
    ['/docs/README', 'application/octet-stream'],
    ['backup.tar.gz', 'application/octet-stream'],
    ['page.html', 'text/html'],
    ['photo.jpeg', 'image/jpeg'],
    ['trailing.', 'application/octet-stream'],
    ['odd.constructor', 'application/octet-stream'],
    ['/a.dir/noext', 'application/octet-stream'],
  ])('%s gives %s', (path, mime) => {
    expect(mimeFromPath(path)).toBe(mime);
  });

  it('holds the 26 extensions of the table', () => {
    expect(Object.keys(MIME_BY_EXTENSION)).toHaveLength(26);
  });
});

describe('titleFromFileName', () => {
  it.each([
    ['song.mp3', 'song'],
    ['archive.tar.gz', 'archive.tar'],
    ['Blue Train.flac', 'Blue Train'],
    ['ends with dot.', 'ends with dot.'],
    ['.profile', ''],
    ['.env', ''],
    ['noext', 'noext'],
  ])('%s gives "%s"', (name, title) => {
    expect(titleFromFileName(name)).toBe(title);
  });
});

describe('fileNameFromPath', () => {
  it.each([
    ['/home/me/Blue Train.flac', 'Blue Train.flac'],
    ['C:\\Users\\me\\a.txt', 'a.txt'],
    ['mixed/dir\\b.png', 'b.png'],
    ['/home/me/', 'Untitled'],
    ['', 'Untitled'],
  ])('%s gives %s', (path, name) => {
    expect(fileNameFromPath(path)).toBe(name);
  });
});

describe('fileKind', () => {
  it.each([
    ['audio/mpeg', 'audio'],
    ['video/mp4', 'video'],
    ['image/svg+xml', 'image'],
    ['application/pdf', 'pdf'],
    ['text/javascript', 'text'],
    ['application/json', 'text'],
    ['application/xml', 'text'],
    ['application/javascript', 'text'],
    ['application/octet-stream', 'binary'],
    ['Audio/MPEG', 'binary'],
    [undefined, 'binary'],
  ])('%s is %s', (mime, kind) => {
    expect(fileKind(mime)).toBe(kind);
  });
});

describe('kindLabel', () => {
  it.each([
    ['audio', 'AUD'],
    ['video', 'VID'],
    ['image', 'IMG'],
    ['text', 'TXT'],
    ['pdf', 'PDF'],
    ['binary', 'BIN'],
    ['other', 'FILE'],
    ['toString', 'FILE'],
  ])('%s is labelled %s', (kind, label) => {
    expect(kindLabel(kind)).toBe(label);
  });
});

it('upload ids carry the time and six base-36 digits', () => {
  expect(newUploadId(1700000000000)).toMatch(/^upload-1700000000000-[0-9a-z]{1,6}$/);
});
