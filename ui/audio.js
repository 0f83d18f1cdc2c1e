'use strict';

// The audio devices panel: the microphone and speakers that the portal's voice and playback use.
// Uses $, invoke and listen of app.js.
(() => {
  const DEFAULT_TEXT = 'System default';
  const DEFAULT_TITLE = 'Use your sound settings';
  const UNAVAILABLE = 'unavailable';
  const DUPLICATE_WARNING = 'Devices with the same name are unavailable. Give them distinct names in your sound settings, then refresh.';
  const PICKERS = {
    input: { select: 'audio-input', hint: 'audio-input-hint', saved: 'audio_input', list: 'inputs' },
    output: { select: 'audio-output', hint: 'audio-output-hint', saved: 'audio_output', list: 'outputs' },
  };

  let pending = false;

  const sameName = (name) => name.trim().toLowerCase();
  const isDevice = (d) => d !== null && typeof d === 'object' && typeof d.id === 'string' && typeof d.name === 'string';

  const option = (text, value, disabled = false) => {
    const el = document.createElement('option');
    el.textContent = text;
    el.value = value;
    el.disabled = disabled;
    return el;
  };

  function fill({ select, hint }, saved, list) {
    const devices = Array.isArray(list) ? list.filter(isDevice) : [];
    const counts = new Map();
    for (const d of devices) counts.set(sameName(d.name), (counts.get(sameName(d.name)) ?? 0) + 1);
    let selected = null;
    let duplicated = false;
    const options = devices.map((d) => {
      const duplicate = counts.get(sameName(d.name)) > 1;
      duplicated ||= duplicate;
      const el = option(duplicate ? `${d.name} (duplicate name)` : d.name, d.id, duplicate);
      if (saved && d.id === saved.id && !selected) selected = el;
      return el;
    });
    const warnings = [];
    if (saved && !selected) {
      selected = option(`${saved.name} (${UNAVAILABLE})`, UNAVAILABLE, true);
      options.push(selected);
      warnings.push(`${saved.name} is unavailable. Reconnect it and refresh, or choose another device.`);
    }
    if (duplicated) warnings.push(DUPLICATE_WARNING);

    const picker = $(select);
    const fallback = option(DEFAULT_TEXT, '');
    picker.replaceChildren(fallback, ...options);
    (selected ?? fallback).selected = true;
    picker.title = selected ? selected.textContent : DEFAULT_TITLE;
    $(hint).textContent = warnings.join(' ');
    $(hint).hidden = warnings.length === 0;
  }

  function setBusy(busy) {
    $('audio-refresh').disabled = busy;
    for (const { select } of Object.values(PICKERS)) $(select).disabled = busy;
  }

  const errorMessage = (error) =>
    error === 'audio_device_missing'
      ? 'That device is no longer available. Choose another device.'
      : 'Could not save the change. Refresh and try again.';

  // One update at a time: another asked for meanwhile is dropped.
  async function update(change = null, resync = false) {
    if (pending) return;
    pending = true;
    setBusy(true);
    const status = $('audio-status');
    status.textContent = change ? 'Saving…' : 'Checking devices…';
    try {
      let message = '';
      if (change) {
        try {
          await invoke('set_audio_device', change);
          message = 'Saved on this PC.';
        } catch (error) {
          message = errorMessage(error);
        }
      }
      try {
        const view = await invoke('get_audio_devices', { resync });
        for (const picker of Object.values(PICKERS)) fill(picker, view[picker.saved] ?? null, view.devices?.[picker.list]);
        for (const { select } of Object.values(PICKERS)) $(select).disabled = false;
        if (view.devices == null) message += ' Could not check audio devices. Refresh to try again.';
        status.textContent = message.trim();
      } catch {
        status.textContent = 'Could not read the audio settings. Refresh to try again.';
      }
    } finally {
      pending = false;
      $('audio-refresh').disabled = false;
    }
  }

  for (const [direction, { select }] of Object.entries(PICKERS)) {
    $(select).addEventListener('change', () => {
      const id = $(select).value;
      update({ direction, id: id === '' ? null : id });
    });
  }
  $('audio-refresh').addEventListener('click', () => update(null, true));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') update();
  });
  update();
})();
