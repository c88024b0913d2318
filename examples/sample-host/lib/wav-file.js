'use strict';
// A 16-bit mono PCM WAV file written as samples arrive. The header's sizes are written as
// zero at first and fixed up by close(), when the length is known.

const fs = require('node:fs');

const HEADER_BYTES = 44;
// The RIFF sizes are 32-bit: about 37 hours at 16000 Hz.
const MAX_DATA_BYTES = 0xffffffff - HEADER_BYTES;

function header(rate, dataBytes) {
  const h = Buffer.alloc(HEADER_BYTES);
  h.write('RIFF', 0, 'ascii');
  h.writeUInt32LE(36 + dataBytes, 4);
  h.write('WAVE', 8, 'ascii');
  h.write('fmt ', 12, 'ascii');
  h.writeUInt32LE(16, 16);        // fmt chunk size
  h.writeUInt16LE(1, 20);         // PCM
  h.writeUInt16LE(1, 22);         // mono
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);  // bytes per second
  h.writeUInt16LE(2, 32);         // bytes per frame
  h.writeUInt16LE(16, 34);        // bits per sample
  h.write('data', 36, 'ascii');
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

class WavFile {
  constructor(file, rate) {
    this.file = file;
    this.rate = rate;
    this.dataBytes = 0;
    this.fd = fs.openSync(file, 'w');
    fs.writeSync(this.fd, header(rate, 0));
  }

  // Appends whole samples (s16le); returns false once the file is full.
  append(samples) {
    if (this.dataBytes + samples.length > MAX_DATA_BYTES) return false;
    fs.writeSync(this.fd, samples, 0, samples.length, HEADER_BYTES + this.dataBytes);
    this.dataBytes += samples.length;
    return true;
  }

  get seconds() {
    return this.dataBytes / 2 / this.rate;
  }

  close() {
    fs.writeSync(this.fd, header(this.rate, this.dataBytes), 0, HEADER_BYTES, 0);
    fs.closeSync(this.fd);
  }
}

module.exports = { WavFile };
