// web_speed.js - the page's conversions in WebAssembly, timed under Node, beside the native codec
//
// Usage: node web_speed.js SITE [CORPUS] [CODEC_BENCH] [TURNS]
// Cuts the corpus stream (its textures one after another) into slices of 1 to 256 KiB and
// converts each slice as the page does (vorl_web_convert: the buffer functions with the page's
// progress hook, the result copied out), once with each module, and the whole stream too. The
// corpus is CORPUS, or else where the other benchmarks find it: VORL_CORPUS, or ../shared/corpus
// beside the checkout; without one, a generated gradient. Prints MB/s, the medians of TURNS
// turns (7). Given the native benchmark (build/bench/codec_bench), each turn runs that too,
// once, right before the modules' turn, and the share of the native codec's speed is the median
// of the turns' shares (above 1: faster than native): a slow or fast spell of the machine falls
// on both sides of a share alike. Shares are printed only where both sides converted the
// corpus: the native benchmark's generated slices are other bytes than the gradient here.
"use strict";

const { spawnSync } = require("child_process");
const fs = require("fs");
const path = require("path");

const [site, corpusArgument, codecBench, turnsText] = process.argv.slice(2);
const turns = Number(turnsText || 7);
const createVorl = require(path.resolve(site, "vorl.js"));
const corpus = [corpusArgument, process.env.VORL_CORPUS,
                path.resolve(__dirname, "..", "..", "shared", "corpus")]
  .find((folder) => folder && fs.existsSync(folder));

function stream() {
  if (corpus) {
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
  const outcome = module.UTF8ToString(module._vorl_web_outcome(status));
  if (outcome !== "complete") throw new Error(`conversion ${outcome}`);
  const start = module._vorl_web_result();
  return module.HEAPU8.slice(start, start + module._vorl_web_result_size());
}

// MB/s of plain bytes for one call per slice, in passes over all the slices until a tenth of
// a second has gone: one call on the whole stream is over before the engine has compiled the
// module's loop at its best, and a pass of small calls is too short to time alone.
function speed(module, pack, slices, plainBytes) {
  const start = process.hrtime.bigint();
  let seconds = 0, passes = 0;
  do {
    for (const slice of slices) convert(module, pack, slice);
    passes++;
    seconds = Number(process.hrtime.bigint() - start) / 1e9;
  } while (seconds < 0.1);
  return passes * plainBytes / seconds / 1e6;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// One turn of the native codec's MB/s from the benchmark's tables: per slice size, and the
// corpus row.
function nativeSpeeds() {
  const run = spawnSync(codecBench, ["--benchmark_filter=NONE", "--table_repetitions=1",
                                     "--call_repetitions=1", "--table_size=65536"],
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
      rows.push({ size, direction, inputs: direction === "pack" ? slices : packed, plainBytes,
                  plain: [], simd: [], native: [] });
    }
  }
  for (let turn = 0; turn < turns; turn++) {
    const native = codecBench ? nativeSpeeds() : null;
    for (const row of rows) {
      for (const form of Object.keys(modules)) {
        row[form].push(speed(modules[form], row.direction === "pack", row.inputs, row.plainBytes));
      }
      if (native && native[row.direction][row.size] !== undefined) {
        row.native.push(native[row.direction][row.size]);
      }
    }
  }
  // The native side's slices come from the corpus only when its table has the corpus's row.
  const comparable = corpus !== undefined && rows.some((row) => row.native.length > 0) &&
                     rows.every((row) => row.size !== "stream" || row.native.length > 0);
  if (!comparable) {
    for (const row of rows) row.native = [];
    if (codecBench) {
      console.log(corpus === undefined
        ? "No corpus found (give it, or set VORL_CORPUS): no shares of the native speed."
        : "The native benchmark did not convert the corpus: no shares of the native speed.");
    }
  }
  console.log("MB/s of plain bytes; in brackets, the share of the native codec's speed\n");
  console.log("call        direction    wasm            wasm SIMD       native");
  for (const row of rows) {
    // A share needs the native figure of every turn (without the corpus there is no stream row).
    const share = (form) => row.native.length !== row[form].length ? "" :
      ` (${median(row[form].map((value, turn) => value / row.native[turn])).toFixed(2)})`;
    const label = row.size === "stream" ? "stream" : `${row.size >> 10} KiB`;
    console.log(`${label.padEnd(12)}${row.direction.padEnd(13)}` +
                `${(median(row.plain).toFixed(1) + share("plain")).padEnd(16)}` +
                `${(median(row.simd).toFixed(1) + share("simd")).padEnd(16)}` +
                `${row.native.length === row.plain.length ? median(row.native).toFixed(1) : "-"}`);
  }
})();
