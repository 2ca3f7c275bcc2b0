// The page side of window.external. Evaluated once per main-frame document
// before any page script; gets the native transact (synchronous request,
// serving nested calls while it waits) and post (one-way) functions and
// returns the function that serves the shell's calls into the page.
(function (transact, post, pageUri, bootstrap, setServe) {
  'use strict';
  const OP_ATTACH = 1, OP_GET = 2, OP_PUT = 3, OP_CALL = 4, OP_ERROR = 5, OP_KEYS = 6;
  const OP_DRAG = 7;
  const S_INVOKE = 1, S_HAS = 2, S_DROP = 3;
  const F_METHOD = 1, F_GET = 2, F_PUT = 4, F_PUTREF = 8, F_CONSTRUCT = 0x4000;
  const E_INVALIDARG = 0x80070057 | 0, DISP_E_EXCEPTION = 0x80020009 | 0;
  const METHOD = {};

  class Writer {
    constructor() { this.b = new ArrayBuffer(128); this.v = new DataView(this.b); this.n = 0; }
    need(k) {
      if (this.n + k <= this.b.byteLength) return;
      const nb = new ArrayBuffer(Math.max(this.b.byteLength * 2, this.n + k));
      new Uint8Array(nb).set(new Uint8Array(this.b, 0, this.n));
      this.b = nb; this.v = new DataView(nb);
    }
    u8(x) { this.need(1); this.v.setUint8(this.n, x); this.n += 1; }
    u16(x) { this.need(2); this.v.setUint16(this.n, x, true); this.n += 2; }
    u32(x) { this.need(4); this.v.setUint32(this.n, x, true); this.n += 4; }
    i32(x) { this.need(4); this.v.setInt32(this.n, x, true); this.n += 4; }
    f64(x) { this.need(8); this.v.setFloat64(this.n, x, true); this.n += 8; }
    str(s) {
      s = String(s);
      const len = s.length;
      this.u32(len); this.need(len * 2);
      const v = this.v;
      let n = this.n;
      for (let i = 0; i < len; i++, n += 2) v.setUint16(n, s.charCodeAt(i), true);
      this.n = n;
    }
    done() { return this.b.slice(0, this.n); }
  }

  class Reader {
    constructor(buf) { this.v = new DataView(buf); this.n = 0; }
    u8() { const x = this.v.getUint8(this.n); this.n += 1; return x; }
    u16() { const x = this.v.getUint16(this.n, true); this.n += 2; return x; }
    u32() { const x = this.v.getUint32(this.n, true); this.n += 4; return x; }
    i32() { const x = this.v.getInt32(this.n, true); this.n += 4; return x; }
    f64() { const x = this.v.getFloat64(this.n, true); this.n += 8; return x; }
    str() {
      const len = this.u32();
      const parts = [];
      for (let i = 0; i < len; i += 4096) {
        const m = Math.min(4096, len - i);
        const units = new Array(m);
        for (let j = 0; j < m; j++, this.n += 2) units[j] = this.v.getUint16(this.n, true);
        parts.push(String.fromCharCode.apply(null, units));
      }
      return parts.join('');
    }
  }

  // Shell objects: one wrapper per id while script holds it, so === holds.
  const wrappers = new Map();        // id -> {ref: WeakRef, rec}
  const wrapperRecs = new WeakMap(); // wrapper -> rec {id, count}
  const finalizer = new FinalizationRegistry(rec => {
    if (rec.count > 0) {
      const w = new Writer();
      w.u32(1); w.u32(rec.id); w.u32(rec.count);
      rec.count = 0;
      try { post(w.done()); } catch (e) { /* the shell is gone */ }
    }
    const cur = wrappers.get(rec.id);
    if (cur && cur.rec === rec) wrappers.delete(rec.id);
  });

  // Page objects handed to the shell: kept until it releases them.
  const pageRecs = new Map();  // object -> {id, obj, count}
  const pageById = new Map();  // id -> rec
  let nextPageId = 1;
  const opaqueById = new Map();
  const opaqueIds = new WeakMap();

  function pageId(o) {
    if (o === globalThis) return 0;
    let rec = pageRecs.get(o);
    if (!rec) {
      rec = { id: nextPageId++, obj: o, count: 0 };
      pageRecs.set(o, rec);
      pageById.set(rec.id, rec);
    }
    rec.count++;
    return rec.id;
  }

  function pageObject(id) {
    if (id === 0) return globalThis;
    const rec = pageById.get(id);
    return rec ? rec.obj : undefined;
  }

  function opaque(id) {
    let o = opaqueById.get(id);
    if (!o) {
      o = Object.freeze(Object.create(null));
      opaqueById.set(id, o);
      opaqueIds.set(o, id);
    }
    return o;
  }

  function enc(w, v) {
    switch (typeof v) {
      case 'undefined': case 'symbol': w.u8(0); return;
      case 'boolean': w.u8(v ? 3 : 2); return;
      case 'number':
        if ((v | 0) === v && !(v === 0 && 1 / v < 0)) { w.u8(4); w.i32(v); } else { w.u8(5); w.f64(v); }
        return;
      case 'bigint': w.u8(5); w.f64(Number(v)); return;
      case 'string': w.u8(6); w.str(v); return;
      default: {
        if (v === null) { w.u8(1); return; }
        const rec = wrapperRecs.get(v);
        if (rec) { w.u8(7); w.u32(rec.id); w.u8(0); return; }
        const op = opaqueIds.get(v);
        if (op !== undefined) { w.u8(9); w.u32(op); return; }
        w.u8(8); w.u32(pageId(v)); w.u8(typeof v === 'function' ? 1 : 0);
      }
    }
  }

  function dec(r) {
    switch (r.u8()) {
      case 0: return undefined;
      case 1: return null;
      case 2: return false;
      case 3: return true;
      case 4: return r.i32();
      case 5: return r.f64();
      case 6: return r.str();
      case 7: { const id = r.u32(); return wrapper(id, r.u8() !== 0); }
      case 8: { const id = r.u32(); r.u8(); return pageObject(id); }
      case 9: return opaque(r.u32());
      case 10: return METHOD;
      default: throw new Error('bad value from the shell');
    }
  }

  function fail(hr, text) {
    const e = new Error(text || ('0x' + (hr >>> 0).toString(16).toUpperCase()));
    e.number = hr;
    return e;
  }

  function request(fill) {
    const w = new Writer();
    fill(w);
    const r = new Reader(transact(w.done()));
    const hr = r.i32();
    if (hr < 0) {
      let text;
      if (r.n < r.v.byteLength) { const v = dec(r); if (typeof v === 'string') text = v; }
      throw fail(hr, text);
    }
    return r.n < r.v.byteLength ? dec(r) : undefined;
  }

  function keys(id) {
    const w = new Writer();
    w.u8(OP_KEYS); w.u32(id);
    const r = new Reader(transact(w.done()));
    if (r.i32() < 0) return [];
    const out = [];
    for (let n = r.u32(); n > 0; n--) out.push(r.str());
    return out;
  }

  function call(id, name, args) {
    return request(w => {
      w.u8(OP_CALL); w.u32(id); w.str(name); w.u32(args.length);
      for (const a of args) enc(w, a);
    });
  }

  // Names answered here and never sent: conversions, promise and JSON probes.
  const LOCAL = new Set(['toString', 'toLocaleString', 'valueOf', 'then', 'toJSON', 'constructor',
                         '__proto__', 'inspect', 'asymmetricMatch', 'nodeType']);

  function wrapper(id, callable) {
    const e = wrappers.get(id);
    if (e) {
      const p = e.ref.deref();
      if (p) { e.rec.count++; return p; }
    }
    const rec = { id, count: 1 };
    const methods = new Map();
    const get = (prop) => {
      if (typeof prop === 'symbol') return undefined;
      if (LOCAL.has(prop)) {
        if (prop === 'toString' || prop === 'toLocaleString') return () => '[object]';
        if (prop === 'valueOf') return function () { return this; };
        return undefined;
      }
      const m = methods.get(prop);
      if (m) return m;
      const v = request(w => { w.u8(OP_GET); w.u32(id); w.str(prop); });
      if (v === METHOD) {
        const f = function (...args) { return call(id, prop, args); };
        methods.set(prop, f);
        return f;
      }
      return v;
    };
    const target = callable ? () => undefined : {};
    const proxy = new Proxy(target, {
      apply: (t, self, args) => call(id, '', args),
      get: (t, prop) => get(prop),
      set: (t, prop, value) => {
        if (typeof prop === 'symbol') return false;
        request(w => { w.u8(OP_PUT); w.u32(id); w.str(prop); enc(w, value); });
        return true;
      },
      has: (t, prop) => typeof prop !== 'symbol' && get(prop) !== undefined,
      ownKeys: () => keys(id),
      deleteProperty: () => false,
      defineProperty: () => false,
      getOwnPropertyDescriptor: (t, prop) => {
        const own = Reflect.getOwnPropertyDescriptor(t, prop);
        if (own && !own.configurable) return own;  // a function target's own fixed members
        const v = get(prop);
        return v === undefined ? undefined
                               : { value: v, writable: true, enumerable: true, configurable: true };
      },
    });
    wrappers.set(id, { ref: new WeakRef(proxy), rec });
    wrapperRecs.set(proxy, rec);
    finalizer.register(proxy, rec);
    return proxy;
  }

  function invoke(o, name, flags, args) {
    if (name === '') {
      if (flags & F_CONSTRUCT) return Reflect.construct(o, args);
      if (typeof o === 'function' && (flags & F_METHOD)) return o.apply(undefined, args);
      if (flags & F_GET) return o;
      throw new TypeError('not a function');
    }
    if (flags & F_CONSTRUCT) return Reflect.construct(o[name], args);
    if (flags & (F_PUT | F_PUTREF)) { o[name] = args[0]; return undefined; }
    if (flags & F_METHOD) {
      const f = o[name];
      if (typeof f === 'function') return f.apply(o, args);
      if (flags & F_GET) return f;
      throw new TypeError(name + ' is not a function');
    }
    return o[name];
  }

  function reportError(message, source, line, column) {
    try {
      request(w => {
        w.u8(OP_ERROR); w.str(message); w.str(source || ''); w.i32(line | 0); w.i32(column | 0);
      });
    } catch (e) { /* nowhere to report */ }
  }

  function serve(buf, oneWay) {
    const r = new Reader(buf);
    if (oneWay) {
      for (let n = r.u32(); n > 0; n--) {
        const id = r.u32(), count = r.u32();
        const rec = pageById.get(id);
        if (rec && (rec.count -= count) <= 0) { pageById.delete(id); pageRecs.delete(rec.obj); }
      }
      return null;
    }
    let w = new Writer();
    try {
      const op = r.u8();
      if (op === S_INVOKE) {
        const id = r.u32(), name = r.str(), flags = r.u16(), argc = r.u32();
        const args = [];
        for (let i = 0; i < argc; i++) args.push(dec(r));
        const o = pageObject(id);
        if (o === undefined) { w.i32(E_INVALIDARG); return w.done(); }
        const result = invoke(o, name, flags, args);
        w.i32(0); enc(w, result);
      } else if (op === S_HAS) {
        const id = r.u32(), name = r.str(), ensure = r.u8();
        const o = pageObject(id);
        if (o === undefined) { w.i32(E_INVALIDARG); return w.done(); }
        let has = name in Object(o);
        if (!has && ensure) { o[name] = undefined; has = true; }
        w.i32(0); w.u8(has ? 3 : 2);
      } else if (op === S_DROP) {
        const x = r.i32(), y = r.i32();
        const ids = [];
        for (let el = document.elementFromPoint(x, y); el; el = el.parentElement) {
          if (el.id) ids.push(el.id);
        }
        w.i32(0); enc(w, ids);
      } else {
        w.i32(E_INVALIDARG);
      }
    } catch (e) {
      const text = e && e.message !== undefined ? e.message : String(e);
      reportError(text, e && e.sourceURL, e && e.line, e && e.column);
      w = new Writer();
      w.i32(DISP_E_EXCEPTION); enc(w, text);
    }
    return w.done();
  }

  // Ask the shell whether this document gets window.external; it may call
  // into the page while it decides (windowContext of a new window).
  setServe(serve);
  let external;
  try {
    external = request(w => { w.u8(OP_ATTACH); w.str(pageUri); });
  } catch (e) {
    return;  // refused: the page runs without the bridge
  }
  try {
    Object.defineProperty(globalThis, 'external',
                          { value: external, configurable: false, writable: false, enumerable: false });
  } catch (e) {
    globalThis.external = external;
  }
  globalThis.addEventListener('error', ev => {
    reportError(ev.message, ev.filename, ev.lineno, ev.colno);
  });
  // Dragging by an element marked dragWindow (itself or an ancestor; never
  // from a field or button) moves the window.
  globalThis.addEventListener('mousedown', ev => {
    if (ev.button !== 0) return;
    let el = ev.target;
    if (el && !(el instanceof Element)) el = el.parentElement;
    for (; el; el = el.parentElement) {
      const tag = el.tagName.toLowerCase();
      if (tag === 'input' || tag === 'textarea' || tag === 'button') return;
      let mark = el.dragWindow;
      if (mark !== true && mark !== false) {
        const a = el.getAttribute('dragWindow');
        mark = a === null ? null : a.toLowerCase() === 'true' ? true :
            a.toLowerCase() === 'false' ? false : null;
      }
      if (mark === false) return;
      if (mark === true) {
        ev.preventDefault();
        try { request(w => { w.u8(OP_DRAG); }); } catch (e) { /* the shell is gone */ }
        return;
      }
    }
  }, true);
  (0, eval)(bootstrap);
})
