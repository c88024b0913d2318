#!/usr/bin/env node
'use strict';
// A sample host for the Pavrel helper programs: it watches for an application starting to use
// the microphone, asks whether to record the meeting, records it into a WAV file with a
// control panel on screen, and exits when the user presses stop. Node.js standard library only.

const path = require('node:path');
const { findHelpers, stopAll } = require('./lib/helpers');
const { MeetingWatcher } = require('./lib/meeting-watcher');
const { askToRecord } = require('./lib/meeting-prompt');
const { Recording } = require('./lib/recording');

const USAGE = `usage: node sample-host.js [options]
  --helpers DIR           folder of the helper programs (also PAVREL_HELPERS_DIR; default: the
                          repository's build folder, then /usr/libexec/pavrel)
  --output FILE           the WAV file to write (default: meeting-<date>-<time>.wav here)
  --rate HZ               sample rate of the recording, 8000 to 192000 (default 16000)
  --locale CODE           language of the prompt and the panel: en, cn, tw, ja (default en)
  --detect-interval-ms N  pause between microphone checks (default 3000)`;

// Progress goes to standard error; standard output gets only the path of the finished file,
// so that a script can take it: file=$(node sample-host.js).
function log(text) {
  console.error(`sample-host: ${text}`);
}

function defaultOutput() {
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  return `meeting-${stamp}.wav`;
}

function parseOptions(args) {
  const options = {
    helpers: process.env.PAVREL_HELPERS_DIR || null,
    output: defaultOutput(),
    rate: 16000,
    locale: 'en',
    detectIntervalMs: 3000,
  };
  for (let i = 0; i < args.length; i += 2) {
    const [name, value] = [args[i], args[i + 1]];
    if (name === '--help' || name === '-h') {
      console.log(USAGE);
      process.exit(0);
    }
    if (value === undefined) throw new Error(`${name} needs a value\n${USAGE}`);
    if (name === '--helpers') options.helpers = value;
    else if (name === '--output') options.output = value;
    else if (name === '--rate') options.rate = Number(value);
    else if (name === '--locale') options.locale = value;
    else if (name === '--detect-interval-ms') options.detectIntervalMs = Number(value);
    else throw new Error(`unknown option ${name}\n${USAGE}`);
  }
  if (!Number.isInteger(options.rate) || options.rate < 8000 || options.rate > 192000) {
    throw new Error('--rate takes a whole number of Hz from 8000 to 192000');
  }
  if (!(options.detectIntervalMs > 0)) throw new Error('--detect-interval-ms takes milliseconds');
  options.output = path.resolve(options.output);
  return options;
}

// Watches until a recording has been made; resolves with {file, seconds}.
function run(options, helpers) {
  let state = 'watching';  // then 'asking', 'recording'
  let recording = null;
  const watcher = new MeetingWatcher(helpers.PavrelMeetingDetect, options.detectIntervalMs);
  log('watching the microphone');

  return new Promise((resolve, reject) => {
    watcher.on('failed', (message) => reject(new Error(`meeting detection failed: ${message}`)));

    // Ctrl+C while recording keeps the recording, as the stop button does.
    for (const signal of ['SIGINT', 'SIGTERM']) {
      process.on(signal, () => {
        if (recording) recording.stop();
        else reject(new Error(`ended by ${signal}`));
      });
    }

    watcher.on('microphone', async (who) => {
      if (state !== 'watching') return;
      state = 'asking';
      log(`microphone in use by ${who}: asking whether to record`);
      try {
        const decision = await askToRecord(helpers.PavrelMeetingOverlay, options.locale,
                                           () => log('meeting prompt shown'));
        if (decision === 'dismiss') {
          log('not now: still watching');
          state = 'watching';
          return;
        }
        state = 'recording';
        log(`recording to ${options.output}`);
        recording = new Recording(helpers, { ...options, file: options.output, log });
        const result = await recording.done;
        await watcher.stop();
        resolve(result);
      } catch (error) {
        reject(error);
      }
    });
  });
}

async function main() {
  try {
    const options = parseOptions(process.argv.slice(2));
    const { file, seconds } = await run(options, findHelpers(options.helpers));
    log(`recording saved: ${file} (${seconds.toFixed(1)} s)`);
    console.log(file);
    process.exitCode = 0;
  } catch (error) {
    console.error(`sample-host: ${error.message}`);
    process.exitCode = 1;
  }
  await stopAll();
  process.exit();
}

main();
