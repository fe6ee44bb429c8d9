// Runs in every frame of a WebKitGTK page before the page's own scripts
// (a user script at document start), to give the page what a touch phone
// gives: WebKitGTK has no touch emulation of its own, and on a display
// without a touch screen it offers no touch points, no touch handlers and
// a fine pointer with hover. The CSS media features stay the display's:
// only matchMedia's answers can be given by script.
(() => {
  const getter = (obj, name, value) => {
    try {
      Object.defineProperty(obj, name, {get: () => value, configurable: true, enumerable: true});
    } catch (e) {}
  };
  getter(Navigator.prototype, 'maxTouchPoints', 5);
  for (const name of ['ontouchstart', 'ontouchmove', 'ontouchend', 'ontouchcancel']) {
    if (!(name in window)) window[name] = null;
  }
  if (typeof window.TouchEvent !== 'function') {
    window.TouchEvent = class TouchEvent extends UIEvent {
      constructor(type, init = {}) {
        super(type, init);
        for (const list of ['touches', 'targetTouches', 'changedTouches']) {
          getter(this, list, Array.from(init[list] || []));
        }
      }
    };
  }
  const answers = {
    '(pointer: coarse)': true, '(pointer: fine)': false, '(pointer: none)': false,
    '(any-pointer: coarse)': true, '(any-pointer: fine)': false,
    '(hover: none)': true, '(hover: hover)': false,
    '(any-hover: none)': true, '(any-hover: hover)': false,
  };
  const matchMedia = window.matchMedia;
  window.matchMedia = function (query) {
    const list = matchMedia.call(window, query);
    const key = String(query).trim().toLowerCase().replace(/\s+/g, ' ');
    if (key in answers) getter(list, 'matches', answers[key]);
    return list;
  };
})();
