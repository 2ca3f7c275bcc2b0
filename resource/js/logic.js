// The page's rules that do not touch the page or a plug-in: sizes and names
// of the disk list, the volume widths, version comparison, the recent-image
// list and the dialogs' field checks. Loaded by index.html before main.js and
// by the tests under node.
(function (root) {
  'use strict';

  var L = {};

  L.MAX_RECENT = 20;
  L.MIN_SIZE = 10;          // MiB, smallest partition or image
  L.MAX_SVF_SIZE = 2000000; // MiB

  // "1.23 GB" / "512.00 MB"; empty for 0 or a missing size.
  L.sizeString = function (size) {
    if (!size) return '';
    var mib = size / 1024 / 1024;
    if (mib > 1024) return (mib / 1024).toFixed(2) + ' GB';
    return mib.toFixed(2) + ' MB';
  };

  // Label and letter as the list shows them; null when there is neither.
  L.showName = function (letter, label) {
    if (letter && label) return label + ' (' + letter + ':)';
    if (letter) return '(' + letter + ':)';
    if (label) return label;
    return null;
  };

  // CSS widths (pixels) of a disk's volume blocks: half of the row shared
  // equally, half in proportion to size. A disk of size 0 (or unknown) gives
  // every block its equal share only; no volumes gives no widths.
  L.volumeWidths = function (listWidth, diskSize, volSizes) {
    var count = volSizes.length;
    if (count === 0) return [];
    var total = Math.max(0, listWidth - 102 - 6 - 2);
    var half = Math.floor(total / 2 / count);
    var widths = [];
    for (var i = 0; i < count; i++) {
      var share = diskSize > 0 ? Math.floor(total / 2 * (volSizes[i] || 0) / diskSize) : 0;
      widths.push(Math.max(0, share + half - 6));
    }
    return widths;
  };

  // Numeric comparison of dotted versions, part by part ("0.1.10" > "0.1.6");
  // a missing part counts as 0. Null when either is not a dotted number.
  L.compareVersions = function (a, b) {
    var re = /^\d+(\.\d+)*$/;
    if (typeof a !== 'string' || typeof b !== 'string' || !re.test(a) || !re.test(b)) return null;
    var pa = a.split('.'), pb = b.split('.');
    for (var i = 0; i < Math.max(pa.length, pb.length); i++) {
      var x = i < pa.length ? parseInt(pa[i], 10) : 0;
      var y = i < pb.length ? parseInt(pb[i], 10) : 0;
      if (x !== y) return x < y ? -1 : 1;
    }
    return 0;
  };

  L.isNewerVersion = function (current, offered) {
    return L.compareVersions(current, offered) === -1;
  };

  // True when exiting has something to unmount: a mounted encrypted
  // partition (it has a letter) or any image (a listed image is mounted).
  L.anythingMounted = function (diskInfos) {
    for (var i = 0; i < (diskInfos || []).length; i++) {
      var disk = diskInfos[i];
      if (disk.isSvf) return true;
      var vols = disk.volInfos || [];
      for (var j = 0; j < vols.length; j++) {
        if (vols[j].isCrypted && vols[j].volLetter) return true;
      }
    }
    return false;
  };

  // The recent list after adding a path: an equal path (any case) moves to
  // the end, the oldest goes when the list is full.
  L.addRecent = function (list, path) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      if (String(list[i]).toLowerCase() !== String(path).toLowerCase()) out.push(list[i]);
    }
    while (out.length >= L.MAX_RECENT) out.shift();
    out.push(path);
    return out;
  };

  // ".svf" appended when the file name (after the last "/") has no extension.
  L.withSvfExtension = function (path) {
    var name = path.substring(path.lastIndexOf('/') + 1);
    return name.indexOf('.') >= 0 ? path : path + '.svf';
  };

  L.maxNormal = function (isFixed) { return isFixed ? 4 : 1; };

  function sizeBad(text, max) {
    if (!/^\s*\d+\s*$/.test(String(text))) return true;
    var n = Number(text);
    return n < L.MIN_SIZE || n > max;
  }

  // Each check gives the fields to mark and whether the buttons are enabled.
  L.checkCreate = function (f) {
    var r = { sizeBad: sizeBad(f.size, f.remain), confirmBad: f.pwd !== f.confirm };
    r.ok = !r.sizeBad && !r.confirmBad;
    return r;
  };

  L.checkSvf = function (f) {
    var r = {
      pathBad: !f.path,
      sizeBad: sizeBad(f.size, L.MAX_SVF_SIZE),
      confirmBad: f.pwd !== f.confirm
    };
    r.ok = !r.pathBad && !r.sizeBad && !r.confirmBad;
    return r;
  };

  L.checkChangePwd = function (f) {
    return { confirmBad: f.newPwd !== f.confirm, ok: f.newPwd === f.confirm };
  };

  L.checkWizard = function (f) {
    var r = { sizeBad: sizeBad(f.size, f.remain), confirmBad: f.pwd !== f.confirm };
    r.finish = !r.sizeBad && !r.confirmBad;
    r.cont = r.finish && f.remain - Number(f.size) >= L.MIN_SIZE;
    return r;
  };

  // Language files to try for a browser language such as "zh-CN".
  L.languageCandidates = function (language) {
    var tag = String(language || '').toLowerCase().replace(/_/g, '-').split('.')[0];
    var out = [];
    if (/^[a-z0-9-]+$/.test(tag) && tag !== 'en-us') out.push('lang/' + tag);
    out.push('lang/en-us');
    return out;
  };

  if (typeof module !== 'undefined' && module.exports) module.exports = L;
  else root.SarvoLogic = L;
})(this);
