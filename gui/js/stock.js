// CPU stock: ten entries per page, searched by CPU-ID; a search starts again at page 1.
$(function () {
  'use strict';
  if (!util.getToken()) return;

  var SIZE = 10;
  var filter = '';
  var input = $('#search input[name=cpuid]');

  function load(p) {
    var q = { t: util.getToken(), limit: SIZE, page: p };
    if (filter) q.cpuid = filter;
    util.ajaxFn({
      url: '/api/stock/cpu',
      data: q,
      success: function (d) {
        d = d || {};
        render(d.list || []);
        util.pager('.pager', p, d.total, SIZE, load);
      }
    });
  }

  function render(list) {
    var body = $('#stock').empty();
    list.forEach(function (c) {
      var stat = Number(c.stat);
      var st = util.cell(c.stat_label).addClass('stat');
      if (stat === 0) st.addClass('red');
      if (stat === 2 && c.used_by) st.attr('title', String(c.used_by));
      $('<tr></tr>').append(util.cell(c.ident), util.cell(c.batch), util.cell(c.mkey), st,
        util.cell(c.updated)).appendTo(body);
    });
  }

  function search() {
    filter = $.trim(input.val());
    load(1);
  }

  $('#search').on('submit', function (e) { e.preventDefault(); search(); });
  $('#search .clear').on('click keydown', function (e) {
    if (e.type === 'keydown' && e.key !== 'Enter' && e.key !== ' ') return;
    input.val('');
    search();
  });

  load(1);
});
