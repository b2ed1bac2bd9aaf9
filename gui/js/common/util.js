// Shared by every page: the request wrapper, notices, dialogs, logout and the page frame
// (header and footer). Everything the service sends is put into the page as text, never as
// markup: names and notes are typed by people and may hold "<" and ">".
(function (window, $) {
  'use strict';

  var TOKEN_KEY = 'mgrt';
  // A page opened from a file on disk has no service behind its origin; during development
  // it talks to a service on this address.
  var DEV_HOST = 'http://127.0.0.1:8080';

  function apiBase() {
    var p = window.location.protocol;
    return p === 'http:' || p === 'https:' ? '' : DEV_HOST;
  }

  function getToken() {
    return window.localStorage.getItem(TOKEN_KEY) || '';
  }

  function setToken(t) {
    window.localStorage.setItem(TOKEN_KEY, t);
  }

  function toLogin() {
    window.location.href = './login.html';
  }

  function logout() {
    window.localStorage.removeItem(TOKEN_KEY);
    toLogin();
  }

  // A box over the page: fades in over one second, out after three seconds or on a click.
  function notice(message) {
    var box = $('<div class="notice" role="alert"></div>').text(String(message));
    var gone = false;
    function close() {
      if (gone) return;
      gone = true;
      box.stop(true).fadeOut(400, function () { box.remove(); });
    }
    // Several notices at once stand one below the other.
    var stack = $('.notices');
    if (!stack.length) stack = $('<div class="notices"></div>').appendTo(document.body);
    box.hide().appendTo(stack).fadeIn(1000);
    box.on('click', close);
    window.setTimeout(close, 4000);
    return box;
  }

  // Only addresses a browser can open as a page: a 302 reply must not run script.
  function safeTarget(addr) {
    try {
      var u = new URL(String(addr), window.location.href);
      return u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'file:' ? u.href : '';
    } catch (e) {
      return '';
    }
  }

  function statusText(xhr) {
    var s = xhr && xhr.status ? xhr.status : 0;
    return s === 0 ? '请求失败: HTTP 0（无法连接服务）' : '请求失败: HTTP ' + s;
  }

  // ajaxFn({url, method, data, success, complete})
  // `data` is a plain object (sent in the query; for DELETE too) or a FormData (sent as the
  // multipart body, as it is). `success` gets the reply's `data` when its code is 200.
  function ajaxFn(opt) {
    var method = (opt.method || 'GET').toUpperCase();
    var url = apiBase() + opt.url;
    var data = opt.data;
    var form = typeof window.FormData !== 'undefined' && data instanceof window.FormData;
    if (!form && data && method !== 'GET' && method !== 'HEAD') {
      url += (url.indexOf('?') < 0 ? '?' : '&') + $.param(data);
      data = undefined;
    }
    function handle(reply, xhr) {
      if (!reply || typeof reply !== 'object' || typeof reply.code !== 'number') {
        notice(statusText(xhr));
        return;
      }
      switch (reply.code) {
        case 200:
          if (opt.success) opt.success(reply.data);
          break;
        case 401:
          toLogin();
          break;
        case 302: {
          var target = safeTarget(reply.data);
          if (target) window.location.href = target;
          else notice(statusText(xhr));
          break;
        }
        default:
          notice(reply.mesg || '请求失败: 代码 ' + reply.code);
      }
    }
    // `complete` runs whatever happened, also when a page's callback fails, so that a page
    // waiting for the reply (the login button) is never left blocked.
    function finish(run) {
      try {
        run();
      } finally {
        if (opt.complete) opt.complete();
      }
    }
    return $.ajax({
      url: url,
      type: method,
      data: data,
      processData: !form,
      contentType: form ? false : undefined,
      dataType: 'json'
    }).then(function (reply, textStatus, xhr) {
      finish(function () { handle(reply, xhr); });
    }, function (xhr) {
      finish(function () { notice(statusText(xhr)); });
    });
  }

  // Dialogs are page elements of class "dialog" (a mask holding a box); these open and close
  // them. Escape closes every open one.
  function openDialog(dlg, title) {
    dlg = $(dlg);
    if (title !== undefined) dlg.find('.dialog-title').first().text(title);
    dlg.show();
    dlg.find('input:visible:not([readonly]), select:visible, textarea:visible').first().trigger('focus');
    return dlg;
  }

  function closeDialog(dlg) {
    $(dlg).hide();
  }

  function dialogBox(title) {
    var dlg = $('<div class="dialog" role="dialog" aria-modal="true">' +
      '<div class="dialog-box"><div class="dialog-title"></div><div class="dialog-body"></div>' +
      '<div class="dialog-btns"></div></div></div>');
    dlg.find('.dialog-title').text(title);
    return dlg;
  }

  // Title "提示", the message, "确定" runs the action and closes, "取消" closes (and runs the
  // cancel action when one is given).
  function confirmFn(message, onOk, onCancel) {
    var dlg = dialogBox('提示').addClass('confirm');
    dlg.find('.dialog-body').append($('<p class="confirm-text"></p>').text(message));
    var ok = $('<button type="button" class="btn primary"></button>').text('确定');
    var no = $('<button type="button" class="btn"></button>').text('取消');
    dlg.find('.dialog-btns').append(ok, no);
    function done() { dlg.remove(); }
    ok.on('click', function () { done(); if (onOk) onOk(); });
    no.on('click', function () { done(); if (onCancel) onCancel(); });
    dlg.appendTo(document.body).show();
    ok.trigger('focus');
    return dlg;
  }

  // The form of a dialog as multipart body with the token.
  function formOf(form, extra) {
    var fd = new window.FormData($(form)[0]);
    fd.append('t', getToken());
    if (extra) {
      Object.keys(extra).forEach(function (k) { fd.set(k, extra[k]); });
    }
    return fd;
  }

  // Pager: "上一页 <page> / <pages> 下一页"; the buttons stop at the first and the last page.
  function pager(el, page, total, size, go) {
    var pages = Math.max(1, Math.ceil((Number(total) || 0) / size));
    el = $(el);
    el.find('.pages').text(page + ' / ' + pages);
    // At either end the button stays clickable and does nothing: it is only dimmed.
    el.find('.prev').toggleClass('at-end', page <= 1).off('click').on('click', function () {
      if (page > 1) go(page - 1);
    });
    el.find('.next').toggleClass('at-end', page >= pages).off('click').on('click', function () {
      if (page < pages) go(page + 1);
    });
    return pages;
  }

  function cell(text) {
    return $('<td></td>').text(text === undefined || text === null ? '' : String(text));
  }

  function iconButton(title, icon) {
    return $('<button type="button" class="icon-btn"></button>').attr('title', title)
      .attr('aria-label', title).append($('<i></i>').addClass('bi ' + icon));
  }

  // Page frame: header and footer fragments, the current page's link, the narrow-screen menu.
  function frame() {
    var here = (window.location.pathname.split('/').pop() || 'user.html');
    $('header').load('common/header.html', function () {
      var header = $(this);
      header.find('nav a').each(function () {
        if ($(this).attr('href') === here) $(this).addClass('active');
      });
      header.find('nav a.disabled').on('click', function (e) { e.preventDefault(); });
      header.find('#logout').on('click', logout);
      var nav = header.find('nav');
      var narrow = window.matchMedia('(max-width: 640px)');
      nav.on('mouseenter', function () { if (narrow.matches) nav.addClass('open'); });
      nav.on('mouseleave', function () { nav.removeClass('open'); });
      header.find('.menu').on('click', function () { nav.toggleClass('open'); });
    });
    $('footer').load('common/footer.html', function () {
      var footer = $(this);
      ajaxFn({
        url: '/api/version',
        success: function (d) {
          d = d || {};
          footer.find('#version').text((d.core || '') + ' ' + (d.gui || ''));
        }
      });
    });
  }

  $(document).on('keydown', function (e) {
    if (e.key === 'Escape' || e.keyCode === 27) {
      $('.dialog.confirm').remove();
      $('.dialog').hide();
    }
  });
  $(document).on('click', '.dialog [data-close]', function () {
    $(this).closest('.dialog').hide();
  });

  // Every page but the login page needs a token; without one it goes to the login page at once.
  var isLogin = /(^|\/)login\.html$/.test(window.location.pathname);
  if (!isLogin && !getToken()) {
    window.location.replace('./login.html');
  } else if (!isLogin) {
    $(frame);
  }

  window.util = {
    ajaxFn: ajaxFn,
    notice: notice,
    confirmFn: confirmFn,
    openDialog: openDialog,
    closeDialog: closeDialog,
    formOf: formOf,
    pager: pager,
    cell: cell,
    iconButton: iconButton,
    getToken: getToken,
    setToken: setToken,
    logout: logout
  };
  window.ajaxFn = ajaxFn;
})(window, jQuery);
