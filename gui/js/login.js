// Login with phone number, password and one-time code. Enter in the phone field moves on, in
// the other two it submits; one submission at a time.
$(function () {
  'use strict';
  var form = $('#loginForm');
  var user = form.find('[name=user]');
  var pass = form.find('[name=pass]');
  var otp = form.find('[name=otp]');
  var button = form.find('.login-btn');
  var busy = false;

  function submit() {
    if (busy) return;
    busy = true;
    button.prop('disabled', true);
    var fd = new FormData();
    fd.append('user', $.trim(user.val()));
    fd.append('pass', pass.val());
    fd.append('otp', $.trim(otp.val()));
    util.ajaxFn({
      url: '/api/login',
      method: 'POST',
      data: fd,
      success: function (d) {
        d = d || {};
        if ($.isArray(d.role) && d.role.length > 0 && d.token) {
          util.setToken(d.token);
          window.location.href = './user.html';
        } else {
          util.notice('您没有权限登录本系统');
        }
      },
      complete: function () {
        busy = false;
        button.prop('disabled', false);
      }
    });
  }

  user.on('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      pass.trigger('focus');
    }
  });
  pass.add(otp).on('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      submit();
    }
  });
  form.on('submit', function (e) {
    e.preventDefault();
    submit();
  });

  $('#eye').on('click', function () {
    var shown = pass.attr('type') === 'text';
    pass.attr('type', shown ? 'password' : 'text');
    $(this).toggleClass('bi-eye-slash', shown).toggleClass('bi-eye', !shown);
  });

  user.trigger('focus');
});
