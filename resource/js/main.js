// The application script of Sarvo's window: the disk list, its context
// menus, the tray icon, the dialogs and the flows that end in calls of the
// disk plug-in "Sarvo". Everything native goes through queryModule().
/* global queryModule, SarvoLogic, SarvoSettings, Handlebars, $ */
var version = '0.1.6';
var _lang = null;
var withRestoreMbr = false;
var L = SarvoLogic;
var settings = (typeof SarvoSettings === 'object' && SarvoSettings) || {};

var win = null, menuMod = null, trayMod = null, system = null, registry = null, ga = null,
    fileMod = null, dragfile = null, sarvo = null;
var started = false;  // false when start-up stopped (second instance, no language)

// ---- Built-ins: a member that this build lacks is reported once, and the
// feature that needs it stays off instead of breaking the page.

function queryModuleSafe(name) {
  try {
    return queryModule(name) || null;
  } catch (e) {
    return null;
  }
}

var reportedMissing = {};

function has(obj, member) {
  if (!obj) return false;
  try {
    return member in obj;
  } catch (e) {
    return false;
  }
}

// True when module.member exists; otherwise tells the user once (in the log
// only when quiet: start-up goes on without the feature).
function need(name, obj, member, quiet) {
  if (has(obj, member)) return true;
  var key = name + '.' + member;
  if (!reportedMissing[key]) {
    reportedMissing[key] = true;
    var text = 'This build of Sarvo has no "' + key + '": that part of the window is off.';
    if (window.console) console.log(text);
    if (quiet) return false;
    try {
      alert(text);
    } catch (e) { /* no window plug-in either */ }
  }
  return false;
}

// Property puts of optional members: false when the member is not there.
function put(obj, member, value) {
  if (!obj) return false;
  try {
    obj[member] = value;
    return true;
  } catch (e) {
    if (window.console) console.log('cannot set ' + member + ': ' + e);
    return false;
  }
}

function toArray(a) {
  var out = [];
  if (a === null || a === undefined) return out;
  var n = a.length;
  for (var i = 0; i < n; i++) out.push(a[i]);
  return out;
}

// ---- Language

function loadLanguage() {
  var language = navigator.language || navigator.userLanguage || '';
  var candidates = L.languageCandidates(language);
  for (var i = 0; i < candidates.length; i++) {
    try {
      var xhr = new XMLHttpRequest();
      xhr.open('GET', candidates[i], false);
      xhr.overrideMimeType('application/json; charset=utf-8');
      xhr.send(null);
      // A local file answers with status 0.
      if (xhr.status === 0 || xhr.status === 200) {
        var obj = JSON.parse(xhr.responseText);
        if (obj && typeof obj === 'object') return obj;
      }
    } catch (e) { /* try the next one */ }
  }
  return null;
}

var HTML_CLASSES = {
  mountTitle: 'langMountTitle', letter: 'langLetter', password: 'langPassword',
  confirmPassword: 'langConfirmPassword', readonly: 'langReadonly',
  createSvfTitle: 'langCreateSvfTitle', path: 'langPath', browse: 'langBrowse',
  volSize: 'langVolSize', format: 'langFormat', changePwdTitle: 'langChangePwdTitle', changePwdNote: 'langChangePwdNote',
  orgPassword: 'langOrgPassword', newPassword: 'langNewPassword',
  createVolTitle: 'langCreateVolTitle', volType: 'langVolType', volTypeCrypt: 'langVolTypeCrypt',
  volTyptNormal: 'langVolTypeNormal', warningTitle: 'langWarningTitle',
  aboutTitle: 'langAboutTitle', wizardTitle: 'langWizardTitle', diskWarning: 'langDiskWarning',
  diskPre: 'langDiskPre', cancel: 'langCancel', ok: 'langOK', next: 'langNext',
  continue: 'langContinue', finish: 'langFinish'
};

// ---- Load time

(function () {
  win = queryModuleSafe('window');
  menuMod = queryModuleSafe('menu');
  system = queryModuleSafe('system');
  registry = queryModuleSafe('registry');
  ga = queryModuleSafe('ga');
  if (!win) {
    document.title = 'Sarvo: no window plug-in';
    return;
  }
  put(win, 'onClosed', function () { win.quit(); });
  if (has(win, 'isUniqueWindow') && !win.isUniqueWindow('Sarvo_Main')) {
    if (has(win, 'showExistedWindow')) win.showExistedWindow();
    win.close();
    return;
  }
  _lang = loadLanguage();
  if (!_lang) {
    alert('Load language failed.');
    win.close();
    return;
  }
  try {
    withRestoreMbr = !!(system && system.cmdArgs.isSwitchExist('restoreMbr'));
  } catch (e) {
    withRestoreMbr = false;
  }
  started = true;
})();

