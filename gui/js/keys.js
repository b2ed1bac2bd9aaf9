// Master keys: list, add, rename, and switch a key on or off. Keys are never deleted.
$(function () {
  'use strict';
  if (!util.getToken()) return;

  var dlg = $('#keyDialog');
  var form = $('#keyForm');

  function load() {
    util.ajaxFn({
      url: '/api/masterkey',
      data: { t: util.getToken() },
      success: function (list) { render(list || []); }
    });
  }

  function render(list) {
    var body = $('#keys').empty();
    list.forEach(function (k) {
      var stopped = Number(k.stat) === 1;
      var tr = $('<tr></tr>');
      tr.append(util.cell(k.id), util.cell(k.name),
        util.cell(stopped ? '停用' : '启用').addClass(stopped ? 'stat red' : 'stat'));
      var acts = $('<td class="actions"></td>');
      var toggle = $('<button type="button" class="btn small"></button>')
        .addClass(stopped ? 'on' : 'off').text(stopped ? '启用' : '停用')
        .on('click', function () { post({ id: k.id, stat: stopped ? 0 : 1 }); });
      acts.append(util.iconButton('编辑', 'bi-pencil-square').on('click', function () { edit(k); }), toggle);
      tr.append(acts);
      body.append(tr);
    });
  }

  function post(fields, done) {
    var fd = new FormData();
    fd.append('t', util.getToken());
    Object.keys(fields).forEach(function (n) { fd.append(n, fields[n]); });
    util.ajaxFn({
      url: '/api/masterkey',
      method: 'POST',
      data: fd,
      success: function () {
        if (done) done();
        load();
      }
    });
  }

  function add() {
    form[0].reset();
    form.find('[name=id]').val('');
    form.find('.stat-field').hide();
    util.openDialog(dlg, '新建密钥');
  }

  function edit(k) {
    form[0].reset();
    form.find('[name=id]').val(k.id);
    form.find('[name=name]').val(k.name);
    form.find('.stat-field').show();
    form.find('input[name=stat][value="' + (Number(k.stat) === 1 ? 1 : 0) + '"]').prop('checked', true);
    util.openDialog(dlg, '编辑密钥');
  }

  function save() {
    var id = form.find('[name=id]').val();
    var fields = { name: form.find('[name=name]').val() };
    if (id) {
      fields.id = id;
      fields.stat = form.find('input[name=stat]:checked').val();
    }
    post(fields, function () { util.closeDialog(dlg); });
  }

  $('#addKey').on('click', add);
  dlg.find('.save').on('click', save);
  form.on('submit', function (e) { e.preventDefault(); save(); });

  load();
});
