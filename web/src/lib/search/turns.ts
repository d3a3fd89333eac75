// Giving the page a turn between stretches of search work, and the error a
// search in turns stops with once a newer one replaces it.

/** Gives the page a turn: input events queued meanwhile run before this resolves. */
export function nextTurn(): Promise<void> {
  if (typeof MessageChannel === 'function') {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export function abortError(): Error {
  const error = new Error('The search was replaced by a newer one');
  error.name = 'AbortError';
  return error;
}