// ---- Results

// False after showing the message of a failed call (nothing for E_ABORT).
function succeeded(hr) {
  if (hr === sarvo.S_OK) return true;
  var text = sarvo.getErrorInfo(hr | 0);
  if (text) alert(String(text));
  return false;
}

// ---- Analytics (off without a property id)

function gaEvent(category, action) {
  if (!settings.analyticsId || !ga) return;
  try {
    ga.event(category, action);
  } catch (e) { /* analytics never stops the page */ }
}

// ---- The application

var app = {
  init: function () {
    $.each(HTML_CLASSES, function (key, cls) {
      if (_lang.html[key] !== undefined) $('.' + cls).text(_lang.html[key]);
    });
    $('#about_version').text(version);
    if (settings.productPage) {
      $('#aboutProduct').append($('<a target="_blank">').attr('href', settings.productPage)
        .text(settings.productPage));
    }
    put(win, 'caption', false);
    put(win, 'resize', false);
    put(win, 'width', 600);
    put(win, 'height', 380);
    put(win, 'title', 'Sarvo');
    if (has(win, 'centerWindow')) win.centerWindow();
    app.addTray();
    $('#btn_menu').click(function () { menus.list(true); });
    $('#btn_close').click(function () { win.show(false); });
    $('#btn_about').click(function () { $('#aboutDialog').modal({ backdrop: 'static' }); });
    // Closing the window only hides it; "Exit" ends the program.
    put(win, 'onClose', function () {
      win.show(false);
      return false;
    });
    app.checkUpdate();
  },

  addTray: function () {
    trayMod = queryModuleSafe('tray');
    if (!need('tray', trayMod, 'addTray', true)) return;
    var hr = trayMod.addTray('Sarvo', 'images/tray.png');
    if (hr === false) return;
    put(trayMod, 'onRClick', function () { menus.tray(); });
    put(trayMod, 'onDbClick', function () { win.show(true); });
  },

  checkUpdate: function () {
    if (!settings.updateService) return;
    $.ajax({
      url: settings.updateService,
      type: 'GET',
      data: 'Product=Sarvo&Method=query&Version=' + version,
      dataType: 'json',
      cache: false,
      success: function (result) {
        if (!result || !L.isNewerVersion(version, String(result.version))) return;
        app.askForUpdate();
      }
    });
  },

  askForUpdate: function () {
    win.messageBox({
      caption: 'Sarvo', text: _lang.msg.askForUpdate, type: 'yesNo', icon: 'question',
      onYes: function () {
        if (!settings.productPage || !need('system', system, 'shellExecute')) return;
        var sep = settings.productPage.indexOf('?') >= 0 ? '&' : '?';
        system.shellExecute({ path: settings.productPage + sep + 'r=update' });
      }
    });
  },

  // Exit: asks and unmounts whenever anything is mounted, images included.
  exit: function () {
    var infos = [];
    try {
      infos = disks.read();
    } catch (e) {
      infos = disks.diskInfos;
    }
    if (!L.anythingMounted(infos)) {
      win.close();
      return;
    }
    win.messageBox({
      caption: 'Sarvo', text: _lang.msg.exitConfirm, type: 'yesNo', icon: 'question',
      onYes: function () {
        if (sarvo.unmountAll()) {
          win.close();
        } else {
          alert(_lang.msg.unmountFail);
          disks.refreshList();
        }
      }
    });
  }
};

// ---- The disk list

