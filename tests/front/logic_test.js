// The page's rules without a page: run with `node --test`.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');

const L = require(path.join(__dirname, '../../resource/js/logic.js'));

test('versions compare by number, part by part', () => {
  const cases = [
    ['0.1.6', '0.1.7', true],
    ['0.1.6', '0.1.10', true],    // a string comparison says no
    ['0.1.10', '0.1.6', false],
    ['0.1.6', '0.1.6', false],
    ['0.1.6', '0.1.6.0', false],
    ['0.1.6', '0.1.6.1', true],
    ['0.1.6', '0.2', true],
    ['0.1.6', '1', true],
    ['0.9.9', '0.10.0', true],
    ['0.1.6', '0.1.5', false],
    ['0.1.6', '', false],
    ['0.1.6', 'v0.2', false],     // not a version: no prompt
    ['0.1.6', '0.1.x', false],
    ['0.1.6', '0..7', false],
  ];
  for (const [current, offered, newer] of cases) {
    assert.strictEqual(L.isNewerVersion(current, offered), newer, current + ' vs ' + offered);
  }
  assert.strictEqual(L.compareVersions('0.1.10', '0.1.6'), 1);
  assert.strictEqual(L.compareVersions('2', '2.0.0'), 0);
  assert.strictEqual(L.compareVersions(undefined, '1'), null);
});

test('volume widths: half shared, half by size; no division by zero', () => {
  // 600 px list: 490 px of blocks, 245 shared and 245 by size.
  assert.deepStrictEqual(L.volumeWidths(600, 1000, [500, 500]), [122 + 122 - 6, 122 + 122 - 6]);
  assert.deepStrictEqual(L.volumeWidths(600, 1000, [1000]), [245 + 245 - 6]);
  assert.deepStrictEqual(L.volumeWidths(600, 1000, [250, 750]),
                         [Math.floor(245 * 0.25) + 122 - 6, Math.floor(245 * 0.75) + 122 - 6]);
  // A disk of size 0 (an image that reports nothing, a medium gone): equal
  // shares, finite numbers.
  const zero = L.volumeWidths(600, 0, [0, 0, 0]);
  assert.deepStrictEqual(zero, [81 - 6, 81 - 6, 81 - 6]);
  for (const w of zero) assert.ok(Number.isFinite(w));
  // No volumes: nothing to size.
  assert.deepStrictEqual(L.volumeWidths(600, 1000, []), []);
  // A list narrower than the header: no negative widths.
  for (const w of L.volumeWidths(50, 1000, [1000])) assert.ok(w >= 0);
});

test('anything mounted: partitions with a letter and every image', () => {
  const plain = { isSvf: false, volInfos: [{ isCrypted: true, volLetter: '' }, { isNormal: true, volLetter: 'E' }] };
  const mounted = { isSvf: false, volInfos: [{ isCrypted: true, volLetter: 'F' }] };
  const image = { isSvf: true, volInfos: [{ isCrypted: true, volLetter: '' }] };
  assert.strictEqual(L.anythingMounted([]), false);
  assert.strictEqual(L.anythingMounted([plain]), false);   // a plain partition's letter is not ours
  assert.strictEqual(L.anythingMounted([plain, mounted]), true);
  assert.strictEqual(L.anythingMounted([image]), true);    // an image is mounted even without a letter
  assert.strictEqual(L.anythingMounted([plain, image]), true);
});

test('sizes and names of the list', () => {
  assert.strictEqual(L.sizeString(0), '');
  assert.strictEqual(L.sizeString(undefined), '');
  assert.strictEqual(L.sizeString(997 * 1048576), '997.00 MB');
  assert.strictEqual(L.sizeString(1024 * 1048576), '1024.00 MB');
  assert.strictEqual(L.sizeString(1536 * 1048576), '1.50 GB');
  assert.strictEqual(L.showName('F', 'DATA'), 'DATA (F:)');
  assert.strictEqual(L.showName('F', ''), '(F:)');
  assert.strictEqual(L.showName('', 'DATA'), 'DATA');
  assert.strictEqual(L.showName('', ''), null);
});

test('recent list: case-insensitive, newest last, at most 20', () => {
  let list = [];
  for (let i = 0; i < 25; i++) list = L.addRecent(list, '/img/' + i + '.svf');
  assert.strictEqual(list.length, 20);
  assert.strictEqual(list[0], '/img/5.svf');
  assert.strictEqual(list[19], '/img/24.svf');
  list = L.addRecent(list, '/IMG/7.SVF');
  assert.strictEqual(list.length, 20);
  assert.strictEqual(list[19], '/IMG/7.SVF');
  assert.ok(!list.includes('/img/7.svf'));
  assert.strictEqual(list[0], '/img/5.svf');  // nothing dropped: the equal one moved
});

