// The page's only link to the backend.
//
//   api.OP(...args)  calls the backend operation OP with the given arguments
//                    and returns a promise of its result; a failed call
//                    rejects with an Error whose message is the backend's.
//   window.onProgress(phase, i, n, name, whole)
//                    is called for each progress report of a running
//                    operation, when the page defines it; `whole` is
//                    {done, left} (the share of the whole operation done,
//                    0 to 1, and the seconds left or null) when the
//                    operation measures itself so, else null.
//   window.onOpenRequest()
//                    is called when a folder was handed to the application
//                    (`ostrel FOLDER`); the page then asks for
//                    `requested_project`.
//   ostrelBridge.send(op, args)
//                    sends a call that outlives the page (for the last save
//                    when it goes away); false when it is too large for that.
//   ostrelBridge.ready
//                    a promise that settles once progress reports can arrive.
//
// Calls go to POST /api/call/OP with the session token from the address's
// fragment; progress arrives as a Server-Sent Events stream.
(function () {
  'use strict';

  function tokenFromAddress() {
    const m = /(?:^#|&)token=([^&]*)/.exec(window.location.hash || '');
    if (m) {
      const t = decodeURIComponent(m[1]);
      try { window.sessionStorage.setItem('ostrelToken', t); } catch (e) { /* storage off */ }
      return t;
    }
    try { return window.sessionStorage.getItem('ostrelToken') || ''; } catch (e) { return ''; }
  }

  const token = tokenFromAddress();

  // The request of one call; `keepalive` lets it outlive the page.
  function post(name, body, keepalive) {
    return fetch('/api/call/' + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Ostrel-Token': token },
      body,
      cache: 'no-store',
      credentials: 'same-origin',
      keepalive,
    });
  }

  async function call(name, args) {
    let response;
    try {
      response = await post(name, JSON.stringify(args), false);
    } catch (e) {
      throw new Error('无法连接到 Ostrel 后台：' + (e && e.message ? e.message : e));
    }
    let answer = null;
    try {
      answer = await response.json();
    } catch (e) {
      answer = null;
    }
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'fault')) {
      throw new Error(String(answer.fault));
    }
    if (!response.ok || !answer || !Object.prototype.hasOwnProperty.call(answer, 'result')) {
      throw new Error('调用 ' + name + ' 失败（HTTP ' + response.status + '）');
    }
    return answer.result;
  }

  // Sends a call that must reach the backend even when the page is going
  // away (a reload, a closed tab): the request outlives the page. Browsers
  // carry such requests up to 64 KiB; a larger one is not sent and this
  // gives false, so the caller can ask the user to stay.
  const KEEPALIVE_MAX = 60 * 1024;
  function send(name, args) {
    const body = JSON.stringify(args);
    if (new Blob([body]).size > KEEPALIVE_MAX) return false;
    post(name, body, true).catch(() => { /* the page is gone; nothing to tell */ });
    return true;
  }

  // api.anything(...) calls the operation of that name. `then` and symbols
  // are left out so that `api` itself is never taken for a promise.
  const api = new Proxy(Object.create(null), {
    get(target, prop) {
      if (typeof prop !== 'string' || prop === 'then') return undefined;
      return (...args) => call(prop, args);
    },
  });

  let announceReady;
  const ready = new Promise((resolve) => { announceReady = resolve; });

  function listen() {
    if (typeof window.EventSource !== 'function') { announceReady(); return; }
    const events = new EventSource('/api/events?token=' + encodeURIComponent(token));
    events.onopen = () => announceReady();
    events.onmessage = (ev) => {
      let data;
      try { data = JSON.parse(ev.data); } catch (e) { return; }
      if (data && data.open === true) {
        if (typeof window.onOpenRequest === 'function') window.onOpenRequest();
        return;
      }
      const hook = window.onProgress;
      if (typeof hook !== 'function') return;
      try {
        const whole = typeof data.done === 'number' ? {done: data.done, left: data.left ?? null} : null;
        hook(data.phase, data.i, data.n, data.name, whole);
      } catch (e) {
        // progress is advisory: a failing hook does not stop the stream
        console.error(e);
      }
    };
  }

  window.api = api;
  window.ostrelBridge = Object.freeze({ call, send, ready });
  listen();
})();