var disks = {
  diskInfos: [],
  selectedID: null,
  recentList: [],
  recentRegPath: 'HKEY_LOCAL_MACHINE\\Software\\Sarvo\\Recent',
  tpl: {},
  refreshing: false,
  again: false,

  init: function () {
    disks.tpl.disks = Handlebars.compile($('#disks-template').html());
    disks.tpl.empty = Handlebars.compile($('#disks-empty-template').html());
    disks.tpl.letters = Handlebars.compile($('#mountLetter-template').html());
    disks.loadRecent();
    $('#disks').slimScroll({ height: '324px', wheelStep: 25 });
    put(sarvo, 'refreshCallback', function () { disks.refreshList(); });
    dragfile = queryModuleSafe('dragfile');
    if (need('dragfile', dragfile, 'bind', true)) {
      dragfile.bind('disks', function (files) {
        var list = toArray(files);
        if (list.length === 1) flows.mountSvf(String(list[0]));
      });
    }
    $('#disks').on('click', '.diskHeader, .volBlock', function () { disks.select(this); });
    $(document).on('contextmenu', function (e) {
      var target = $(e.target);
      if (target.is('input, textarea')) return;  // the editing menu stays
      e.preventDefault();
      if ($('.modal:visible').length) return;
      var header = target.closest('.diskHeader');
      var vol = target.closest('.volBlock');
      if (header.length) {
        disks.select(header[0]);
        menus.disk(header.attr('id'));
      } else if (vol.length) {
        disks.select(vol[0]);
        menus.volume(vol.attr('id'));
      } else if (target.closest('.disks').length) {
        menus.list(false);
      }
    });
  },

  // getAllInfos with the display fields, as plain objects.
  read: function () {
    var list = toArray(sarvo.getAllInfos());
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var d = list[i];
      var disk = {
        diskID: String(d.diskID), diskName: String(d.diskName), size: Number(d.size) || 0,
        isSvf: !!d.isSvf, isCrypted: !!d.isCrypted, isFixed: !!d.isFixed, isLocal: !!d.isLocal,
        isAllCrytped: !!d.isAllCrytped, volInfos: []
      };
      disk.diskSize = L.sizeString(disk.size);
      disk.diskType = disk.isSvf ? _lang.item.svfDisk
        : disk.isCrypted ? _lang.item.cryptDisk : _lang.item.normalDisk;
      disk.diskIcon = disk.isSvf ? 'svf' : disk.isCrypted ? 'disk-crypted' : 'disk';
      var vols = toArray(d.volInfos);
      for (var j = 0; j < vols.length; j++) {
        var v = vols[j];
        var vol = {
          volID: String(v.volID), volLetter: String(v.volLetter || ''),
          volLabel: String(v.volLabel || ''), size: Number(v.size) || 0,
          isFree: !!v.isFree, isCrypted: !!v.isCrypted, isNormal: !!v.isNormal
        };
        if (vol.isCrypted) {
          vol.volHeaderClass = 'cryptedVolHeader'; vol.volType = _lang.item.cryptVol;
        } else if (vol.isFree) {
          vol.volHeaderClass = 'freeVolHeader'; vol.volType = _lang.item.freeVol;
        } else if (vol.isNormal) {
          vol.volHeaderClass = 'normalVolHeader'; vol.volType = _lang.item.normalVol;
        } else {
          vol.volHeaderClass = 'abnormalVolHeader'; vol.volType = _lang.item.abnormalVol;
        }
        vol.volSize = L.sizeString(vol.size);
        vol.showName = L.showName(vol.volLetter, vol.volLabel);
        disk.volInfos.push(vol);
      }
      out.push(disk);
    }
    return out;
  },

  refreshList: function () {
    // A change notification can arrive while a plug-in call of the list
    // itself waits: read again once that one is done.
    if (disks.refreshing) {
      disks.again = true;
      return;
    }
    disks.refreshing = true;
    try {
      do {
        disks.again = false;
        disks.diskInfos = disks.read();
        disks.render();
      } while (disks.again);
    } finally {
      disks.refreshing = false;
    }
  },

  // Volume widths from the list's width now; a hidden window has none yet,
  // so the designed one (600 px less the margins) stands in.
  setWidths: function () {
    var width = $('#disks').width() || 586;
    $.each(disks.diskInfos, function (i, disk) {
      var widths = L.volumeWidths(width, disk.size, disk.volInfos.map(function (v) { return v.size; }));
      $.each(disk.volInfos, function (j, vol) { vol.width = widths[j] + 'px'; });
    });
  },

  render: function () {
    var box = $('#disks');
    disks.setWidths();
    if (disks.diskInfos.length === 0) {
      box.html(disks.tpl.empty({ emptyDisk: _lang.msg.emptyDisk }));
    } else {
      box.html(disks.tpl.disks(disks.diskInfos));
    }
    if (disks.selectedID) {
      var el = document.getElementById(disks.selectedID);
      if (el) disks.select(el); else disks.selectedID = null;
    }
    var ruler = $('#textRuler');
    box.find('.trimLong').each(function () {
      var text = $(this).text();
      if (/^[\u0020\u00a0]*$/.test(text)) return;
      ruler.css('font-weight', $(this).find('b').length ? 'bold' : 'normal').text(text);
      if (ruler.width() > $(this).width()) $(this).attr('title', text);
    });
  },

  select: function (el) {
    $('#disks .insetBorder').removeClass('insetBorder selectedVol');
    $('#disks .selectedVolInfo').removeClass('selectedVolInfo');
    var e = $(el);
    if (e.hasClass('diskHeader')) {
      e.addClass('insetBorder');
    } else {
      e.addClass('selectedVol insetBorder');
      e.find('.volInfo').addClass('selectedVolInfo');
    }
    disks.selectedID = el.id;
  },

  findDisk: function (diskID) {
    for (var i = 0; i < disks.diskInfos.length; i++) {
      if (disks.diskInfos[i].diskID === diskID) return disks.diskInfos[i];
    }
    return null;
  },

  // {disk, vol} of a volume id, or null.
  findVol: function (volID) {
    for (var i = 0; i < disks.diskInfos.length; i++) {
      var d = disks.diskInfos[i];
      for (var j = 0; j < d.volInfos.length; j++) {
        if (d.volInfos[j].volID === volID) return { disk: d, vol: d.volInfos[j] };
      }
    }
    return null;
  },

  loadRecent: function () {
    disks.recentList = [];
    if (!registry || !has(registry, 'queryValue')) return;
    for (var i = 0; i < L.MAX_RECENT; i++) {
      var v = registry.queryValue(disks.recentRegPath + '\\' + i);
      if (v === null || v === undefined) break;
      disks.recentList.push(String(v));
    }
  },

  saveRecent: function () {
    if (!need('registry', registry, 'setValue')) return;
    registry.deleteKey(disks.recentRegPath);
    if (disks.recentList.length === 0) return;
    registry.createKey(disks.recentRegPath);
    for (var i = 0; i < disks.recentList.length; i++) {
      registry.setValue(disks.recentRegPath + '\\' + i, disks.recentList[i]);
    }
  },

  addRecent: function (path) {
    disks.recentList = L.addRecent(disks.recentList, path);
    disks.saveRecent();
  },

  clearRecent: function () {
    disks.recentList = [];
    disks.saveRecent();
  }
};

