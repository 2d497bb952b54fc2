// web_speed.js - the page's conversions in WebAssembly, timed under Node, beside the native codec
//
// Usage: node web_speed.js SITE [CORPUS] [CODEC_BENCH] [TURNS]
// Cuts the corpus stream (its textures one after another; a generated gradient without it) into
// slices of 1 to 256 KiB and converts each slice as the page does (vorl_web_convert: the buffer
// functions with the page's progress hook, the result copied out), once with each module, and
// the whole stream too. Prints MB/s, the medians of TURNS turns (7). Given the native benchmark
// (build/bench/codec_bench), it runs that too and prints each module's share of the native
// codec's speed on the same slices (above 1: faster than native).
"use strict";

const { spawnSync } = require("child_process");
const fs = require("fs");
const path = require("path");

const [site, corpus, codecBench, turnsText] = process.argv.slice(2);
const turns = Number(turnsText || 7);
const createVorl = require(path.resolve(site, "vorl.js"));

function stream() {
  if (corpus && fs.existsSync(corpus)) {
    const names = fs.readdirSync(corpus).filter((n) => n.endsWith(".swp")).sort();
    return Buffer.concat(names.map((n) => fs.readFileSync(path.join(corpus, n))));
  }
  const bytes = Buffer.alloc(1 << 20);
  for (let k = 0; k < bytes.length; k++) bytes[k] = (k % 256 + (k >> 10)) & 0xff;
  return bytes;
}

function convert(module, pack, bytes) {
  const at = module._malloc(Math.max(bytes.length, 1));
  module.HEAPU8.set(bytes, at);
  const status = module._vorl_web_convert(pack ? 1 : 0, at, bytes.length);
  module._free(at);
  if (status !== 0) throw new Error(`conversion failed: ${status}`);
  const start = module._vorl_web_result();
  return module.HEAPU8.slice(start, start + module._vorl_web_result_size());
}

// MB/s of plain bytes for one call per slice, the median of the turns.
function speed(module, pack, slices, plainBytes) {
  const seconds = [];
  for (let turn = 0; turn < turns; turn++) {
    const start = process.hrtime.bigint();
    for (const slice of slices) convert(module, pack, slice);
    seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  seconds.sort((a, b) => a - b);
  return plainBytes / seconds[Math.floor(turns / 2)] / 1e6;
}

// The native codec's MB/s from the benchmark's tables: per slice size, and the corpus row.
function nativeSpeeds() {
  if (!codecBench) return null;
  const run = spawnSync(codecBench, ["--benchmark_filter=NONE", `--table_repetitions=${turns}`,
                                     `--call_repetitions=${turns}`, "--table_size=65536"],
                        { encoding: "utf8", maxBuffer: 1 << 24 });
  const speeds = { pack: {}, unpack: {} };
  let direction = null;
  for (const line of run.stdout.split("\n")) {
    const words = line.trim().split(/\s+/);
    if (words[0] === "pack" || words[0] === "unpack") {
      direction = words[0];
    } else if (direction && words[0] === "corpus") {
      speeds[direction].stream = Number(words[1]);
    } else if (direction && words[1] === "KiB") {
      speeds[direction][Number(words[0]) * 1024] = Number(words[2]);
    }
  }
  return speeds;
}

(async () => {
  const modules = {};
  for (const [form, name] of [["plain", "vorl.wasm"], ["simd", "vorl-simd.wasm"]]) {
    modules[form] = await createVorl({ wasmBinary: fs.readFileSync(path.join(site, name)) });
    modules[form].onProgress = () => {};
  }
  const whole = stream();
  const native = nativeSpeeds();
  const rows = [];
  for (const size of [1024, 4096, 16384, 65536, 262144, "stream"]) {
    const slices = [];
    if (size === "stream") {
      slices.push(whole);
    } else {
      for (let at = 0; at + size <= whole.length; at += size) slices.push(whole.subarray(at, at + size));
    }
    const plainBytes = slices.reduce((sum, s) => sum + s.length, 0);
    const packed = slices.map((s) => convert(modules.plain, true, s));
    for (const direction of ["pack", "unpack"]) {
      const inputs = direction === "pack" ? slices : packed;
      const row = { size: size === "stream" ? "stream" : `${size >> 10} KiB`, direction };
      for (const form of Object.keys(modules)) {
        row[form] = speed(modules[form], direction === "pack", inputs, plainBytes);
      }
      row.native = native && native[direction][size === "stream" ? "stream" : size];
      rows.push(row);
    }
  }
  console.log("MB/s of plain bytes; in brackets, the share of the native codec's speed\n");
  console.log("call        direction    wasm            wasm SIMD       native");
  for (const row of rows) {
    const share = (value) => (row.native ? ` (${(value / row.native).toFixed(2)})` : "");
    console.log(`${row.size.padEnd(12)}${row.direction.padEnd(13)}` +
                `${(row.plain.toFixed(1) + share(row.plain)).padEnd(16)}` +
                `${(row.simd.toFixed(1) + share(row.simd)).padEnd(16)}` +
                `${row.native ? row.native.toFixed(1) : "-"}`);
  }
})();
