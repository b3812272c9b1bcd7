'use strict';

// The About view: version, data folder and what the app does and does not do.

App.views.about = (() => {
  function fill(info) {
    $('aboutVersion').textContent = 'version ' + info.version;
    $('aboutDataDir').textContent = info.data_dir;
  }

  return { wire() {}, open() {}, fill };
})();