// ---- Menus

var menus = {
  create: function (kind) {
    if (!need('menu', menuMod, 'createMenu')) return null;
    return menuMod.createMenu(kind || 'popupMenu');
  },

  add: function (m, name, callback, gray) {
    m.appendMenu({ name: name, callback: callback, gray: !!gray });
  },

  sub: function (m, name, sub) {
    m.appendMenu({ name: name, subMenu: sub });
  },

  separator: function (m) {
    m.appendMenu({ separator: true });
  },

  popup: function (m) {
    if (m.getItemCount() > 0) m.popup();
  },

  disk: function (diskID) {
    var disk = disks.findDisk(diskID);
    if (!disk) return;
    var m = menus.create();
    if (!m) return;
    var t = _lang.menu;
    if (disk.isSvf) {
      menus.add(m, t.eject, function () { flows.eject(diskID); });
    } else if (disk.isCrypted) {
      if (disk.isFixed) {
        var sub = menus.create();
        menus.add(sub, t.restoreNoKeep, function () { flows.restore(diskID, false); });
        menus.add(sub, t.restoreKeep, function () { flows.restore(diskID, true); }, disk.isAllCrytped);
        menus.sub(m, t.restoreNormal, sub);
      } else {
        menus.add(m, t.restoreNormal, function () { flows.restore(diskID, false); });
      }
    } else {
      menus.add(m, t.wizard, function () { flows.wizard(diskID); });
      menus.separator(m);
      menus.add(m, t.convertDisk, function () { flows.convert(diskID); });
    }
    if (!disk.isSvf) {
      if (!disk.isLocal) menus.add(m, t.eject, function () { flows.eject(diskID); });
      if (withRestoreMbr) {
        menus.separator(m);
        menus.add(m, t.restoreMbr, function () { flows.restoreMbr(diskID); });
      }
    }
    menus.popup(m);
  },

  // "Delete Partition" opens a submenu whose one item starts the deletion.
  addDelete: function (m, volID) {
    var sub = menus.create();
    menus.add(sub, _lang.menu.delVol, function () { flows.delVol(volID); });
    menus.sub(m, _lang.menu.delVol, sub);
  },

  volume: function (volID) {
    var found = disks.findVol(volID);
    if (!found) {
      alert('error');
      return;
    }
    var disk = found.disk, vol = found.vol, t = _lang.menu;
    var m = menus.create();
    if (!m) return;
    if (vol.isFree) {
      if (disk.isCrypted) menus.add(m, t.createVol, function () { flows.createVol(volID); });
    } else if (vol.isCrypted) {
      if (disk.isSvf) {
        menus.add(m, t.open, function () { flows.open(volID); });
        menus.add(m, t.changePwd, function () { flows.changePwd(volID); });
      } else if (vol.volLetter === '') {
        menus.add(m, t.mount, function () { flows.mount(volID); });
        menus.addDelete(m, volID);
        menus.add(m, t.changePwd, function () { flows.changePwd(volID); });
      } else {
        menus.add(m, t.open, function () { flows.open(volID); });
        menus.add(m, t.unmount, function () { flows.unmount(volID); });
        menus.add(m, t.changePwd, function () { flows.changePwd(volID); });
      }
    } else if (vol.isNormal) {
      if (vol.volLetter) menus.add(m, t.open, function () { flows.open(volID); });
      if (disk.isCrypted) menus.addDelete(m, volID);
    }
    menus.popup(m);
  },

  // The list area's menu; the header button adds "Exit".
  list: function (withExit) {
    var m = menus.create();
    if (!m) return;
    var t = _lang.menu;
    var svf = menus.create();
    menus.add(svf, t.createSvf, function () { flows.createSvf(); });
    menus.add(svf, t.mountSvf, function () { flows.mountSvf(''); });
    if (disks.recentList.length) {
      menus.separator(svf);
      $.each(disks.recentList, function (i, path) {
        menus.add(svf, path, function () { flows.recent(path); });
      });
      menus.separator(svf);
      menus.add(svf, t.clearRecent, function () { disks.clearRecent(); });
    }
    menus.sub(m, t.svfDisk, svf);
    menus.add(m, t.refresh, function () { flows.refresh(); });
    if (withExit) {
      menus.separator(m);
      menus.add(m, _lang.tray.exit, function () { app.exit(); });
    }
    menus.popup(m);
  },

  tray: function () {
    var m = menus.create('trayMenu');
    if (!m) return;
    if (win.isVisible()) {
      menus.add(m, _lang.tray.hideWnd, function () { win.show(false); });
    } else {
      menus.add(m, _lang.tray.showWnd, function () { win.show(true); });
    }
    menus.separator(m);
    menus.add(m, _lang.tray.exit, function () { app.exit(); });
    m.popup();
  }
};

