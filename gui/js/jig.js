// Jigs: one card per station with its jigs; a jig's production steps, note and site are set in
// one dialog, its key, firmware, note and plan in another.
$(function () {
  'use strict';
  if (!util.getToken()) return;

  var SIZE = 12;
  var IDLE = 'S';
  var TYPES = {
    B: { name: '部件工位', icon: 'bi-boxes' },
    Z: { name: '整机工位', icon: 'bi-pc-display' },
    A: { name: '辅助工位', icon: 'bi-wrench-adjustable' },
    C: { name: '元器件工位（CPU）', icon: 'bi-cpu' },
    S: { name: '空闲治具（未分配工位）', icon: 'bi-inbox' }
  };
  var page = 1;
  var sites = [];
  var setDlg = $('#setDialog');
  var setForm = $('#setForm');
  var editDlg = $('#editDialog');
  var editForm = $('#editForm');

  function token() {
    return util.getToken();
  }

  function listOf(d) {
    if ($.isArray(d)) return d;
    return d && $.isArray(d.list) ? d.list : [];
  }

  function option(value, text) {
    return $('<option></option>').attr('value', value === undefined ? '' : String(value))
      .text(text === undefined || text === null ? '' : String(text));
  }

  function fillSelect(sel, items, value, label) {
    sel = $(sel).empty().append(option('', '请选择'));
    items.forEach(function (it) { sel.append(option(it[value], it[label])); });
  }

  // The selects of the edit dialog: keys in use and the MCU firmware versions.
  function loadChoices() {
    util.ajaxFn({
      url: '/api/masterkey',
      data: { t: token(), stat: 0 },
      success: function (d) { fillSelect('#e-mkey', listOf(d), 'id', 'name'); }
    });
    util.ajaxFn({
      url: '/api/fw/version',
      data: { t: token(), ftype: 'mcu' },
      success: function (d) { fillSelect('#e-fwver', listOf(d), 'ver', 'ver'); }
    });
    util.ajaxFn({
      url: '/api/sites',
      success: function (d) { sites = listOf(d); }
    });
  }

  function legend() {
    var el = $('#legend').empty();
    Object.keys(TYPES).forEach(function (k) {
      el.append($('<span class="type"></span>').attr('title', TYPES[k].name)
        .append($('<i></i>').addClass('bi ' + TYPES[k].icon), document.createTextNode(k + ' ' + TYPES[k].name)));
    });
  }

  function load(p) {
    util.ajaxFn({
      url: '/api/station',
      data: { t: token(), limit: SIZE, page: p },
      success: function (d) {
        var list = listOf(d);
        page = p;
        render(list);
        var pg = $('.jig-pager');
        pg.find('.pages').text(String(page));
        pg.find('.prev').toggleClass('at-end', page <= 1).off('click').on('click', function () {
          if (page > 1) load(page - 1);
        });
        pg.find('.next').toggleClass('at-end', list.length < SIZE).off('click').on('click', function () {
          if (list.length >= SIZE) load(page + 1);
        });
      }
    });
  }

  function render(list) {
    var box = $('#stations').empty();
    list.forEach(function (st) {
      var type = TYPES[st.type] || { name: String(st.type || ''), icon: 'bi-question-circle' };
      var card = $('<section class="card"></section>');
      $('<h2 class="card-title"></h2>')
        .append($('<i></i>').addClass('bi ' + type.icon).attr('title', type.name),
          $('<span></span>').text((st.ident || '') + ': ' + (st.memo || '')))
        .appendTo(card);
      var ul = $('<ul class="jigs"></ul>').appendTo(card);
      (st.jigs || []).forEach(function (j) {
        var li = $('<li class="jig"></li>');
        var where = j.location ? $('<span class="loc"></span>').text('(' + j.location + ')')
          : $('<span class="loc red"></span>').text('(未设置所在地)');
        li.append($('<span class="ident"></span>').text(j.ident || ''), where);
        $('<span class="acts"></span>').append(
          util.iconButton('设置', 'bi-gear').on('click', function () { openSet(j); }),
          util.iconButton('编辑', 'bi-pencil-square').on('click', function () { openEdit(j, st); }),
          util.iconButton('删除', 'bi-trash').on('click', function () { remove(j); })
        ).appendTo(li);
        ul.append(li);
      });
      if (!(st.jigs || []).length) ul.append($('<li class="empty"></li>').text('无治具'));
      box.append(card);
    });
  }

  // The steps a jig has now: its `selected` list, else its `type` ("B,Z").
  function chosenSteps(j) {
    var s = $.isArray(j.selected) ? j.selected : String(j.type || '').split(',');
    return s.map(function (x) { return $.trim(String(x)); }).filter(Boolean);
  }

  function openSet(j) {
    setForm[0].reset();
    setForm.find('[name=id]').val(j.id);
    setForm.find('[name=memo]').val(j.memo || '');
    var siteBox = $('#sites').empty();
    sites.forEach(function (s) {
      var input = $('<input type="radio" name="site">').attr('value', String(s.id));
      if (String(s.id) === String(j.site)) input.prop('checked', true);
      siteBox.append($('<label></label>').append(input, document.createTextNode(String(s.name))));
    });
    util.ajaxFn({
      url: '/api/jig/type',
      data: { t: token(), id: j.id },
      success: function (d) {
        var chosen = chosenSteps(j);
        var box = $('#steps').empty();
        listOf(d).forEach(function (ty) {
          var input = $('<input type="checkbox" name="steps">').attr('value', String(ty.type));
          if (chosen.indexOf(String(ty.type)) >= 0) input.prop('checked', true);
          box.append($('<label class="toggle"></label>').append(input, document.createTextNode(String(ty.name))));
        });
        util.openDialog(setDlg, '设置治具');
      }
    });
  }

  // "S" (an idle jig) excludes every other step, and any other step excludes "S".
  setForm.on('change', 'input[name=steps]', function () {
    if (!this.checked) return;
    var self = this;
    var idle = this.value === IDLE;
    setForm.find('input[name=steps]').each(function () {
      if (this !== self && (idle ? this.value !== IDLE : this.value === IDLE)) this.checked = false;
    });
  });

  function saveSet() {
    var steps = setForm.find('input[name=steps]:checked').map(function () { return this.value; }).get();
    var fd = new FormData();
    fd.append('memo', setForm.find('[name=memo]').val());
    fd.append('site', setForm.find('input[name=site]:checked').val() || '');
    fd.append('t', token());
    fd.append('id', setForm.find('[name=id]').val());
    fd.append('steps', steps.join(','));
    util.ajaxFn({
      url: '/api/jig',
      method: 'POST',
      data: fd,
      success: function () {
        util.closeDialog(setDlg);
        load(page);
      }
    });
  }

  function remove(j) {
    util.confirmFn('确定删除？', function () {
      util.ajaxFn({
        url: '/api/jig',
        method: 'DELETE',
        data: { t: token(), id: j.id },
        success: function () { load(page); }
      });
    });
  }

  // Production jigs (a station that builds: parts, devices, components) run a plan.
  function isProduction(st) {
    return st.type === 'B' || st.type === 'Z' || st.type === 'C';
  }

  function setValue(sel, v) {
    sel = $(sel);
    v = v === undefined || v === null ? '' : String(v);
    if (v && !sel.find('option').filter(function () { return this.value === v; }).length) {
      sel.append(option(v, v));
    }
    sel.val(v);
  }

  function planDetail(id) {
    var dl = editForm.find('.plan-detail').empty();
    if (!id) return;
    util.ajaxFn({
      url: '/api/plan',
      data: { t: token(), id: id },
      success: function (d) {
        listOf(d).forEach(function (it) {
          dl.append($('<dt></dt>').text(it.label || ''), $('<dd></dd>').text(it.val === undefined ? '' : String(it.val)));
        });
      }
    });
  }

  function openEdit(j, st) {
    util.ajaxFn({
      url: '/api/jig',
      data: { t: token(), id: j.id },
      success: function (d) {
        d = d || {};
        editForm[0].reset();
        editForm.find('[name=id]').val(j.id);
        editForm.find('[name=batch]').val(d.batch || '');
        setValue('#e-mkey', d.mkey);
        setValue('#e-fwver', d.fwver);
        editForm.find('[name=memo]').val(d.memo || '');
        var part = editForm.find('.plan-part');
        editForm.find('.plan-detail').empty();
        if (isProduction(st)) {
          part.show();
          util.ajaxFn({
            url: '/api/plan',
            data: { t: token(), model: st.ident },
            success: function (plans) {
              fillSelect('#e-plan', listOf(plans), 'id', 'label');
              setValue('#e-plan', d.plan_id);
              planDetail(d.plan_id);
            }
          });
        } else {
          part.hide();
          $('#e-plan').empty();
        }
        util.openDialog(editDlg, '编辑治具');
      }
    });
  }

  function saveEdit() {
    var fd = util.formOf(editForm);
    if (!editForm.find('.plan-part').is(':visible')) fd.delete('plan_id');
    util.ajaxFn({
      url: '/api/jig',
      method: 'POST',
      data: fd,
      success: function () {
        util.closeDialog(editDlg);
        load(page);
      }
    });
  }

  $('#resetBatch').on('click', function () { editForm.find('[name=batch]').val(''); });
  $('#e-plan').on('change', function () { planDetail(this.value); });
  setDlg.find('.save').on('click', saveSet);
  editDlg.find('.save').on('click', saveEdit);
  setForm.add(editForm).on('submit', function (e) { e.preventDefault(); });

  legend();
  loadChoices();
  load(1);
});
