// The login page's background: a loose grid of points that drift about, each joined to its
// nearest neighbours; lines and points near the pointer light up. Drawn on #demo-canvas.
(function (window, document) {
  'use strict';
  var canvas = document.getElementById('demo-canvas');
  if (!canvas || !canvas.getContext) return;
  var ctx = canvas.getContext('2d');
  var width = 0;
  var height = 0;
  var points = [];
  var pointer = { x: 0, y: 0 };
  var running = true;
  var NEIGHBOURS = 4;
  var reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  // Easing of the drift (core) and of the glow (from the ease pack when it loaded).
  var drift = window.Circ ? window.Circ.easeInOut : undefined;
  var glow = window.SlowMo ? window.SlowMo.ease.config(0.5, 0.4, false) : undefined;

  function dist2(a, b) {
    var dx = a.x - b.x;
    var dy = a.y - b.y;
    return dx * dx + dy * dy;
  }

  function build() {
    width = window.innerWidth;
    height = window.innerHeight;
    canvas.width = width;
    canvas.height = height;
    pointer = { x: width / 2, y: height / 2 };
    points = [];
    var step = Math.max(width, height) / 18;
    for (var x = 0; x < width; x += step) {
      for (var y = 0; y < height; y += step) {
        var px = x + Math.random() * step;
        var py = y + Math.random() * step;
        points.push({ x: px, y: py, ox: px, oy: py, r: 1.5 + Math.random() * 2, near: [], alpha: 0 });
      }
    }
    points.forEach(function (p) {
      p.near = points.filter(function (q) { return q !== p; })
        .sort(function (a, b) { return dist2(p, a) - dist2(p, b); })
        .slice(0, NEIGHBOURS);
    });
    if (!reduced && window.TweenLite) points.forEach(move);
  }

  // Each point wanders within a small square around its place, one tween after another.
  function move(p) {
    window.TweenLite.to(p, 1 + Math.random(), {
      x: p.ox - 40 + Math.random() * 80,
      y: p.oy - 40 + Math.random() * 80,
      ease: drift,
      onComplete: function () { move(p); }
    });
  }

  function light(p) {
    var d = dist2(pointer, p);
    var target = d < 4000 ? 0.6 : d < 20000 ? 0.3 : d < 40000 ? 0.1 : 0.02;
    if (p.goal !== target) {
      p.goal = target;
      if (window.TweenLite && !reduced) window.TweenLite.to(p, 0.6, { alpha: target, ease: glow });
      else p.alpha = target;
    }
  }

  function draw() {
    ctx.clearRect(0, 0, width, height);
    points.forEach(function (p) {
      light(p);
      if (p.alpha <= 0) return;
      ctx.strokeStyle = 'rgba(156,217,249,' + p.alpha + ')';
      p.near.forEach(function (q) {
        ctx.beginPath();
        ctx.moveTo(p.x, p.y);
        ctx.lineTo(q.x, q.y);
        ctx.stroke();
      });
      ctx.fillStyle = 'rgba(156,217,249,' + Math.min(1, p.alpha * 1.6) + ')';
      ctx.beginPath();
      ctx.arc(p.x, p.y, p.r, 0, 2 * Math.PI);
      ctx.fill();
    });
    if (running) window.requestAnimationFrame(draw);
  }

  function onPointer(e) {
    pointer.x = e.clientX;
    pointer.y = e.clientY;
  }

  var resizeTimer = 0;
  window.addEventListener('resize', function () {
    window.clearTimeout(resizeTimer);
    resizeTimer = window.setTimeout(function () {
      if (window.TweenLite && window.TweenLite.killTweensOf) {
        points.forEach(function (p) { window.TweenLite.killTweensOf(p); });
      }
      build();
    }, 200);
  });
  window.addEventListener('mousemove', onPointer);
  window.addEventListener('pointerdown', onPointer);
  // No drawing while the page cannot be seen.
  document.addEventListener('visibilitychange', function () {
    var was = running;
    running = !document.hidden;
    if (running && !was) window.requestAnimationFrame(draw);
  });

  build();
  window.requestAnimationFrame(draw);
})(window, document);