// ---- Dialogs

// Hides a modal, then runs the finishing step once it is gone, so a long
// plug-in call does not keep the dialog on the screen.
function finishModal(sel, fn) {
  var m = $(sel);
  m.one('hidden', function () { setTimeout(fn, 0); });
  m.modal('hide');
}

function openModal(sel, focus) {
  var m = $(sel);
  if (focus) m.one('shown', function () { $(focus).focus(); });
  m.modal({ backdrop: 'static', keyboard: true });
}

// Marks a field's control group when it is bad and not empty.
function mark(sel, bad) {
  var f = $(sel);
  f.closest('.control-group').toggleClass('error', !!bad && f.val() !== '');
}

function enable(sel, on) {
  $(sel).prop('disabled', !on).toggleClass('disabled', !on);
}

// Type drop-downs: "normal" empties and disables the password fields.
function setType(button, type, pwdFields) {
  var b = $(button);
  b.attr('data-type', type);
  b.find('.typeText').text(type === 'crypted' ? _lang.html.volTypeCrypt : _lang.html.volTyptNormal);
  $(pwdFields).prop('disabled', type !== 'crypted');
  if (type !== 'crypted') $(pwdFields).val('');
}

var warningDlg = {
  init: function () {
    $('#warningFinish').click(function () {
      var cb = warningDlg.callback, ctx = warningDlg.context;
      warningDlg.callback = null;
      finishModal('#warningDialog', function () { if (cb) cb(ctx); });
    });
  },
  modal: function (html, context, callback) {
    warningDlg.context = context;
    warningDlg.callback = callback;
    $('#warningInfo').html(html);
    openModal('#warningDialog', '#warningFinish');
  }
};

var mountDlg = {
  init: function () {
    $('#mountTargetList').on('click', 'a', function (e) {
      e.preventDefault();
      $('#mountTarget').text($(this).attr('data-letter'));
    });
    $('#mountFinish').click(function () {
      var data = {
        letter: $('#mountTarget').text(), pwd: $('#mountPassword').val(),
        readOnly: $('#mountReadOnly').prop('checked')
      };
      var cb = mountDlg.callback, ctx = mountDlg.context;
      mountDlg.callback = null;
      $('#mountPassword').val('');
      finishModal('#mountDialog', function () { if (cb) cb(data, ctx); });
    });
  },
  modal: function (context, callback) {
    var letters = toArray(sarvo.getUsableLetters()).map(String);
    $('#mountTargetList').html(disks.tpl.letters(letters));
    $('#mountTarget').text(letters.length ? letters[0] : '');
    $('#mountPassword').val('');
    $('#mountReadOnly').prop('checked', false);
    mountDlg.context = context;
    mountDlg.callback = callback;
    openModal('#mountDialog', '#mountPassword');
  }
};

