// jsdom has no Web Animations: Svelte's transitions then end at once instead of playing.
if (typeof Element !== 'undefined' && !Element.prototype.animate) {
  Element.prototype.animate = function () {
    const animation = {
      onfinish: null as null | (() => void),
      cancel() {},
      finish() {},
      currentTime: 0,
      playState: 'finished',
    };
    queueMicrotask(() => animation.onfinish?.());
    return animation as unknown as Animation;
  };
}
