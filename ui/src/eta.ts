// The time left of a batch, from a smoothed rate of finished images.
//
// Results come in bursts (one per worker), so the rate is an exponentially
// weighted average with a time constant of TAU_S: one burst moves it a little.
// Between results the estimate counts down as the work in flight goes on, and
// when no result came for much longer than the rate promised, the rate sinks
// towards what the silence says, so the figure never freezes. The first rate
// is the batch's average since it started (a wall-clock time shared by every
// tab), so a reload starts where the page was instead of jumping.

const TAU_S = 20;
// Of the next results (as many as came at once last time: one per worker), at
// most this share counts as done before they finish.
const IN_FLIGHT = 0.9;

export class Eta {
  private rate = 0; // images per second
  private finished = -1; // at the last change
  private at = 0; // ms, when `finished` last changed
  private step = 1; // how many finished at that change

  // Call with each progress reading; `started` is when the batch began.
  update(now: number, finished: number, started: number): void {
    if (this.finished < 0 || finished < this.finished) {
      const seconds = (now - started) / 1000;
      this.rate = finished > 0 && seconds > 0 ? finished / seconds : 0;
      this.finished = finished;
      this.at = now;
      return;
    }
    if (finished === this.finished) return;
    const dt = Math.max(0.001, (now - this.at) / 1000);
    const sample = (finished - this.finished) / dt;
    this.step = finished - this.finished;
    if (this.rate === 0) {
      this.rate = finished / Math.max(0.001, (now - started) / 1000);
    } else {
      const weight = 1 - Math.exp(-dt / TAU_S);
      this.rate += weight * (sample - this.rate);
    }
    this.finished = finished;
    this.at = now;
  }

  // Seconds left at `now`, or null while there is no rate to go by.
  secondsLeft(now: number, total: number): number | null {
    if (this.rate <= 0 || this.finished < 0) return null;
    const since = Math.max(0, (now - this.at) / 1000);
    let rate = this.rate;
    // Silent for longer than the expected gap: lean towards what the silence
    // says, more the longer it lasts (continuous, so the figure does not jump).
    const gap = this.step / rate;
    if (since > gap) {
      const weight = 1 - Math.exp(-(since - gap) / TAU_S);
      rate += weight * (this.step / since - rate);
    }
    const done = this.finished + Math.min(IN_FLIGHT * this.step, since * rate);
    return Math.max(0, (total - done) / rate);
  }
}