var changePwdDlg = {
  fields: '#orgPassword, #newPassword, #newConfirmPassword',
  init: function () {
    $(changePwdDlg.fields).on('input', changePwdDlg.check);
    $('#changePwdFinish').click(function () {
      if ($('#changePwdFinish').prop('disabled')) return;
      var data = { orgPwd: $('#orgPassword').val(), newPwd: $('#newPassword').val() };
      var cb = changePwdDlg.callback, ctx = changePwdDlg.context;
      changePwdDlg.callback = null;
      $(changePwdDlg.fields).val('');
      finishModal('#changePwdDialog', function () { if (cb) cb(data, ctx); });
    });
  },
  check: function () {
    var r = L.checkChangePwd({ newPwd: $('#newPassword').val(), confirm: $('#newConfirmPassword').val() });
    mark('#newConfirmPassword', r.confirmBad);
    enable('#changePwdFinish', r.ok);
  },
  modal: function (context, callback) {
    $(changePwdDlg.fields).val('');
    $('#changePwdDialog .control-group').removeClass('error');
    enable('#changePwdFinish', true);
    changePwdDlg.context = context;
    changePwdDlg.callback = callback;
    openModal('#changePwdDialog', '#orgPassword');
  }
};

var createDlg = {
  fields: '#createVolSize, #createPassword, #createConfirmPassword',
  init: function () {
    $(createDlg.fields).on('input', createDlg.check);
    $('#createVolTypeList').on('click', 'a', function (e) {
      e.preventDefault();
      setType('#createVolType', $(this).attr('data-type'), '#createPassword, #createConfirmPassword');
      createDlg.check();
    });
    $('#createFinish').click(function () {
      if ($('#createFinish').prop('disabled')) return;
      var data = {
        type: $('#createVolType').attr('data-type'), size: $('#createVolSize').val(),
        pwd: $('#createPassword').val(), mount: $('#createMount').prop('checked')
      };
      var cb = createDlg.callback, ctx = createDlg.context;
      createDlg.callback = null;
      $('#createPassword, #createConfirmPassword').val('');
      finishModal('#createDialog', function () { if (cb) cb(data, ctx); });
    });
  },
  check: function () {
    var r = L.checkCreate({
      size: $('#createVolSize').val(), remain: createDlg.remain,
      pwd: $('#createPassword').val(), confirm: $('#createConfirmPassword').val()
    });
    mark('#createVolSize', r.sizeBad);
    mark('#createConfirmPassword', r.confirmBad);
    enable('#createFinish', r.ok);
  },
  modal: function (remain, onlyCrypted, context, callback) {
    createDlg.remain = remain;
    setType('#createVolType', 'crypted', '#createPassword, #createConfirmPassword');
    $(createDlg.fields).val('');
    $('#createRemainSize').text(remain);
    $('#createMount').prop('checked', false);
    $('#createDialog .control-group').removeClass('error');
    enable('#createFinish', false);
    $('#createVolType').prop('disabled', !!onlyCrypted);
    createDlg.context = context;
    createDlg.callback = callback;
    openModal('#createDialog', '#createVolSize');
  }
};

var svfDlg = {
  fields: '#svfPath, #createSvfSize, #svfPassword, #svfConfirmPassword',
  init: function () {
    $(svfDlg.fields).on('input', svfDlg.check);
    $('#svfPathBtn').click(function () {
      if (!need('window', win, 'selectFile')) return;
      var path = win.selectFile({
        title: _lang.misc.selectSvfSave, filter: _lang.misc.svfImage + '\0*.svf',
        overwritePrompt: true, saveMode: true
      });
      if (path === null || path === undefined || path === '') return;
      $('#svfPath').val(L.withSvfExtension(String(path)));
      svfDlg.check();
    });
    $('#svfFinish').click(function () {
      if ($('#svfFinish').prop('disabled')) return;
      var data = {
        path: $('#svfPath').val(), size: $('#createSvfSize').val(),
        pwd: $('#svfPassword').val(), mount: $('#svfMount').prop('checked')
      };
      var cb = svfDlg.callback;
      svfDlg.callback = null;
      $('#svfPassword, #svfConfirmPassword').val('');
      finishModal('#createSvfDialog', function () { if (cb) cb(data); });
    });
  },
  check: function () {
    var r = L.checkSvf({
      path: $('#svfPath').val(), size: $('#createSvfSize').val(),
      pwd: $('#svfPassword').val(), confirm: $('#svfConfirmPassword').val()
    });
    mark('#svfPath', r.pathBad);
    mark('#createSvfSize', r.sizeBad);
    mark('#svfConfirmPassword', r.confirmBad);
    enable('#svfFinish', r.ok);
  },
  modal: function (callback) {
    $(svfDlg.fields).val('');
    $('#svfMount').prop('checked', false);
    $('#createSvfDialog .control-group').removeClass('error');
    enable('#svfFinish', false);
    svfDlg.callback = callback;
    openModal('#createSvfDialog', '#svfPath');
  }
};

