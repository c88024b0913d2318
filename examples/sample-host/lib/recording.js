'use strict';
// One recording: PavrelSystemAudio in mixed mode (what the computer plays plus the microphone,
// echo cancelled) into a WAV file, and PavrelRecordingOverlay as its control panel.

const { Helper } = require('./helpers');
const { WavFile } = require('./wav-file');

// Start-up failures are written as "Pavrel mixed capture failed: ...", "Pavrel capture
// refused: ..."; the capture tool exits right after them. Retries it recovers from by itself
// are PAVREL_DEBUG lines.
const CAPTURE_FAILURE = /^Pavrel .*\b(failed|refused)\b/;

class Recording {
  // `log` prints a progress line for the user.
  constructor(helpers, { file, rate, locale, log }) {
    this.rate = rate;
    this.locale = locale;
    this.log = log;
    this.status = 'recording';  // or 'paused'
    this.form = 'expanded';     // or 'collapsed'
    this.shownSecond = -1;
    this.bounds = '';
    this.carry = null;          // half a sample left over from the last read
    this.finished = null;       // the promise of stop(), once called
    this.failure = null;        // why it ended, when a helper failed
    this.wav = new WavFile(file, rate);
    // Resolves with {file, seconds} when the user stops; rejects when a helper fails.
    this.done = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });

    // Raw s16le mono PCM at `rate` on standard output, text lines on standard error.
    this.capture = new Helper(helpers.PavrelSystemAudio, [], {
      lines: false,
      env: { PAVREL_CAPTURE_MODE: 'mixed', PAVREL_SYSTEM_AUDIO_SAMPLE_RATE: String(rate) },
    });
    this.capture.on('data', (chunk) => this.onAudio(chunk));
    this.capture.on('stderr', (line) => this.onCaptureMessage(line));
    this.capture.on('exit', (exit) => {
      if (!exit.expected) this.fail(this.capture.describeExit(exit));
    });

    // JSON commands in, JSON events out.
    this.overlay = new Helper(helpers.PavrelRecordingOverlay, []);
    this.overlay.on('line', (line) => this.onOverlayEvent(line));
    this.overlay.on('exit', (exit) => {
      if (!exit.expected) this.fail(this.overlay.describeExit(exit));
    });
    this.showState();
  }

  // The time shown is the audio in the file, so that it matches the recording even when the
  // machine is slow or the user paused.
  elapsedMs() {
    return Math.floor((this.wav.dataBytes / 2) * 1000 / this.rate);
  }

  showState() {
    const elapsedMs = this.elapsedMs();
    this.shownSecond = Math.floor(elapsedMs / 1000);
    this.overlay.send({
      command: 'state', status: this.status, form: this.form, elapsedMs, locale: this.locale,
    });
  }

  onAudio(chunk) {
    // Pipe reads end anywhere, also in the middle of a sample.
    const bytes = this.carry ? Buffer.concat([this.carry, chunk]) : chunk;
    const whole = bytes.length - (bytes.length % 2);
    this.carry = whole < bytes.length ? Buffer.from(bytes.subarray(whole)) : null;
    if (this.status !== 'recording' || this.finished) return;  // paused: the audio is dropped
    if (!this.wav.append(bytes.subarray(0, whole))) {
      this.log('the WAV file cannot hold more: stopping');
      this.stop();
      return;
    }
    if (Math.floor(this.elapsedMs() / 1000) !== this.shownSecond) this.showState();
  }

  onCaptureMessage(line) {
    if (line === 'PAVREL_READY') {
      this.log('capture running');
    } else if (CAPTURE_FAILURE.test(line)) {
      this.fail(`audio capture failed: ${line}`);
    } else if (!line.startsWith('PAVREL_DEBUG: ')) {
      this.log(`capture: ${line}`);  // e.g. a fallback source stopping and starting again
    }
  }

  onOverlayEvent(line) {
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      return;
    }
    // The overlay never changes by itself: each press asks, and the next state line answers.
    switch (event.action) {
      case 'bounds': {
        const bounds = `x=${event.x} y=${event.y} width=${event.width} height=${event.height}`;
        if (bounds !== this.bounds) this.log(`recording overlay at ${bounds}`);
        this.bounds = bounds;
        break;
      }
      case 'moved':
        // A host saves this and sends it as x, y in the first state of the next recording.
        this.log(`recording overlay moved to x=${event.x} y=${event.y}`);
        break;
      case 'pause':
      case 'resume':
        this.status = event.action === 'pause' ? 'paused' : 'recording';
        this.log(event.action === 'pause' ? 'paused' : 'resumed');
        this.showState();
        break;
      case 'collapse':
      case 'expand':
        this.form = event.action === 'collapse' ? 'collapsed' : 'expanded';
        this.showState();
        break;
      case 'restore':
        this.log('restore: a host brings its main window forward here');
        break;
      case 'stop':
        this.stop();
        break;
    }
  }

  // Ends capture and the overlay, and finishes the file. Resolves with {file, seconds}.
  stop() {
    if (!this.finished) {
      this.finished = (async () => {
        this.overlay.send({ command: 'quit' });
        // Closing the capture tool's pipe would end it too, at its next write; a signal is
        // quicker.
        await Promise.all([this.overlay.stop(null), this.capture.stop('SIGTERM')]);
        this.wav.close();
        const { file, seconds } = this.wav;
        if (this.failure) {
          throw new Error(`${this.failure} (the ${seconds.toFixed(1)} s recorded are in ${file})`);
        }
        return { file, seconds };
      })();
      this.finished.then(this.resolve, this.reject);
    }
    return this.finished;
  }

  // Ends the recording, keeping what was recorded, and reports the failure through `done`.
  fail(message) {
    if (this.finished) return;
    this.failure = message;
    this.stop().catch(() => {});  // `done` carries the failure
  }
}

module.exports = { Recording };
