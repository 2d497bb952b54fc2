// zip.js - one zip archive of stored (uncompressed) entries: the results are packed already,
// or are textures the game reads as they are
"use strict";

(function () {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) c = table[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  const encoder = new TextEncoder();
  const longestName = 255;  // bytes of UTF-8: what a folder entry holds on every system

  // `name` with `mark` put before its extension ("wall.vrl", " (2)": "wall (2).vrl"), the stem
  // shortened by whole characters where the whole would not fit a folder entry.
  function nameWith(name, mark) {
    const dot = name.lastIndexOf(".");
    const [stem, extension] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
    const characters = Array.from(stem);
    const room = longestName - encoder.encode(mark + extension).length;
    while (characters.length > 0 && encoder.encode(characters.join("")).length > room) {
      characters.pop();
    }
    return characters.join("") + mark + extension;
  }

  // Names that stay apart when extracted, also where letter case is ignored: the second
  // wall.vrl (or Wall.vrl) becomes "wall (2).vrl". Each entry is a name and the mark it
  // carries (" (damaged)", or none), which the shortening of a long stem leaves whole.
  function uniqueNames(entries) {
    const taken = new Set();
    return entries.map(({ name, mark = "" }) => {
      let unique = nameWith(name, mark);
      for (let k = 2; taken.has(unique.toLowerCase()); k++) {
        unique = nameWith(name, `${mark} (${k})`);
      }
      taken.add(unique.toLowerCase());
      return unique;
    });
  }

  // The MS-DOS time and date of the zip format, in local time; 1980 at the earliest.
  function dosTime(date) {
    const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
    const year = Math.min(Math.max(date.getFullYear(), 1980), 2107);
    return { time, date: ((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate() };
  }

  const madeByUnix = (3 << 8) | 20;  // names are UTF-8 there, whatever the flag says elsewhere
  const regularFile = 0o100644 * 0x10000;  // the Unix mode, in the upper half

  // entries: [{name, mark, bytes: Uint8Array, date: Date}], the mark optional; returns a Blob
  // of type application/zip.
  function zip(entries) {
    const names = uniqueNames(entries);
    const parts = [];
    const directory = [];
    let offset = 0;
    entries.forEach((entry, k) => {
      const name = encoder.encode(names[k]);
      const crc = crc32(entry.bytes);
      const when = dosTime(entry.date || new Date());
      const local = new DataView(new ArrayBuffer(30));
      local.setUint32(0, 0x04034b50, true);
      local.setUint16(4, 20, true);      // version needed: 2.0
      local.setUint16(6, 0x0800, true);  // the name is UTF-8
      local.setUint16(8, 0, true);       // stored
      local.setUint16(10, when.time, true);
      local.setUint16(12, when.date, true);
      local.setUint32(14, crc, true);
      local.setUint32(18, entry.bytes.length, true);
      local.setUint32(22, entry.bytes.length, true);
      local.setUint16(26, name.length, true);
      local.setUint16(28, 0, true);
      parts.push(local, name, entry.bytes);
      const central = new DataView(new ArrayBuffer(46));
      central.setUint32(0, 0x02014b50, true);
      central.setUint16(4, madeByUnix, true);
      central.setUint16(6, 20, true);
      central.setUint16(8, 0x0800, true);
      central.setUint16(10, 0, true);
      central.setUint16(12, when.time, true);
      central.setUint16(14, when.date, true);
      central.setUint32(16, crc, true);
      central.setUint32(20, entry.bytes.length, true);
      central.setUint32(24, entry.bytes.length, true);
      central.setUint16(28, name.length, true);
      central.setUint32(38, regularFile, true);
      central.setUint32(42, offset, true);  // the other fields stay 0
      directory.push(central, name);
      offset += 30 + name.length + entry.bytes.length;
    });
    const size = directory.reduce((sum, part) => sum + part.byteLength, 0);
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, entries.length, true);
    end.setUint16(10, entries.length, true);
    end.setUint32(12, size, true);
    end.setUint32(16, offset, true);
    return new Blob([...parts, ...directory, end], { type: "application/zip" });
  }

  self.vorlZip = zip;
  self.vorlZipNames = uniqueNames;
})();
