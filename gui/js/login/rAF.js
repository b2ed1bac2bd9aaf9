// Animation frames for the login background: the browser's requestAnimationFrame where there is
// one (also under an old vendor prefix), otherwise a timer at about 60 frames a second.
(function (window) {
  'use strict';
  var raf = window.requestAnimationFrame || window.webkitRequestAnimationFrame ||
    window.mozRequestAnimationFrame;
  var caf = window.cancelAnimationFrame || window.webkitCancelAnimationFrame ||
    window.webkitCancelRequestAnimationFrame || window.mozCancelAnimationFrame;
  if (raf && caf) {
    window.requestAnimationFrame = raf;
    window.cancelAnimationFrame = caf;
    return;
  }
  var last = 0;
  window.requestAnimationFrame = function (callback) {
    var now = Date.now();
    var wait = Math.max(0, 16 - (now - last));
    last = now + wait;
    return window.setTimeout(function () { callback(last); }, wait);
  };
  window.cancelAnimationFrame = function (id) {
    window.clearTimeout(id);
  };
})(window);
