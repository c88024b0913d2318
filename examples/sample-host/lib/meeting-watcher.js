'use strict';
// Watches PavrelMeetingDetect's snapshots and says when an application starts using the
// microphone: the usual sign that a call has begun.

const { EventEmitter } = require('node:events');
const { Helper } = require('./helpers');

// Our own capture records from the microphone too; it is never a meeting.
const OWN_BUNDLES = new Set(['com.pavrel.system-audio']);

// Events: 'microphone' (a text saying who started using it) and 'failed' (a message).
class MeetingWatcher extends EventEmitter {
  constructor(detectorPath, intervalMs) {
    super();
    this.seen = new Set();  // processes that were recording at some point
    this.inputRunning = false;
    // One snapshot line per interval:
    // {"audio":[{"pid":4242,"bundle":"firefox","input":true,"output":true}],
    //  "defaultInputRunning":true,"t":1797414545646}
    this.detector = new Helper(detectorPath, [], {
      env: { PAVREL_DETECT_INTERVAL_MS: String(intervalMs) },
    });
    this.detector.on('line', (line) => this.onSnapshot(line));
    this.detector.on('exit', (exit) => {
      if (!exit.expected) this.emit('failed', this.detector.describeExit(exit));
    });
  }

  onSnapshot(line) {
    let snapshot;
    try {
      snapshot = JSON.parse(line);
    } catch {
      return;  // not a snapshot: nothing to learn from it
    }
    // A process is known by its pid; the bundle stands in when the server does not say.
    const recorders = (snapshot.audio || []).filter(
        (app) => app.input === true && !OWN_BUNDLES.has(app.bundle));
    const newcomers = recorders.filter((app) => !this.seen.has(app.pid ?? app.bundle));
    for (const app of newcomers) this.seen.add(app.pid ?? app.bundle);

    const started = snapshot.defaultInputRunning === true && !this.inputRunning;
    this.inputRunning = snapshot.defaultInputRunning === true;

    if (newcomers.length > 0) {
      const app = newcomers[0];
      this.emit('microphone', `${app.bundle || 'an application'} (pid ${app.pid ?? '?'})`);
    } else if (started) {
      this.emit('microphone', 'the default input device started');
    }
  }

  stop() {
    return this.detector.stop();
  }
}

module.exports = { MeetingWatcher };