var wizardDlg = {
  fields: '#wizardVolSize, #wizardPassword, #wizardConfirmPassword',
  init: function () {
    $(wizardDlg.fields).on('input', wizardDlg.check);
    $('#wizardVolTypeList').on('click', 'a', function (e) {
      e.preventDefault();
      setType('#wizardVolType', $(this).attr('data-type'), '#wizardPassword, #wizardConfirmPassword');
      wizardDlg.check();
    });
    $('#wizardToNext').click(function () {
      $('#wizardConfirm, #wizardConfirmFooter').addClass('hide');
      $('#wizardVol, #wizardVolFooter').removeClass('hide');
      wizardDlg.clearPage();
      $('#wizardVolSize').focus();
    });
    $('#wizardDoNext').click(function () {
      if ($('#wizardDoNext').prop('disabled')) return;
      wizardDlg.save();
      wizardDlg.clearPage();
      $('#wizardVolSize').focus();
    });
    $('#wizardDoFinish').click(function () {
      if ($('#wizardDoFinish').prop('disabled')) return;
      wizardDlg.save();
      var list = wizardDlg.entries, cb = wizardDlg.callback, ctx = wizardDlg.context;
      wizardDlg.callback = null;
      wizardDlg.entries = [];
      $('#wizardPassword, #wizardConfirmPassword').val('');
      finishModal('#wizardDialog', function () { if (cb) cb(list, ctx); });
    });
  },
  save: function () {
    var size = $('#wizardVolSize').val();
    var isCrypt = $('#wizardVolType').attr('data-type') === 'crypted';
    wizardDlg.entries.push({ isCrypt: isCrypt, size: parseInt(size, 10), pwd: $('#wizardPassword').val() });
    wizardDlg.remain -= parseInt(size, 10);
  },
  normalCount: function () {
    return wizardDlg.entries.filter(function (e) { return !e.isCrypt; }).length;
  },
  clearPage: function () {
    setType('#wizardVolType', 'crypted', '#wizardPassword, #wizardConfirmPassword');
    $('#wizardVolType').prop('disabled', wizardDlg.normalCount() >= L.maxNormal(wizardDlg.isFixed));
    $('#wizardRemainSize').text(wizardDlg.remain);
    $(wizardDlg.fields).val('').prop('disabled', false);
    $('#wizardVol .control-group').removeClass('error');
    enable('#wizardDoNext', false);
    enable('#wizardDoFinish', false);
  },
  check: function () {
    var r = L.checkWizard({
      size: $('#wizardVolSize').val(), remain: wizardDlg.remain,
      pwd: $('#wizardPassword').val(), confirm: $('#wizardConfirmPassword').val()
    });
    mark('#wizardVolSize', r.sizeBad);
    mark('#wizardConfirmPassword', r.confirmBad);
    enable('#wizardDoFinish', r.finish);
    enable('#wizardDoNext', r.cont);
  },
  modal: function (name, remain, isFixed, context, callback) {
    wizardDlg.remain = remain;
    wizardDlg.isFixed = isFixed;
    wizardDlg.context = context;
    wizardDlg.callback = callback;
    wizardDlg.entries = [];
    $(wizardDlg.fields).val('');
    $('#wizardDiskToDeal').text(name);
    $('#wizardConfirm, #wizardConfirmFooter').removeClass('hide');
    $('#wizardVol, #wizardVolFooter').addClass('hide');
    openModal('#wizardDialog', '#wizardToNext');
  }
};

// ---- Flows

