// Line status: a fixed sample until the line reports its figures; it calls no endpoint.
$(function () {
  'use strict';
  if (!util.getToken()) return;

  var SAMPLE = {
    total: 1200,
    done: 986,
    steps: ['第一道工序', '第二道工序', '第三道工序', '第四道工序', '第五道工序', '第六道工序', '第七道工序'],
    open: [42, 35, 28, 41, 30, 22, 16],
    failed: [5, 8, 3, 6, 4, 2, 1],
    devices: [
      ['ZA2301000123', '第二道工序', '未完成'],
      ['ZA2301000131', '第四道工序', '失败'],
      ['ZA2301000147', '第一道工序', '未完成'],
      ['ZA2301000152', '第六道工序', '未完成'],
      ['ZA2301000160', '第三道工序', '失败'],
      ['ZA2301000178', '第七道工序', '未完成']
    ]
  };

  $('#total').text(String(SAMPLE.total));
  $('#open').text(String(SAMPLE.total - SAMPLE.done));
  $('#done').text(String(SAMPLE.done));
  var body = $('#openList');
  SAMPLE.devices.forEach(function (d) {
    var st = util.cell(d[2]).addClass(d[2] === '失败' ? 'red' : '');
    $('<tr></tr>').append(util.cell(d[0]), util.cell(d[1]), st).appendTo(body);
  });

  if (!window.echarts) return;
  var chart = window.echarts.init(document.getElementById('chart'));
  chart.setOption({
    color: ['#3ba0e6', '#e65a5a'],
    tooltip: { trigger: 'axis' },
    legend: { top: 0, data: ['未完成', '失败'], textStyle: { color: '#cfe3f5' } },
    grid: { left: 40, right: 16, top: 40, bottom: 60 },
    xAxis: { type: 'category', data: SAMPLE.steps, axisLabel: { color: '#cfe3f5', rotate: 30 } },
    yAxis: { type: 'value', axisLabel: { color: '#cfe3f5' }, splitLine: { lineStyle: { color: 'rgba(255,255,255,0.1)' } } },
    series: [
      { name: '未完成', type: 'bar', data: SAMPLE.open },
      { name: '失败', type: 'bar', data: SAMPLE.failed }
    ]
  });
  $(window).on('resize', function () { chart.resize(); });
});
