// The benchmark's page: lists the boards once, as the real page does on mount, and
// offers a timed loop of calls.
const handler = window.webkit.messageHandlers.velkor;
const state = document.getElementById("state");

handler.postMessage({ call: "device_list" }).then(
  (boards) => { state.textContent = `boards: ${boards.length}`; },
  (error) => { state.textContent = `error: ${error.message}`; });

// The page clock ticks in whole milliseconds, so calls are timed in batches: each sample
// is the mean time of one call over a batch of `batch` calls made one after the other.
window.bench_round_trips = async (calls, batch, call) => {
  const samples = [];
  for (let done = 0; done < calls; done += batch) {
    const start = performance.now();
    for (let i = 0; i < batch; i++) {
      try { await handler.postMessage({ call }); } catch (e) { /* rejections count too */ }
    }
    samples.push((performance.now() - start) / batch);
  }
  return samples;
};