var flows = {
  convert: function (diskID) {
    warningDlg.modal(_lang.msg.diskWarning, diskID, function (id) {
      if (succeeded(sarvo.initDisk(id))) disks.refreshList();
    });
  },

  restore: function (diskID, keep) {
    warningDlg.modal(keep ? _lang.msg.cryptedWarning : _lang.msg.diskWarning, diskID, function (id) {
      if (succeeded(sarvo.restoreDisk(id, keep))) disks.refreshList();
    });
  },

  restoreMbr: function (diskID) {
    warningDlg.modal(_lang.msg.diskWarning, diskID, function (id) {
      if (!succeeded(sarvo.restoreMbr(id))) return;
      sarvo.refresh();
      disks.refreshList();
    });
  },

  eject: function (diskID) {
    if (succeeded(sarvo.eject(diskID))) disks.refreshList();
  },

  open: function (volID) {
    if (!volID) {
      alert('No Letter');
      return;
    }
    succeeded(sarvo.open(volID));
  },

  delVol: function (volID) {
    warningDlg.modal(_lang.msg.volWarning, volID, function (id) {
      if (succeeded(sarvo.delVol(id))) disks.refreshList();
    });
  },

  createVol: function (volID) {
    var found = disks.findVol(volID);
    if (!found) return;
    var normals = found.disk.volInfos.filter(function (v) { return v.isNormal; }).length;
    var onlyCrypted = normals >= L.maxNormal(found.disk.isFixed);
    var remain = Math.floor(found.vol.size / 1024 / 1024);
    createDlg.modal(remain, onlyCrypted, volID, function (d, id) {
      var hr = sarvo.addVol(id, d.pwd, d.type === 'crypted', parseInt(d.size, 10), d.mount);
      if (succeeded(hr)) disks.refreshList();
    });
  },

  mount: function (volID) {
    mountDlg.modal(volID, function (d, id) {
      var hr = sarvo.mount(id, d.pwd, d.letter, d.readOnly);
      // Not unmounted cleanly last time (0x00030100): told, and listed as
      // attached (without its file system) all the same.
      if (succeeded(hr) || hr === 0x00030100) disks.refreshList();
    });
  },

  unmount: function (volID) {
    if (succeeded(sarvo.unmount(volID))) disks.refreshList();
  },

  changePwd: function (volID) {
    changePwdDlg.modal(volID, function (d, id) {
      succeeded(sarvo.changePwd(id, d.orgPwd, d.newPwd));
    });
  },

  refresh: function () {
    sarvo.refresh();
    disks.refreshList();
  },

  createSvf: function () {
    svfDlg.modal(function (d) {
      var hr = sarvo.createSvf(d.path, d.pwd, parseInt(d.size, 10), d.mount);
      if (succeeded(hr)) disks.addRecent(d.path);
    });
  },

  mountSvf: function (path) {
    if (!path) {
      if (!need('window', win, 'selectFile')) return;
      var chosen = win.selectFile({ title: _lang.misc.selectSvf, filter: _lang.misc.svfImage + '\0*.svf' });
      if (chosen === null || chosen === undefined || chosen === '') return;
      path = String(chosen);
    }
    mountDlg.modal(path, function (d, p) {
      if (!succeeded(sarvo.mountSvf(p, d.pwd, d.letter, d.readOnly))) return;
      disks.addRecent(p);
      disks.refreshList();
    });
  },

  recent: function (path) {
    fileMod = fileMod || queryModuleSafe('file');
    if (need('file', fileMod, 'isFileExist') && !fileMod.isFileExist(path)) {
      alert(_lang.msg.fileNotExist);
      return;
    }
    flows.mountSvf(path);
  },

  wizard: function (diskID) {
    var disk = disks.findDisk(diskID);
    if (!disk) return;
    var remain = Math.floor(disk.size / 1024 / 1024) - 3;
    wizardDlg.modal(disk.diskName, remain, disk.isFixed, diskID, function (list, id) {
      if (succeeded(sarvo.initWizard(id, list))) disks.refreshList();
    });
  }
};

// ---- Document ready

$(function () {
  if (!started) return;
  if (settings.analyticsId && ga) {
    try {
      ga.set(settings.analyticsId, 'Sarvo', version);
    } catch (e) { /* analytics never stops the page */ }
    gaEvent('envVer', 'UA:' + navigator.userAgent + ' OS:' + navigator.platform);
  }
  sarvo = queryModuleSafe('Sarvo');
  if (!sarvo) {
    alert('The disk plug-in (libSarvoWK.so) is missing.');
    win.close();
    return;
  }
  var hr = sarvo.init();
  if (hr !== sarvo.S_OK) {
    gaEvent('start', 'Sarvo init fail');
    var text = sarvo.getErrorInfo(hr | 0);
    if (text) alert(String(text));
    win.close();
    return;
  }
  gaEvent('start', 'Sarvo init success');
  try {
    if (system && system.cmdArgs.isSwitchExist('trace')) sarvo.trace = true;
  } catch (e) { /* no command line object */ }
  app.init();
  disks.init();
  warningDlg.init();
  wizardDlg.init();
  createDlg.init();
  changePwdDlg.init();
  svfDlg.init();
  mountDlg.init();
  // Enter in a form clicks the dialog's one visible primary button.
  $('form').on('submit', function (e) {
    e.preventDefault();
    var primary = $(this).closest('.modal').find('.btn-primary:visible');
    if (primary.length === 1) primary.click();
    return false;
  });
  $('.modal input').on('keydown', function (e) {
    if (e.which === 13) {
      e.preventDefault();
      $(this).closest('form').submit();
    }
  });
  disks.refreshList();
  win.show(true);
  // Shown, the list has its real width.
  $(window).on('resize', function () { disks.render(); });
  setTimeout(function () { disks.render(); }, 0);
});
