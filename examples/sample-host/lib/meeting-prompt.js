'use strict';
// Asks the user whether to record, with PavrelMeetingOverlay showing our own page
// (prompt/prompt.html) at the top of the screen.

const path = require('node:path');
const { Helper } = require('./helpers');

const PAGE = path.join(__dirname, '..', 'prompt', 'prompt.html');

// Resolves with 'confirm' or 'dismiss', the page's decision; rejects with a message when the
// overlay cannot show the page. `onShown` is called once the panel is on screen.
function askToRecord(overlayPath, locale, onShown = () => {}) {
  // Arguments: the page, then three values the page reads from window.PavrelOverlayParams.
  const overlay = new Helper(overlayPath, [PAGE, 'linux', locale, 'meeting']);
  return new Promise((resolve, reject) => {
    overlay.on('line', (line) => {
      let action;
      try {
        action = JSON.parse(line).action;
      } catch {
        return;
      }
      if (action === 'ready') onShown();
      if (action === 'confirm' || action === 'dismiss') {
        // The overlay never closes by itself: one decision is all we ask for.
        overlay.stop().then(() => resolve(action));
      }
    });
    overlay.on('stderr', (line) => {
      if (line.startsWith('[meeting-overlay] Failed to load HTML')) {
        overlay.stop().then(() => reject(new Error(`the meeting prompt cannot be shown: ${line}`)));
      }
    });
    overlay.on('exit', (exit) => {
      if (!exit.expected) {
        reject(new Error(`the meeting prompt failed: ${overlay.describeExit(exit)}`));
      }
    });
  });
}

module.exports = { askToRecord };
