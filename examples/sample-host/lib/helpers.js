'use strict';
// Finding the four helper programs and running them as child processes. The host talks to
// them only through arguments, environment and standard streams, so this is all the plumbing
// a host needs: spawn, read lines (or bytes), write lines, and notice when one ends.

const { EventEmitter } = require('node:events');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

// A build puts each program in a folder of its own; the installed package puts all four in
// one folder.
const BUILD_FOLDERS = {
  PavrelSystemAudio: 'system-audio',
  PavrelRecordingOverlay: 'recording-overlay',
  PavrelMeetingOverlay: 'meeting-overlay',
  PavrelMeetingDetect: 'meeting-detect',
};
const REPOSITORY_BUILD = path.resolve(__dirname, '..', '..', '..', 'build');
const INSTALLED = '/usr/libexec/pavrel';

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The path of every program, from `dir` when given, else from the repository's build folder,
// else from the installed package. Throws with the places it looked when one is missing.
function findHelpers(dir) {
  const dirs = dir ? [path.resolve(dir)] : [REPOSITORY_BUILD, INSTALLED];
  for (const candidate of dirs) {
    const found = {};
    for (const [name, folder] of Object.entries(BUILD_FOLDERS)) {
      const file = [path.join(candidate, name), path.join(candidate, folder, name)].find(
        isExecutable);
      if (file) found[name] = file;
    }
    if (Object.keys(found).length === Object.keys(BUILD_FOLDERS).length) return found;
  }
  throw new Error(`the helper programs are not in ${dirs.join(' or ')}: build them ` +
                  '(scripts/build build) or give their folder with --helpers DIR');
}

// Every helper still running, so that a fatal error can end them all.
const running = new Set();

// One running helper. Events: 'line' (a line of standard output, when `lines` is set),
// 'data' (a Buffer of standard output otherwise), 'stderr' (a line of standard error) and
// 'exit' ({code, signal, expected}); `expected` is false when it ended before stop() was
// called, which for every helper here means something went wrong.
class Helper extends EventEmitter {
  constructor(file, args, { env = {}, lines = true } = {}) {
    super();
    this.name = path.basename(file);
    this.stderrLines = [];
    this.stopping = false;
    this.child = spawn(file, args, {
      env: { ...process.env, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    running.add(this);
    this.exited = new Promise((resolve) => {
      this.child.on('error', (error) => {  // could not start at all
        running.delete(this);
        this.stderrLines.push(error.message);
        const exit = { code: null, signal: null, expected: false };
        this.emit('exit', exit);
        resolve(exit);
      });
      this.child.on('close', (code, signal) => {  // ended, and its streams are drained
        running.delete(this);
        const exit = { code, signal, expected: this.stopping };
        this.emit('exit', exit);
        resolve(exit);
      });
    });
    // A helper that has ended cannot take input; the 'exit' event says why.
    this.child.stdin.on('error', () => {});
    if (lines) {
      readline.createInterface({ input: this.child.stdout }).on('line', (l) => this.emit('line', l));
    } else {
      this.child.stdout.on('data', (chunk) => this.emit('data', chunk));
    }
    readline.createInterface({ input: this.child.stderr }).on('line', (line) => {
      this.stderrLines.push(line);
      this.emit('stderr', line);
    });
  }

  // Writes one JSON command line to its standard input.
  send(command) {
    if (this.child.stdin.writable) this.child.stdin.write(JSON.stringify(command) + '\n');
  }

  // Ends it: closes its standard input, sends `signal` (none: wait for it to end by itself),
  // and kills it if it is still there after `graceMs`. Resolves with its exit.
  stop(signal = 'SIGTERM', graceMs = 3000) {
    this.stopping = true;
    this.child.stdin.end();
    if (signal && this.child.exitCode === null) this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), graceMs);
    return this.exited.finally(() => clearTimeout(timer));
  }

  // "PavrelX exited with status 1: <its last standard error line>", for messages.
  describeExit({ code, signal }) {
    const how = signal ? `was ended by ${signal}` :
                code === null ? 'could not be started' : `exited with status ${code}`;
    const last = this.stderrLines.at(-1);
    return `${this.name} ${how}` + (last ? `: ${last}` : '');
  }
}

function stopAll() {
  return Promise.all([...running].map((helper) => helper.stop()));
}

module.exports = { findHelpers, Helper, stopAll };
