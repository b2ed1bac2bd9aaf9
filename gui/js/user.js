// Users: ten per page, add, edit, delete, and the one-time-password QR code of a user.
$(function () {
  'use strict';
  if (!util.getToken()) return;

  var SIZE = 10;
  var page = 1;
  var dlg = $('#userDialog');
  var form = $('#userForm');
  var qr = $('#qrDialog');
  var qrUser = null;

  function load(p) {
    util.ajaxFn({
      url: '/api/user',
      data: { t: util.getToken(), limit: SIZE, page: p },
      success: function (d) {
        d = d || {};
        var list = d.list || [];
        var pages = Math.max(1, Math.ceil((Number(d.total) || 0) / SIZE));
        // The last user of the last page was deleted: show the page before.
        if (list.length === 0 && p > 1 && p > pages) {
          load(pages);
          return;
        }
        page = p;
        render(list);
        util.pager('.pager', page, d.total, SIZE, load);
      }
    });
  }

  function render(list) {
    var body = $('#users').empty();
    list.forEach(function (u) {
      var tr = $('<tr></tr>');
      tr.append(util.cell(u.login), util.cell(u.name), util.cell(Number(u.admin) === 1 ? '是' : '否'));
      var acts = $('<td class="actions"></td>');
      acts.append(
        util.iconButton('编辑', 'bi-pencil-square').on('click', function () { edit(u); }),
        util.iconButton('删除', 'bi-trash').on('click', function () { remove(u); }),
        util.iconButton('二维码', 'bi-qr-code').on('click', function () { showQr(u, false); }));
      tr.append(acts);
      body.append(tr);
    });
  }

  function setAdmin(v) {
    form.find('input[name=admin][value="' + (Number(v) === 1 ? 1 : 0) + '"]').prop('checked', true);
  }

  function add() {
    form[0].reset();
    form.find('[name=login]').prop('readonly', false);
    form.find('.pass-field').hide();
    setAdmin(0);
    util.openDialog(dlg, '新增用户');
  }

  function edit(u) {
    form[0].reset();
    form.find('[name=login]').val(u.login).prop('readonly', true);
    form.find('[name=name]').val(u.name);
    form.find('.pass-field').show();
    setAdmin(u.admin);
    util.openDialog(dlg, '编辑用户');
  }

  function save() {
    var fd = util.formOf(form);
    // An empty password leaves the present one; a hidden field sends nothing.
    if (!form.find('.pass-field').is(':visible') || !fd.get('pass')) fd.delete('pass');
    util.ajaxFn({
      url: '/api/user',
      method: 'POST',
      data: fd,
      success: function () {
        util.closeDialog(dlg);
        load(page);
      }
    });
  }

  function remove(u) {
    util.confirmFn('确定删除？', function () {
      util.ajaxFn({
        url: '/api/user',
        method: 'DELETE',
        data: { t: util.getToken(), login: u.login },
        success: function () { load(page); }
      });
    });
  }

  function showQr(u, reset) {
    qrUser = u;
    var q = { t: util.getToken(), login: u.login, url: 1 };
    if (reset) q.reset = 1;
    util.ajaxFn({
      url: '/api/otp',
      data: q,
      success: function (d) {
        qr.find('img.qr').attr('src', d && d.url ? String(d.url) : '');
        qr.find('.qr-caption').text((u.name || '') + '(' + u.login + ')');
        util.openDialog(qr);
      }
    });
  }

  $('#addUser').on('click', add);
  dlg.find('.save').on('click', save);
  form.on('submit', function (e) { e.preventDefault(); save(); });
  qr.find('.reset').on('click', function () { if (qrUser) showQr(qrUser, true); });

  load(1);
});
