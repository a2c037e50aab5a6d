// The addresses the host hands the page with its bridge, so page and host
// always name the same site, backend and public model registry.

function injected() {
  const bridge = globalThis.window?.__TOLVARANIX__;
  return bridge?.config ?? {};
}

const text = (value) => (typeof value === 'string' ? value.replace(/\/+$/, '') : '');

export function pageConfig() {
  const config = injected();
  return Object.freeze({
    siteUrl: text(config.siteUrl),
    backendUrl: text(config.backendUrl),
    modelRegistryUrl: text(config.modelRegistryUrl),
  });
}
