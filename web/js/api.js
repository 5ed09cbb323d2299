// Calls into the backend through the bridge (web/bridge.js gives window.api).
// A failed call (the bridge rejects) becomes a notice and `null`, so no
// caller loses the board because one call went wrong. Error records
// ({"error": msg}) are results and are left to the caller. A failed call
// gives `undefined`; an operation that gives nothing gives `null`.
import {notify} from './util.js';

export async function call(op, ...args) {
  if (!window.api || typeof window.api[op] !== 'function') {
    notify(`无法调用后台操作：${op}`, 'error');
    return undefined;
  }
  try {
    const r = await window.api[op](...args);
    return r === undefined ? null : r;
  } catch (e) {
    notify(`操作没有完成：${(e && e.message) || e}`, 'error');
    return undefined;
  }
}

// The error message of an error record, or '' when the result is no error.
export function errorOf(r) {
  if (r && typeof r === 'object' && !Array.isArray(r) && typeof r.error === 'string') return r.error;
  return '';
}

// A call whose error record is shown as a notice: for operations that hand
// work to the desktop (a file manager, a dialog) and otherwise give nothing.
export async function callReporting(op, ...args) {
  const r = await call(op, ...args);
  const err = errorOf(r);
  if (err) notify(err, 'error');
  return r;
}
