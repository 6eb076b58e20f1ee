// Shared pieces of the component tests.

// A promise that the test settles by hand.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every pending promise callback and the DOM updates after it run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

export function board(fields = {}) {
  return {
    uvix_type: 'UVIX One',
    fpga_serial: '1A2B000001',
    uvix_serial: '1A2B',
    rhd: 64,
    rhs: 0,
    max_rhd: 128,
    max_rhs: 32,
    ...fields,
  };
}

// A licence record as the board reads it back: 528 bytes, two lower-case digits each.
export const record = 'a5'.repeat(528);

// A stand-in for host.on: emit(event) reaches the handlers of event.type that are
// subscribed at that moment.
export function event_bus() {
  const handlers = new Set();
  return {
    on(type, handler) {
      const entry = { type, handler };
      handlers.add(entry);
      return () => handlers.delete(entry);
    },
    emit(event) {
      for (const { type, handler } of [...handlers]) if (type === event.type) handler(event);
    },
    get size() {
      return handlers.size;
    },
  };
}
