// Promise helpers the page's unit tests share (not a test file itself).

// A promise with its resolve and reject at hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every callback already queued run.
export const settle = () => new Promise((r) => setImmediate(r));
