// The page's running Program, Download and Restore operations, counted: the page is busy
// (`programming`) while any of them runs, however they overlap and in whatever order they
// end. MainPage makes one and hands it to its steps as the context "operations".
import { getContext } from 'svelte';

export class Operations {
  running = $state(0);

  // Counts one operation until the returned function is called; calling it again changes nothing.
  begin() {
    this.running++;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.running--;
    };
  }
}

// The page's count, or one of the component's own where it is shown alone.
export const page_operations = () => getContext('operations') ?? new Operations();
