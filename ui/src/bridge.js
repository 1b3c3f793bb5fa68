// Calls to the native side. The launcher's bridge script defines window.pywebview.api before
// this script runs; each of its functions returns a promise that rejects with an empty object
// when the native side fails. The operation names are the launcher's interface.

export function apiObject() {
  const bridge = window.pywebview;
  return bridge && bridge.api ? bridge.api : null;
}

export function hasApi(name) {
  const api = apiObject();
  return !!api && typeof api[name] === 'function';
}

// Calls a native operation. A missing operation resolves to undefined (the call is skipped);
// a failed one rejects, exactly as the bridge does.
export function callApi(name, params) {
  if (!hasApi(name)) return Promise.resolve(undefined);
  try {
    const api = apiObject();
    return Promise.resolve(params === undefined ? api[name]() : api[name](params));
  } catch (e) {
    return Promise.reject(e || {});
  }
}