test('.svf appended only when the file name has no extension', () => {
  assert.strictEqual(L.withSvfExtension('/home/a/secret'), '/home/a/secret.svf');
  assert.strictEqual(L.withSvfExtension('/home/a/secret.img'), '/home/a/secret.img');
  assert.strictEqual(L.withSvfExtension('/home/a.b/secret'), '/home/a.b/secret.svf');
  assert.strictEqual(L.withSvfExtension('/home/a/secret.svf'), '/home/a/secret.svf');
});

test('field checks of the dialogs', () => {
  const c = (size, remain, pwd, confirm) => L.checkCreate({ size, remain, pwd, confirm });
  assert.deepStrictEqual(c('100', 997, 'a', 'a'), { sizeBad: false, confirmBad: false, ok: true });
  assert.strictEqual(c('9', 997, '', '').ok, false);
  assert.strictEqual(c('10', 997, '', '').ok, true);      // an empty password is accepted
  assert.strictEqual(c('997', 997, '', '').ok, true);
  assert.strictEqual(c('998', 997, '', '').ok, false);
  assert.strictEqual(c('abc', 997, '', '').sizeBad, true);
  assert.strictEqual(c('', 997, '', '').sizeBad, true);
  const differ = c('100', 997, 'a', 'b');                 // size fine, passwords differ
  assert.deepStrictEqual(differ, { sizeBad: false, confirmBad: true, ok: false });

  assert.strictEqual(L.checkSvf({ path: '', size: '100', pwd: '', confirm: '' }).ok, false);
  assert.strictEqual(L.checkSvf({ path: '/a.svf', size: '2000000', pwd: '', confirm: '' }).ok, true);
  assert.strictEqual(L.checkSvf({ path: '/a.svf', size: '2000001', pwd: '', confirm: '' }).sizeBad, true);

  assert.strictEqual(L.checkChangePwd({ newPwd: 'x', confirm: 'y' }).ok, false);
  assert.strictEqual(L.checkChangePwd({ newPwd: 'x', confirm: 'x' }).ok, true);

  // The wizard on a 1000 MiB stick: 997 remain; 990 leaves 7, so only Finish.
  const w = (size) => L.checkWizard({ size, remain: 997, pwd: 'p', confirm: 'p' });
  assert.deepStrictEqual(w('990'), { sizeBad: false, confirmBad: false, finish: true, cont: false });
  assert.deepStrictEqual(w('987'), { sizeBad: false, confirmBad: false, finish: true, cont: true });
  assert.deepStrictEqual(w('998'), { sizeBad: true, confirmBad: false, finish: false, cont: false });
});

test('language choice falls back to English', () => {
  assert.deepStrictEqual(L.languageCandidates('zh-CN'), ['lang/zh-cn', 'lang/en-us']);
  assert.deepStrictEqual(L.languageCandidates('de-DE'), ['lang/de-de', 'lang/en-us']);
  assert.deepStrictEqual(L.languageCandidates('en-US'), ['lang/en-us']);
  assert.deepStrictEqual(L.languageCandidates('../../etc/passwd'), ['lang/en-us']);
  assert.deepStrictEqual(L.languageCandidates(''), ['lang/en-us']);
});

test('language files: UTF-8 without BOM, CR LF, the same keys in both', () => {
  const dir = path.join(__dirname, '../../resource/lang');
  const files = ['en-us', 'zh-cn'].map((n) => fs.readFileSync(path.join(dir, n)));
  const parsed = files.map((buf) => {
    assert.notDeepStrictEqual([...buf.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const text = buf.toString('utf8');
    assert.ok(!/[^\r]\n/.test(text), 'every line ends with CR LF');
    return JSON.parse(text);
  });
  const keys = (o) => Object.keys(o).map((g) => g + ':' + Object.keys(o[g]).join(',')).join('|');
  assert.deepStrictEqual(Object.keys(parsed[0]), ['menu', 'tray', 'item', 'msg', 'misc', 'html']);
  assert.strictEqual(keys(parsed[0]), keys(parsed[1]));
  assert.strictEqual(parsed[0].msg.exitConfirm,
                     'Sarvo will attempt to dismount all mounted partitions.\r\n\r\nContinue?');
  assert.strictEqual(parsed[1].menu.convertDisk, '转换为加密盘');
  assert.ok(parsed[0].msg.diskWarning.includes('<br/>'));
});
