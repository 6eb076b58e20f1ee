// The page's one way of telling the user what came of a host call, and its one pause.
import * as host from './host.js';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What came of `call` (a host call's promise): answered(answer) for its answer, and for
// a rejected call failed(message), read like a message answer and never like success.
// answered may itself answer a promise (a flow's next call).
export async function result_of(call, answered, failed) {
  let answer;
  try {
    answer = await call;
  } catch (error) {
    return failed(error instanceof Error ? error.message : String(error));
  }
  return answered(answer);
}

// result_of(), shown to the user in the message box (which nothing waits for); answers the
// text shown.
export async function say(call, answered, failed) {
  const text = await result_of(call, answered, failed);
  host.message(text);
  return text;
}
